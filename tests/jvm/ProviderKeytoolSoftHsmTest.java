package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.file.Path;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.qorv.card.Card;
import org.qorv.provider.QorvProvider;

/** keytool lists the card's entries through the provider, loaded from its jar. */
class ProviderKeytoolSoftHsmTest {
  @Test
  void keytoolListsEveryEntryOfTheCard() throws Exception {
    // JUnit's launcher loads the jars itself: they are found from their classes.
    String jars = jarOf(QorvProvider.class) + File.pathSeparator + jarOf(Card.class);
    List<String> command = List.of(
        Path.of(System.getProperty("java.home"), "bin", "keytool").toString(), "-list",
        "-storetype", "QorvCard", "-keystore", "NONE",
        "-providerclass", "org.qorv.provider.QorvProvider", "-providerpath", jars,
        "-storepass:env", "QORV_CARD_PIN",
        "-J-Djava.library.path=" + System.getProperty("java.library.path"),
        "-J-Dsun.stdout.encoding=UTF-8");
    String listing = ProviderFixture.run(command, new byte[0],
        Map.of("QORV_CARD_PIN", Token.pin()));
    List<Token.StoredObject> objects = Token.objects();
    assertTrue(listing.contains("Your keystore contains " + objects.size() + " entries"),
        listing);
    for (Token.StoredObject object : objects) {
      String type = object.kind().equals("rsa") ? "PrivateKeyEntry" : "trustedCertEntry";
      assertTrue(listing.lines().anyMatch(
          line -> line.startsWith(object.label() + ", ") && line.contains(", " + type + ",")),
          object.label() + " as " + type + " in:\n" + listing);
    }
    assertTrue(!listing.contains(Token.pin()), "the PIN in keytool's output");
  }

  private static String jarOf(Class<?> type) throws Exception {
    return Path.of(type.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
  }
}
