package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.security.KeyStore;
import java.security.UnrecoverableKeyException;
import java.security.interfaces.RSAKey;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.qorv.provider.QorvProvider;

/** The provider's KeyStore on the virtual card: its one key entry, and a wrong PIN. */
class ProviderKeyStorePcscTest {
  private final Token.StoredObject key = Token.objects().get(0);

  @Test
  void theCardsKeyAndCertificateAreOneKeyEntry() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    assertEquals(List.of(key.label()), Collections.list(keyStore.aliases()));
    assertTrue(keyStore.isKeyEntry(key.label()));
    assertArrayEquals(Files.readAllBytes(key.certFile()),
        keyStore.getCertificate(key.label()).getEncoded());
    RSAKey cardKey = (RSAKey) keyStore.getKey(key.label(), ProviderFixture.pin());
    assertEquals(ProviderFixture.publicKey(key).getModulus(), cardKey.getModulus());
    VirtualCard.assertLeftClean("after the KeyStore's calls");
  }

  @Test
  void aWrongPinFailsTheLoadAndCostsOneTry() throws Exception {
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE, ProviderFixture.PROVIDER);
    char[] wrong = (Token.pin().equals("000000") ? "111111" : "000000").toCharArray();
    IOException refused = assertThrows(IOException.class, () -> keyStore.load(null, wrong));
    assertInstanceOf(UnrecoverableKeyException.class, refused.getCause());
    assertEquals(2, VirtualCard.triesLeft());
    ProviderFixture.cardKeyStore();
    assertEquals(3, VirtualCard.triesLeft());
  }
}
