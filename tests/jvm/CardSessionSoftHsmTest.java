package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.qorv.test.Bytes.utf8;

import java.io.ByteArrayInputStream;
import java.math.BigInteger;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.util.Arrays;
import java.util.List;
import javax.crypto.Cipher;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.qorv.card.Card;
import org.qorv.card.CardKeys;
import org.qorv.card.CardSession;

/**
 * The held session on SoftHSM2: what the open reads, signatures and decryptions checked with
 * the certificate's public key, Card's calls meanwhile, refusals, the close and the idle close.
 */
class CardSessionSoftHsmTest {
  private final Card card = new Card();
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

  private X509Certificate certificate(String label) throws Exception {
    List<String> labels = Arrays.asList(session.certificateLabels());
    int index = labels.indexOf(label);
    assertTrue(index >= 0, label + " among " + labels);
    return (X509Certificate) CertificateFactory.getInstance("X.509")
        .generateCertificate(new ByteArrayInputStream(session.certificateValue(index)));
  }

  @Test
  void theOpenReadsTheKeysCertificatesAndTokenAsTheCardHoldsThem() throws Exception {
    int alice = session.keyIndex("alice");
    assertTrue(alice >= 0, Arrays.toString(session.keyLabels()));
    RSAPublicKey publicKey = (RSAPublicKey) certificate("alice").getPublicKey();
    assertEquals(publicKey.getModulus(), new BigInteger(1, session.keyModulus(alice)));
    assertEquals(0L, session.keyType(alice), "CKK_RSA");
    assertEquals(CardKeys.SIGN | CardKeys.DECRYPT, session.keyUsage(alice) & 0x77);
    assertEquals(0, session.keyEcParams(alice).length);
    assertTrue(session.keyId(alice).length > 0);
    assertArrayEquals(session.keyId(alice),
        session.certificateId(Arrays.asList(session.certificateLabels()).indexOf("alice")),
        "a key and its certificate share their CKA_ID");
    assertEquals(Token.label(), new String(session.tokenLabel(), "UTF-8").trim());
    assertEquals(16, session.serialNumber().length);
    assertArrayEquals(Token.pin().toCharArray(), pin, "the caller's PIN is only read");
  }

  @Test
  void signaturesAndDecryptionsInTheHeldSessionVerify() throws Exception {
    int alice = session.keyIndex("alice");
    RSAPublicKey publicKey = (RSAPublicKey) certificate("alice").getPublicKey();
    for (int round = 0; round < 3; round++) {
      byte[] message = utf8("message " + round);
      byte[] signature = session.sign(alice, Bytes.sha256DigestInfo(message), true, pin);
      Signature verifier = Signature.getInstance("SHA256withRSA");
      verifier.initVerify(publicKey);
      verifier.update(message);
      assertTrue(verifier.verify(signature), "round " + round);

      Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
      cipher.init(Cipher.ENCRYPT_MODE, publicKey);
      assertArrayEquals(message, session.decrypt(alice, cipher.doFinal(message), true, pin));
    }
    byte[] raw = new byte[256];
    raw[1] = 1;
    byte[] transformed = session.sign(alice, raw, false, pin);
    assertEquals(new BigInteger(1, raw),
        new BigInteger(1, transformed).modPow(publicKey.getPublicExponent(),
            publicKey.getModulus()), "raw RSA");
  }

  @Test
  void cardsCallsMeanwhileLeaveTheSessionLoggedInAndWorkAgainAfterTheClose() throws Exception {
    assertEquals(0x100, card.verifyPIN(Token.pin()), "the user is logged in already");
    assertEquals(0, card.encrypt("alice", utf8("data"), Token.pin(), true).length);
    assertTrue(Arrays.asList(card.getAliases()).contains("alice"));
    assertTrue(card.getCertChain("alice").length > 0);
    int alice = session.keyIndex("alice");
    assertEquals(256, session.sign(alice, Bytes.sha256DigestInfo(utf8("m")), true, pin).length,
        "the held session still signs");
    CardSession second = CardSession.open(pin);
    assertFalse(second.isOpen());
    assertEquals(CardSession.REFUSED, second.status());
    assertEquals(0x100, second.result(), "a second login would check no PIN");
    session.close();
    assertFalse(session.isOpen());
    assertEquals(0, card.verifyPIN(Token.pin()));
    CardSession.Failure closed = assertThrows(CardSession.Failure.class,
        () -> session.sign(alice, new byte[] {1}, true, pin));
    assertEquals(CardSession.CLOSED, closed.status());
    session.close();  // a second close does nothing
  }

  @Test
  void aKeyWithALoginOfItsOwnSignsWithThePinEachTime() throws Exception {
    int own = session.keyIndex("own");
    assertTrue(own >= 0, Arrays.toString(session.keyLabels()));
    assertEquals(CardKeys.ALWAYS_AUTHENTICATE, session.keyUsage(own) & CardKeys.ALWAYS_AUTHENTICATE);
    RSAPublicKey publicKey = (RSAPublicKey) certificate("own").getPublicKey();
    for (int round = 0; round < 2; round++) {
      byte[] message = utf8("own " + round);
      Signature verifier = Signature.getInstance("SHA256withRSA");
      verifier.initVerify(publicKey);
      verifier.update(message);
      assertTrue(verifier.verify(session.sign(own, Bytes.sha256DigestInfo(message), true, pin)));
    }
    CardSession.Failure refused = assertThrows(CardSession.Failure.class,
        () -> session.sign(own, Bytes.sha256DigestInfo(utf8("m")), true, "0000000".toCharArray()));
    assertTrue(refused.pinRefused(), refused.getMessage());
    assertEquals(256, session.sign(own, Bytes.sha256DigestInfo(utf8("m")), true, pin).length,
        "the session stays usable after a refused key login");
  }

  @Test
  void aRefusedPinIsReportedAsSuchAndHoldsNothing() {
    session.close();
    CardSession refused = CardSession.open("0000000".toCharArray());
    assertFalse(refused.isOpen());
    assertEquals(CardSession.PIN_REFUSED, refused.status());
    assertEquals(0xA0, refused.result());
    assertEquals(0, refused.keyCount());
    refused.close();
    assertEquals(0, card.verifyPIN(Token.pin()), "nothing left logged in");
  }

  @Test
  void anIdleSessionClosesItself() throws Exception {
    session.setIdleMillis(100);
    for (int waited = 0; session.isOpen() && waited < 20_000; waited += 20) {
      Thread.sleep(20);
    }
    assertFalse(session.isOpen());
    assertEquals(0, card.verifyPIN(Token.pin()), "logged out and finalised");
    assertThrows(IllegalArgumentException.class, () -> session.setIdleMillis(0));
    try (CardSession again = CardSession.open(pin)) {
      assertTrue(again.isOpen());
      assertEquals(CardSession.DEFAULT_IDLE_MILLIS, again.idleMillis());
    }
  }
}
