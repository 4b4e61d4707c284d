package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.SecureRandom;
import java.security.Signature;
import java.util.Collections;
import java.util.List;
import javax.crypto.Cipher;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.qorv.card.Card;
import org.qorv.card.pin.CardInfo;

/**
 * The natives and the provider on openCryptoki's soft token, through the stand-in of the
 * maker's module. Every call initialises and finalises the module, so that each one after the
 * first meets openCryptoki's descriptor fault (descriptor_test.cpp); the calls must give their
 * results all the same, and the PIN stays out of the log.
 */
class OpenCryptokiTest {
  /**
   * What keeps a descriptor open for the JVM's life (the jars' classes, the random source) is
   * opened before the first card call, so that no such descriptor can take the number the
   * module closes at every later call: the fault would fail this JVM, not the library.
   */
  @BeforeAll
  static void openWhatStaysOpenBeforeTheFirstCall() throws Exception {
    new SecureRandom().nextBytes(new byte[16]);
    ProviderFixture.publicKey(Token.objects().get(0));
    Cipher.getInstance("RSA/ECB/PKCS1Padding");
    Signature.getInstance("NONEwithRSA");
    Signature.getInstance("SHA256withRSA");
    Bytes.sha256DigestInfo(new byte[1]);
    Log.mark();
    new CardInfo();
  }

  private static final long CKR_PIN_INCORRECT = 0xA0;

  private final Card card = new Card();
  private final Token.StoredObject key = Token.objects().get(0);
  private final byte[] message = "a block for openCryptoki".getBytes(StandardCharsets.UTF_8);

  @Test
  void theSixNativesGiveTheTokensAnswers() throws Exception {
    Log.mark();
    assertEquals(0L, card.verifyPIN(Token.pin()));
    assertEquals(CKR_PIN_INCORRECT, card.verifyPIN(Token.pin() + "9"));

    Cipher rsa = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    rsa.init(Cipher.ENCRYPT_MODE, ProviderFixture.publicKey(key));
    assertArrayEquals(message, card.decrypt(key.label(), rsa.doFinal(message), Token.pin(), true));

    byte[] digestInfo = Bytes.sha256DigestInfo(message);
    Signature check = Signature.getInstance("NONEwithRSA");
    check.initVerify(ProviderFixture.publicKey(key));
    check.update(digestInfo);
    assertTrue(check.verify(card.encrypt(key.label(), digestInfo, Token.pin(), true)));

    assertEquals(List.of(key.label()), List.of(card.getAliases()));
    assertArrayEquals(Files.readAllBytes(key.certFile()), card.getCertChain(key.label()));
    CardInfo info = (CardInfo) card.getCardInfo();
    assertEquals(Token.label(), new String(info.label).trim());

    for (String line : Log.lines()) {
      assertFalse(line.contains(Token.pin()), "the PIN in the log: " + line);
    }
  }

  @Test
  void theProvidersKeyStoreLoadsAndItsKeySigns() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    assertEquals(List.of(key.label()), Collections.list(keyStore.aliases()));
    assertArrayEquals(Files.readAllBytes(key.certFile()),
        keyStore.getCertificate(key.label()).getEncoded());
    Signature signer = Signature.getInstance("SHA256withRSA");
    signer.initSign((PrivateKey) keyStore.getKey(key.label(), ProviderFixture.pin()));
    signer.update(message);
    Signature check = Signature.getInstance("SHA256withRSA");
    check.initVerify(keyStore.getCertificate(key.label()).getPublicKey());
    check.update(message);
    assertTrue(check.verify(signer.sign()));
    // The reload closes the provider's held session, whose login the six natives' own logins
    // in this process would otherwise meet.
    keyStore.load(null, null);
  }
}
