package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.security.KeyPairGenerator;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.ProviderException;
import java.security.Signature;
import java.security.cert.X509Certificate;
import java.security.interfaces.ECKey;
import java.security.interfaces.ECPublicKey;
import java.security.spec.ECGenParameterSpec;
import java.security.spec.ECParameterSpec;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;
import javax.crypto.KeyAgreement;
import javax.net.ssl.KeyManagerFactory;
import javax.security.auth.Destroyable;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.qorv.demo.LoopbackTls;
import org.qorv.provider.QorvProvider;

/**
 * The provider on the TPM token (tpm2-pkcs11 over swtpm), whose P-256 key never leaves the TPM:
 * the card KeyStore types its label an EC key entry, a SHA256withECDSA signature made in the TPM
 * verifies with SunEC, and a JDK client authenticates a TLS 1.3 handshake with it; each with the
 * card's private-key operations counted. tpm2-pkcs11 has no C_DeriveKey: ECDH is a clean refusal,
 * after which the key still signs.
 */
class ProviderTpmTest {
  private static final String LABEL = "tpm-p256";
  private static final byte[] MESSAGE = "signed in the TPM".getBytes(StandardCharsets.UTF_8);

  private static X509Certificate tokenCertificate() throws Exception {
    for (Token.StoredObject o : Token.objects()) {
      if (o.label().equals(LABEL)) {
        return ProviderFixture.certificate(o.certFile());
      }
    }
    throw new IllegalStateException("no " + LABEL + " in objects.tsv");
  }

  private static long count(List<String> lines, String line) {
    return lines.stream().filter(line::equals).count();
  }

  private static boolean sameCurve(ECParameterSpec a, ECParameterSpec b) {
    return a.getCurve().equals(b.getCurve()) && a.getGenerator().equals(b.getGenerator())
        && a.getOrder().equals(b.getOrder()) && a.getCofactor() == b.getCofactor();
  }

  @Test
  void theTpmsLabelIsAnEcKeyEntryWithItsCertificatesCurve() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    assertEquals(List.of(LABEL), Collections.list(keyStore.aliases()));
    assertTrue(keyStore.isKeyEntry(LABEL));
    assertFalse(keyStore.isCertificateEntry(LABEL), "the TPM holds its key: never a trust anchor");
    assertTrue(keyStore.entryInstanceOf(LABEL, KeyStore.PrivateKeyEntry.class));
    X509Certificate cert = tokenCertificate();
    assertArrayEquals(cert.getEncoded(), keyStore.getCertificate(LABEL).getEncoded());
    PrivateKey key = (PrivateKey) keyStore.getKey(LABEL, ProviderFixture.pin());
    assertEquals("EC", key.getAlgorithm());
    assertInstanceOf(Destroyable.class, key);
    ECParameterSpec params = assertInstanceOf(ECKey.class, key).getParams();
    assertTrue(sameCurve(((ECPublicKey) cert.getPublicKey()).getParams(), params),
        "the key's curve is its certificate's");
  }

  @Test
  void aSha256WithEcdsaSignatureMadeInTheTpmVerifiesWithSunEc() throws Exception {
    PrivateKey key = (PrivateKey) ProviderFixture.cardKeyStore().getKey(LABEL,
        ProviderFixture.pin());
    ECPublicKey publicKey = (ECPublicKey) tokenCertificate().getPublicKey();
    for (String format : List.of("SHA256withECDSA", "SHA256withECDSAinP1363Format")) {
      Log.mark();
      // No provider named: the card's key picks this provider.
      Signature signer = Signature.getInstance(format);
      signer.initSign(key);
      signer.update(MESSAGE);
      byte[] signature = signer.sign();
      assertEquals(QorvProvider.NAME, signer.getProvider().getName(), format);
      assertEquals(1, ProviderFixture.cardCalls().signatures(), format + ": one in the TPM");
      Signature verifier = Signature.getInstance(format, "SunEC");
      verifier.initVerify(publicKey);
      verifier.update(MESSAGE);
      assertTrue(verifier.verify(signature), format);
    }
  }

  @Test
  void ecdhIsRefusedCleanlyAndTheKeyStillSigns() throws Exception {
    PrivateKey key = (PrivateKey) ProviderFixture.cardKeyStore().getKey(LABEL,
        ProviderFixture.pin());
    KeyPairGenerator generator = KeyPairGenerator.getInstance("EC", "SunEC");
    generator.initialize(new ECGenParameterSpec("secp256r1"));
    KeyAgreement agreement = KeyAgreement.getInstance("ECDH");
    agreement.init(key);
    agreement.doPhase(generator.generateKeyPair().getPublic(), true);
    assertEquals(QorvProvider.NAME, agreement.getProvider().getName());
    Log.mark();
    ProviderException refused = assertThrows(ProviderException.class, agreement::generateSecret);
    // tpm2-pkcs11 1.9 answers C_DeriveKey with CKR_FUNCTION_NOT_SUPPORTED
    assertTrue(refused.getMessage().matches(
        "the card refused to .* \"" + LABEL + "\" \\(result 0x(54|70)\\).*"),
        refused.getMessage());
    assertEquals(1, count(Log.lines(Log.BRIDGE), "D native_held_session: derive"),
        "one derivation asked of the TPM");
    assertEquals(0, ProviderFixture.cardCalls().loginsAccepted(), "no new login for it");
    Signature signer = Signature.getInstance("SHA256withECDSA");
    signer.initSign(key);
    signer.update(MESSAGE);
    Signature verifier = Signature.getInstance("SHA256withECDSA", "SunEC");
    verifier.initVerify(tokenCertificate().getPublicKey());
    verifier.update(MESSAGE);
    assertTrue(verifier.verify(signer.sign()), "the session signs after the refusal");
  }

  @Test
  @Timeout(value = 120, unit = TimeUnit.SECONDS)
  void aTls13ClientAuthenticatesWithTheTpmsKey(@TempDir Path dir) throws Exception {
    ProviderFixture.ServerKeys server = ProviderFixture.serverKeys(dir);
    X509Certificate cert = tokenCertificate();
    KeyManagerFactory clientKeys = KeyManagerFactory.getInstance("PKIX");
    clientKeys.init(ProviderFixture.cardKeyStore(), ProviderFixture.pin());
    try (LoopbackTls tls = new LoopbackTls(server.store(), server.password(), "server",
        "TLSv1.3", cert)) {
      Log.mark();
      LoopbackTls.Result result = tls.handshake(tls.clientContext(clientKeys.getKeyManagers()));
      assertEquals("TLSv1.3", result.protocol());
      assertArrayEquals(cert.getEncoded(), result.client().getEncoded());
      // A P-256 key signs a TLS 1.3 CertificateVerify by ecdsa_secp256r1_sha256 alone.
      assertEquals(1, ProviderFixture.cardCalls().signatures(), "one signature in the TPM");
      assertEquals(1, tls.clientChecks());
    }
  }
}
