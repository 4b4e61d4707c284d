package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.math.BigInteger;
import java.security.Signature;
import java.security.interfaces.RSAPublicKey;
import java.util.Arrays;
import java.util.List;
import javax.crypto.Cipher;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.qorv.card.Card;
import org.qorv.card.pin.CardInfo;

/**
 * The natives on the virtual card, through OpenSC: both ciphers padded and raw, checked with
 * the certificate's key, the card information, and the PIN's tries as the card counts them.
 * Every call must leave the module as it found it and keep the PIN out of the log.
 */
class CardNativesPcscTest {
  private static final long CKF_USER_PIN_FINAL_TRY = 0x20000;

  private final Card card = new Card();
  private final Token.StoredObject key = Token.objects().get(0);
  private final byte[] message = Bytes.utf8("a block for the card");

  @BeforeEach
  void mark() {
    Log.mark();
  }

  @AfterEach
  void leftClean() {
    VirtualCard.assertLeftClean("after the test");
  }

  private RSAPublicKey publicKey() throws Exception {
    return (RSAPublicKey) ProviderFixture.certificate(key.certFile()).getPublicKey();
  }

  private byte[] encrypted(byte[] plain) throws Exception {
    Cipher rsa = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    rsa.init(Cipher.ENCRYPT_MODE, publicKey());
    return rsa.doFinal(plain);
  }

  /** The public key's raw RSA operation, as many bytes as the modulus. */
  private byte[] rawPublic(byte[] block) throws Exception {
    RSAPublicKey publicKey = publicKey();
    byte[] value = new BigInteger(1, block).modPow(publicKey.getPublicExponent(),
        publicKey.getModulus()).toByteArray();
    byte[] out = new byte[256];
    int from = Math.max(0, value.length - out.length);
    System.arraycopy(value, from, out, out.length - (value.length - from), value.length - from);
    return out;
  }

  @Test
  void decryptionGivesTheMessagePaddedAndTheWholeBlockRaw() throws Exception {
    byte[] ciphertext = encrypted(message);
    assertArrayEquals(message, card.decrypt(key.label(), ciphertext, Token.pin(), true));
    byte[] block = card.decrypt(key.label(), ciphertext, Token.pin(), false);
    assertEquals(256, block.length);
    assertEquals(2, block[1], "a PKCS #1 encryption block");
    assertArrayEquals(message, Arrays.copyOfRange(block, 256 - message.length, 256));
  }

  @Test
  void encryptionWithThePrivateKeyVerifiesPaddedAndRaw() throws Exception {
    byte[] digestInfo = Bytes.sha256DigestInfo(message);
    Signature check = Signature.getInstance("NONEwithRSA");
    check.initVerify(publicKey());
    check.update(digestInfo);
    assertTrue(check.verify(card.encrypt(key.label(), digestInfo, Token.pin(), true)));
    byte[] block = Bytes.pattern(256);
    block[0] = 0;  // below the modulus
    assertArrayEquals(block, rawPublic(card.encrypt(key.label(), block, Token.pin(), false)));
  }

  @Test
  void theCardInformationIsTheCards() {
    CardInfo info = (CardInfo) card.getCardInfo();
    assertEquals(Token.label(), new String(info.label).trim());
    assertEquals("Common Access Card", new String(info.manufacturerID).trim());
    assertEquals(0, info.flags & CKF_USER_PIN_FINAL_TRY);
  }

  @Test
  void eachWrongPinCostsATryAndTheRightOneGivesThemBack() {
    String wrong = Token.pin().equals("000000") ? "111111" : "000000";
    assertEquals(0xA0L, card.verifyPIN(wrong));
    assertEquals(2, VirtualCard.triesLeft());
    assertEquals(0xA0L, card.verifyPIN(wrong));
    assertEquals(1, VirtualCard.triesLeft());
    CardInfo info = (CardInfo) card.getCardInfo();
    assertEquals(CKF_USER_PIN_FINAL_TRY, info.flags & CKF_USER_PIN_FINAL_TRY, "OpenSC's flags");
    assertEquals(0L, card.verifyPIN(Token.pin()));
    assertEquals(3, VirtualCard.triesLeft());
    assertEquals(List.of(), VirtualCard.errorLines().stream()
        .filter(l -> l.contains(Token.pin())).toList());
  }
}
