package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.qorv.test.Bytes.utf8;

import java.nio.charset.StandardCharsets;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.qorv.card.CardKeys;

/** CardKeys.list over the scripted token: what reaches Java, and the bridge's lines. */
class CardKeysDoubleTest extends DoubleFixture {
  private static final long CKA_DECRYPT = 0x105;
  private static final long CKA_SIGN = 0x108;
  private static final long CKA_ALWAYS_AUTHENTICATE = 0x202;

  private static long key(String label) {
    return TokenDouble.addPrivateKey(utf8(label), Bytes.of(0xC1, 0x37), null);
  }

  private static void flag(long key, long type, boolean value) {
    TokenDouble.setAttribute(key, type, Bytes.of(value ? 1 : 0));
  }

  @Test
  void theLabelsAndUsagesComeInTheCardsOrderWithTheJavaBits() {
    long both = key("Zo\u00eb \u8b49\u66f8 \uD83D\uDE00");
    flag(both, CKA_SIGN, true);
    flag(both, CKA_DECRYPT, true);
    flag(both, CKA_ALWAYS_AUTHENTICATE, false);
    long decryptOnly = key("decrypt only");
    flag(decryptOnly, CKA_SIGN, false);
    flag(decryptOnly, CKA_DECRYPT, true);
    flag(decryptOnly, CKA_ALWAYS_AUTHENTICATE, true);
    key("nothing known");
    TokenDouble.addCertificate(utf8("a certificate"), Bytes.of(0x30));

    char[] pin = TokenDouble.PIN.toCharArray();
    CardKeys keys = CardKeys.list(pin);
    assertEquals(0, keys.result());
    assertArrayEquals(new String[] {"Zo\u00eb \u8b49\u66f8 \uD83D\uDE00", "decrypt only",
        "nothing known"}, keys.labels());
    assertArrayEquals(new int[] {CardKeys.SIGN | CardKeys.DECRYPT,
        CardKeys.DECRYPT | CardKeys.ALWAYS_AUTHENTICATE,
        CardKeys.SIGN_UNKNOWN | CardKeys.DECRYPT_UNKNOWN
            | CardKeys.ALWAYS_AUTHENTICATE_UNKNOWN}, keys.usages());
    assertArrayEquals(TokenDouble.PIN.toCharArray(), pin, "the caller's PIN is only read");
    assertEquals(List.of("D native_list_private_keys",
        "D  SUCCESS: List private keys passed: returned 0x00000000"), Log.lines(Log.BRIDGE));
  }

  @Test
  void refusalsGiveTheirCodeAndNoKey() {
    key("alice");
    CardKeys nullPin = CardKeys.list(null);
    assertEquals(1, nullPin.result());
    assertEquals(0, nullPin.labels().length);
    assertEquals(0, nullPin.usages().length);
    assertEquals(List.of("D native_list_private_keys", "E Error: PIN is NULL, exiting"),
        Log.lines(Log.BRIDGE));
    assertFalse(TokenDouble.initialized(), "a null PIN never reaches the card");
    assertEquals(0, TokenDouble.calls().length);

    Log.mark();
    assertEquals(1, CardKeys.list(new char[0]).result());
    CardKeys wrong = CardKeys.list("0000".toCharArray());
    assertEquals(0xA0, wrong.result());
    assertEquals(0, wrong.labels().length);
    assertEquals(List.of("D native_list_private_keys",
        "E Error: List private keys failed: returned 0x00000001",
        "D native_list_private_keys", "E Error: List private keys failed: returned 0x000000a0"),
        Log.lines(Log.BRIDGE));

    TokenDouble.failAlways("C_FindObjects", 0x30);
    CardKeys failed = CardKeys.list(TokenDouble.PIN.toCharArray());
    assertEquals(0x30, failed.result());
    assertEquals(0, failed.labels().length);
    assertEquals(0, TokenDouble.openSessions());
  }

  /** The chars of the array reach the card as the same UTF-8 as Card's String natives give. */
  @Test
  void aPinBeyondAsciiIsTheSameBytesAsCardsStringNativesSend() {
    String pin = "1\u00e9\uD83D\uDE00";
    TokenDouble.setPin(pin.getBytes(StandardCharsets.UTF_8));
    key("alice");
    assertEquals(0, card.verifyPIN(pin));
    assertEquals(0, CardKeys.list(pin.toCharArray()).result());
    assertTrue(TokenDouble.triesLeft() > 0);
  }
}
