package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.qorv.test.Bytes.utf8;

import java.io.ByteArrayInputStream;
import java.math.BigInteger;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.MessageDigest;
import java.security.Provider;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.interfaces.ECPublicKey;
import java.security.spec.ECGenParameterSpec;
import java.util.Arrays;
import java.util.List;
import javax.crypto.KeyAgreement;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.qorv.card.CardSession;

/**
 * EC keys in the held session on SoftHSM2: each curve's ECDSA signature (r||s as the card gives
 * it) verified with the certificate's public key, each curve's ECDH secret equal to a software
 * agreement with a peer key, a key with a login of its own, a curve the library does not name,
 * and the certificates' CKA_TRUSTED. The JDK verifies and agrees on the NIST curves, which
 * it serves; BouncyCastle on the brainpool curves, which it no longer does.
 */
class CardSessionEcSoftHsmTest {
  private static final Provider BOUNCY_CASTLE = new BouncyCastleProvider();
  private final char[] pin = Token.pin().toCharArray();
  private CardSession session;

  @BeforeEach
  void open() {
    session = CardSession.open(pin);
    assertTrue(session.isOpen(), "status " + session.status() + ", result " + session.result());
  }

  @AfterEach
  void close() {
    session.close();
  }

  private int certificateIndex(String label) {
    List<String> labels = Arrays.asList(session.certificateLabels());
    int index = labels.indexOf(label);
    assertTrue(index >= 0, label + " among " + labels);
    return index;
  }

  private ECPublicKey publicKey(String label) throws Exception {
    X509Certificate certificate = (X509Certificate) CertificateFactory.getInstance("X.509")
        .generateCertificate(new ByteArrayInputStream(
            session.certificateValue(certificateIndex(label))));
    return (ECPublicKey) certificate.getPublicKey();
  }

  private int key(String label) {
    int index = session.keyIndex(label);
    assertTrue(index >= 0, label + " among " + Arrays.toString(session.keyLabels()));
    return index;
  }

  private static int curveBytes(ECPublicKey key) {
    return (key.getParams().getCurve().getField().getFieldSize() + 7) / 8;
  }

  private static byte[] fixed(BigInteger value, int length) {
    byte[] bytes = value.toByteArray();
    byte[] out = new byte[length];
    int copied = Math.min(bytes.length, length);
    System.arraycopy(bytes, bytes.length - copied, out, length - copied, copied);
    return out;
  }

  private static byte[] uncompressed(ECPublicKey key) {
    int size = curveBytes(key);
    byte[] point = new byte[1 + 2 * size];
    point[0] = 0x04;
    System.arraycopy(fixed(key.getW().getAffineX(), size), 0, point, 1, size);
    System.arraycopy(fixed(key.getW().getAffineY(), size), 0, point, 1 + size, size);
    return point;
  }

  private static Provider softwareFor(String curve) {
    return curve.startsWith("brainpool") ? BOUNCY_CASTLE : null;
  }

  private static Signature verifier(String digest, Provider provider) throws Exception {
    String hash = digest.replace("-", "");
    return provider != null ? Signature.getInstance(hash + "withPLAIN-ECDSA", provider)
                            : Signature.getInstance(hash + "withECDSAinP1363Format");
  }

  /**
   * A brainpoolP512r1 peer whose point's X begins 0x7F: its 129 raw bytes also read as a DER
   * OCTET STRING of 127, which SoftHSM2 would unwrap and fail on.
   */
  @Test
  void aPeerPointThatAlsoReadsAsDerAgreesAsSoftwareDoes() throws Exception {
    KeyPairGenerator generator = KeyPairGenerator.getInstance("EC", BOUNCY_CASTLE);
    generator.initialize(new ECGenParameterSpec("brainpoolP512r1"));
    KeyPair peer;
    byte[] point;
    do {
      peer = generator.generateKeyPair();
      point = uncompressed((ECPublicKey) peer.getPublic());
    } while (point[1] != 0x7F);
    byte[] secret = session.derive(key("bp512"), point, pin);
    KeyAgreement agreement = KeyAgreement.getInstance("ECDH", BOUNCY_CASTLE);
    agreement.init(peer.getPrivate());
    agreement.doPhase(publicKey("bp512"), true);
    assertArrayEquals(agreement.generateSecret(), secret);
  }

  @ParameterizedTest(name = "{0} on {1}")
  @CsvSource({"p256, secp256r1, SHA-256", "p384, secp384r1, SHA-384", "p521, secp521r1, SHA-512",
      "bp256, brainpoolP256r1, SHA-256", "bp384, brainpoolP384r1, SHA-384",
      "bp512, brainpoolP512r1, SHA-512"})
  void eachCurvesKeySignsWhatItsCertificateVerifiesAndAgreesAsSoftwareDoes(String label,
      String curve, String digest) throws Exception {
    int key = key(label);
    ECPublicKey publicKey = publicKey(label);
    assertEquals(3L, session.keyType(key), "CKK_EC");
    assertTrue(session.keyEcParams(key).length > 0);
    assertEquals(0, session.keyModulus(key).length);
    Provider software = softwareFor(curve);

    byte[] message = utf8("what the card signs with " + label);
    byte[] signature =
        session.sign(key, MessageDigest.getInstance(digest).digest(message), false, pin);
    assertEquals(2 * curveBytes(publicKey), signature.length, "r||s, each the curve's size");
    Signature verify = verifier(digest, software);
    verify.initVerify(publicKey);
    verify.update(message);
    assertTrue(verify.verify(signature), label + ": the certificate's key verifies r||s");

    KeyPairGenerator generator = software != null
        ? KeyPairGenerator.getInstance("EC", software) : KeyPairGenerator.getInstance("EC");
    generator.initialize(new ECGenParameterSpec(curve));
    KeyPair peer = generator.generateKeyPair();
    byte[] secret = session.derive(key, uncompressed((ECPublicKey) peer.getPublic()), pin);
    KeyAgreement agreement = software != null
        ? KeyAgreement.getInstance("ECDH", software) : KeyAgreement.getInstance("ECDH");
    agreement.init(peer.getPrivate());
    agreement.doPhase(publicKey, true);
    assertArrayEquals(agreement.generateSecret(), secret, label + ": the shared secret");
    assertEquals(curveBytes(publicKey), secret.length);
  }

  @Test
  void aKeyWithALoginOfItsOwnSignsAndAgreesWithThePin() throws Exception {
    int own = key("own");
    assertTrue((session.keyUsage(own) & 4) != 0, "CardKeys.ALWAYS_AUTHENTICATE");
    ECPublicKey publicKey = publicKey("own");
    byte[] message = utf8("a key with its own login");
    byte[] signature =
        session.sign(own, MessageDigest.getInstance("SHA-256").digest(message), false, pin);
    Signature verify = Signature.getInstance("SHA256withECDSAinP1363Format");
    verify.initVerify(publicKey);
    verify.update(message);
    assertTrue(verify.verify(signature));

    KeyPairGenerator generator = KeyPairGenerator.getInstance("EC");
    generator.initialize(new ECGenParameterSpec("secp256r1"));
    KeyPair peer = generator.generateKeyPair();
    byte[] secret = session.derive(own, uncompressed((ECPublicKey) peer.getPublic()), pin);
    KeyAgreement agreement = KeyAgreement.getInstance("ECDH");
    agreement.init(peer.getPrivate());
    agreement.doPhase(publicKey, true);
    assertArrayEquals(agreement.generateSecret(), secret);

    CardSession.Failure refused = assertThrows(CardSession.Failure.class,
        () -> session.sign(own, new byte[32], false, null));
    assertEquals(CardSession.REFUSED, refused.status(), "no PIN for the key's own login");
  }

  @Test
  void whatAnEcKeyCannotTakeIsRefusedAndTheSessionGoesOn() throws Exception {
    int k1 = key("k1");
    CardSession.Failure unnamed = assertThrows(CardSession.Failure.class,
        () -> session.sign(k1, new byte[32], false, pin));
    assertEquals(0x130L, unnamed.result(), "CKR_DOMAIN_PARAMS_INVALID: secp256k1 is not named");
    int p256 = key("p256");
    CardSession.Failure decrypt = assertThrows(CardSession.Failure.class,
        () -> session.decrypt(p256, new byte[32], true, pin));
    assertEquals(0x63L, decrypt.result(), "CKR_KEY_TYPE_INCONSISTENT");
    byte[] compressed = new byte[33];
    compressed[0] = 0x02;
    CardSession.Failure point = assertThrows(CardSession.Failure.class,
        () -> session.derive(p256, compressed, pin));
    assertEquals(0x71L, point.result(), "CKR_MECHANISM_PARAM_INVALID");
    CardSession.Failure rsa = assertThrows(CardSession.Failure.class,
        () -> session.derive(key("rsa"), uncompressed(publicKey("p256")), pin));
    assertEquals(0x63L, rsa.result());
    assertEquals(64, session.sign(p256, new byte[32], false, pin).length);
  }

  @Test
  void onlyACertificateTheCardMarksTrustedIsTrusted() {
    assertTrue(session.certificateTrusted(certificateIndex("anchor")));
    for (String label : new String[] {"root", "p256", "rsa"}) {
      assertFalse(session.certificateTrusted(certificateIndex(label)), label);
    }
  }
}
