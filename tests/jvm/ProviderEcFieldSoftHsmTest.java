package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Signature;
import java.security.SignatureException;
import java.security.UnrecoverableKeyException;
import java.util.HashMap;
import java.util.Map;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * EC keys as cards in the field may hold them, put on the token through the JDK's PKCS #11
 * wrapper (TokenEdit): under "swapped" another P-256 key than its certificate's, under
 * "crossed" a P-384 key beside a P-256 certificate.
 */
class ProviderEcFieldSoftHsmTest {
  @BeforeAll
  static void makeTheFieldsObjects() throws Exception {
    Map<String, Token.StoredObject> stored = new HashMap<>();
    for (Token.StoredObject object : Token.objects()) {
      stored.put(object.label(), object);
    }
    try (TokenEdit edit = new TokenEdit()) {
      edit.addCertificate(Bytes.utf8("swapped"),
          Files.readAllBytes(stored.get("other").certFile()));
      edit.addEcPrivateKey("swapped", stored.get("p256"));
      edit.addCertificate(Bytes.utf8("crossed"),
          Files.readAllBytes(stored.get("p256").certFile()));
      edit.addEcPrivateKey("crossed", stored.get("p384"));
    }
  }

  /**
   * The card signs with the key under the label, which is not the certificate's: the check
   * with the certificate's public key keeps every such signature in.
   */
  @ParameterizedTest
  @ValueSource(strings = {"SHA256withECDSA", "SHA384withECDSAinP1363Format", "NONEwithECDSA"})
  void aSignatureByAnotherKeyThanTheCertificatesIsNeverGivenOut(String algorithm)
      throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    assertTrue(keyStore.isKeyEntry("swapped"), "the card's key is EC on the certificate's curve");
    PrivateKey key = (PrivateKey) keyStore.getKey("swapped", ProviderFixture.pin());
    Signature signer = Signature.getInstance(algorithm);
    signer.initSign(key);
    signer.update(new byte[32]);
    CardCalls.start();
    SignatureException refused = assertThrows(SignatureException.class, signer::sign);
    CardCalls.expect(algorithm + " by another key", 1);
    assertTrue(refused.getMessage().contains("does not verify with the public key of its "
        + "certificate"), refused.getMessage());
  }

  @Test
  void aCardKeyOnAnotherCurveThanItsCertificateIsNoEntryAndSaysWhy() throws Exception {
    ProviderFixture.PROVIDER_LOG.clear();
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    assertFalse(keyStore.isKeyEntry("crossed"));
    assertFalse(keyStore.isCertificateEntry("crossed"));
    UnrecoverableKeyException refused = assertThrows(UnrecoverableKeyException.class,
        () -> keyStore.getKey("crossed", ProviderFixture.pin()));
    for (String named : new String[] {"secp256r1", "secp384r1"}) {
      assertTrue(refused.getMessage().contains(named), refused.getMessage());
    }
    long warnings = ProviderFixture.PROVIDER_LOG.stream()
        .filter(line -> line.startsWith("WARNING") && line.contains("\"crossed\"")).count();
    assertEquals(1, warnings, ProviderFixture.PROVIDER_LOG.toString());
    assertTrue(keyStore.isKeyEntry("p256"), "the other keys stay usable");
  }
}
