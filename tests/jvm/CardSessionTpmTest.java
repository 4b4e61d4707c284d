package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.qorv.test.Bytes.utf8;

import java.io.ByteArrayInputStream;
import java.math.BigInteger;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.MessageDigest;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.interfaces.ECPublicKey;
import java.security.spec.ECGenParameterSpec;
import java.util.Arrays;
import javax.crypto.KeyAgreement;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.qorv.card.CardSession;

/**
 * The held session on the TPM token (tpm2-pkcs11 over swtpm), whose P-256 key never leaves the
 * TPM: its ECDSA signature verified with the certificate's public key, and its ECDH secret
 * equal to the JDK's agreement with a software peer, where the module offers the mechanism.
 */
class CardSessionTpmTest {
  private static final long CKR_FUNCTION_NOT_SUPPORTED = 0x54;
  private static final long CKR_MECHANISM_INVALID = 0x70;
  private final char[] pin = Token.pin().toCharArray();
  private CardSession session;
  private int key;
  private ECPublicKey publicKey;

  @BeforeEach
  void open() throws Exception {
    session = CardSession.open(pin);
    assertTrue(session.isOpen(), "status " + session.status() + ", result " + session.result());
    key = session.keyIndex("tpm-p256");
    assertTrue(key >= 0, Arrays.toString(session.keyLabels()));
    int certificate = Arrays.asList(session.certificateLabels()).indexOf("tpm-p256");
    assertTrue(certificate >= 0, Arrays.toString(session.certificateLabels()));
    publicKey = (ECPublicKey) CertificateFactory.getInstance("X.509")
        .generateCertificate(new ByteArrayInputStream(session.certificateValue(certificate)))
        .getPublicKey();
  }

  @AfterEach
  void close() {
    session.close();
  }

  private static byte[] fixed(BigInteger value) {
    byte[] bytes = value.toByteArray();
    byte[] out = new byte[32];
    int copied = Math.min(bytes.length, 32);
    System.arraycopy(bytes, bytes.length - copied, out, 32 - copied, copied);
    return out;
  }

  @Test
  void theTpmsKeySignsWhatItsCertificateVerifies() throws Exception {
    assertEquals(3L, session.keyType(key), "CKK_EC");
    for (int round = 0; round < 3; round++) {
      byte[] message = utf8("signed in the TPM, round " + round);
      byte[] signature =
          session.sign(key, MessageDigest.getInstance("SHA-256").digest(message), false, pin);
      assertEquals(64, signature.length);
      Signature verify = Signature.getInstance("SHA256withECDSAinP1363Format");
      verify.initVerify(publicKey);
      verify.update(message);
      assertTrue(verify.verify(signature), "round " + round);
    }
  }

  @Test
  void theTpmsKeyAgreesAsTheJdkDoesWhereTheModuleOffersEcdh() throws Exception {
    KeyPairGenerator generator = KeyPairGenerator.getInstance("EC");
    generator.initialize(new ECGenParameterSpec("secp256r1"));
    KeyPair peer = generator.generateKeyPair();
    ECPublicKey peerKey = (ECPublicKey) peer.getPublic();
    byte[] point = new byte[65];
    point[0] = 0x04;
    System.arraycopy(fixed(peerKey.getW().getAffineX()), 0, point, 1, 32);
    System.arraycopy(fixed(peerKey.getW().getAffineY()), 0, point, 33, 32);
    byte[] secret;
    try {
      secret = session.derive(key, point, pin);
    } catch (CardSession.Failure e) {
      // tpm2-pkcs11 1.9 answers C_DeriveKey with CKR_FUNCTION_NOT_SUPPORTED.
      assumeFalse(e.result() == CKR_FUNCTION_NOT_SUPPORTED || e.result() == CKR_MECHANISM_INVALID,
          "the module offers no CKM_ECDH1_DERIVE (" + Long.toHexString(e.result()) + ")");
      throw e;
    }
    KeyAgreement agreement = KeyAgreement.getInstance("ECDH");
    agreement.init(peer.getPrivate());
    agreement.doPhase(publicKey, true);
    assertArrayEquals(agreement.generateSecret(), secret);
  }
}
