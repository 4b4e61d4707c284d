package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.qorv.provider.QorvProvider;

/**
 * An app that ships Card without CardKeys: the library loads without the listing, and the
 * provider checks the PIN with verifyPIN and takes every label with an RSA certificate for a
 * key entry, still with no signature made to tell them.
 */
class ProviderWithoutListingSoftHsmTest {
  @Test
  void withoutTheListingTheProviderFallsBackAndSignsNothingToClassify() throws Exception {
    String classPath = String.join(File.pathSeparator, jarOf(NoListingProbe.class),
        System.getenv("QORV_CARD_WITHOUT_KEYS_JAR"), jarOf(QorvProvider.class),
        jarOf(Token.class));
    Log.mark();
    String output = ProviderFixture.run(List.of(
        Path.of(System.getProperty("java.home"), "bin", "java").toString(),
        "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp", classPath,
        NoListingProbe.class.getName(), "k2048"), new byte[0]);
    // cert-only and the label beyond ASCII hold RSA certificates without keys: taken for keys
    assertTrue(output.contains("key entries: [Zo\u00eb \u8b49\u66f8 \uD83D\uDE00, cert-only, "
        + "k2048, k4096, self]"), output);
    assertTrue(output.contains("signed with k2048: true"), output);
    assertTrue(Log.lines(Log.BRIDGE).contains("D JNI_OnLoad: no org/qorv/card/CardKeys, the "
        + "private-key listing is not registered"), String.join("\n", Log.lines(Log.BRIDGE)));
    ProviderFixture.CardCalls calls = ProviderFixture.cardCalls();
    assertEquals(0, calls.listings());
    assertEquals(1, calls.pinChecks());
    assertEquals(1, calls.signCalls(), "the one signature asked for");
  }

  private static String jarOf(Class<?> type) throws Exception {
    return Path.of(type.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
  }
}
