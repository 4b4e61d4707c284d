package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;

/** keytool lists the card's entries through the provider, loaded from its jar. */
class ProviderKeytoolSoftHsmTest {
  @Test
  void keytoolListsEveryEntryOfTheCard() throws Exception {
    String listing = ProviderFixture.keytool("-list");
    List<Token.StoredObject> objects = Token.objects();
    assertTrue(listing.contains("Your keystore contains " + objects.size() + " entries"),
        listing);
    for (Token.StoredObject object : objects) {
      // Without the held session no certificate is trusted: the card's marks are not read.
      boolean key = object.kind().equals("rsa");
      String type = key ? "PrivateKeyEntry" : "trustedCertEntry";
      boolean listed = listing.lines().anyMatch(
          line -> line.startsWith(object.label() + ", ") && line.contains(", " + type + ","));
      assertEquals(key || ProviderFixture.held(), listed,
          object.label() + " as " + type + " in:\n" + listing);
    }
    assertTrue(!listing.contains(Token.pin()), "the PIN in keytool's output");
  }

  /** A listing makes no private-key operation: one login lists the keys, none signs. */
  @Test
  void aListingAndAnExportMakeNoPrivateKeyOperation() throws Exception {
    for (String[] command : new String[][] {{"-list", "-v"}, {"-exportcert", "-alias", "k2048",
        "-rfc"}}) {
      Log.mark();
      String output = ProviderFixture.keytool(command);
      assertTrue(output.contains("BEGIN CERTIFICATE") || output.contains("PrivateKeyEntry"),
          output);
      ProviderFixture.CardCalls calls = ProviderFixture.cardCalls();
      assertEquals(0, calls.signCalls() + calls.decryptCalls(), String.join(" ", command));
      assertEquals(1, calls.listings(), String.join(" ", command));
      assertEquals(1, calls.logins(), String.join(" ", command));
    }
  }
}
