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

/** The provider's KeyStore on the virtual card: its key entry, and wrong PINs up to the lock. */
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
    QorvProvider.closeCardSession();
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

  private interface Refusal {
    Exception wrongPin(char[] pin) throws Exception;
  }

  private record Try(String how, Refusal refusal, String state, int triesLeft) {}

  /**
   * OpenSC tells the tries left only in the token flags: none with two of three left, the
   * final try with one, locked with none. Each refusal names that state in its message (up to
   * the state's colon), at one login and one read of the token information; the right PIN on
   * the locked card is refused as locked. The card is unblocked after, for the tests that follow.
   */
  @Test
  void eachWrongPinNamesTheTriesLeftThatTheCardsFlagsTell() throws Exception {
    // Three wrong PINs: a PIN the card refused is not sent to it again.
    List<char[]> wrong = new java.util.ArrayList<>();
    for (String pin : List.of("000000", "111111", "222222", "333333")) {
      if (!pin.equals(Token.pin())) {
        wrong.add(pin.toCharArray());
      }
    }
    Refusal atLoad = pin -> assertThrows(IOException.class, () -> KeyStore.getInstance(
        QorvProvider.KEYSTORE_TYPE, ProviderFixture.PROVIDER).load(null, pin));
    Refusal atGetKey = pin -> {
      KeyStore withoutPin = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE,
          ProviderFixture.PROVIDER);
      withoutPin.load(null, null);
      return assertThrows(UnrecoverableKeyException.class,
          () -> withoutPin.getKey(key.label(), pin));
    };
    List<Try> tries = List.of(
        new Try("load, wrong PIN 1", atLoad, "(result 0xa0)", 2),
        new Try("getKey, wrong PIN 2", atGetKey, "(result 0xa0); final try", 1),
        new Try("load, wrong PIN 3", atLoad, "(result 0xa4); the PIN is locked", 0));
    try {
      for (Try t : tries) {
        Log.mark();
        Exception refused = t.refusal().wrongPin(wrong.get(tries.indexOf(t)));
        assertEquals("the card refused the PIN " + t.state(), refused.getMessage().split(":")[0],
            t.how());
        assertEquals(t.triesLeft(), VirtualCard.triesLeft(), t.how());
        assertEquals(1, ProviderFixture.cardCalls().logins(), t.how() + ": one login");
        assertEquals(1, Log.lines(Log.CARD).stream()
            .filter("D qorv_pkcs11_get_token_info: "::equals).count(), t.how());
        QorvProvider.closeCardSession();
        VirtualCard.assertLeftClean(t.how());
      }
      Exception locked = atLoad.wrongPin(ProviderFixture.pin());
      assertTrue(locked.getMessage().endsWith("; the PIN is locked: the card takes no PIN "
          + "until its own tools unblock it"), locked.getMessage());
    } finally {
      VirtualCard.command("unblock");
    }
    ProviderFixture.cardKeyStore();
    assertEquals(3, VirtualCard.triesLeft());
  }
}
