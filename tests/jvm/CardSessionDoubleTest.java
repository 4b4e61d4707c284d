package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.qorv.test.Bytes.utf8;

import java.lang.reflect.Method;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.qorv.card.CardSession;

/**
 * CardSession over the scripted token: the module calls each use costs, a card that went away
 * between two signatures, refusals as Java sees them, Card's six natives meanwhile.
 */
class CardSessionDoubleTest extends DoubleFixture {
  private static final long CKA_ID = 0x102;
  private static final long CKA_SIGN = 0x108;

  private final char[] pin = TokenDouble.PIN.toCharArray();

  private static long key(String label) {
    long key = TokenDouble.addPrivateKey(utf8(label), Bytes.modulus(256), null);
    TokenDouble.setAttribute(key, CKA_SIGN, Bytes.of(1));
    return key;
  }

  private static List<String> callsSince(int from) {
    List<String> all = Arrays.asList(TokenDouble.calls());
    return all.subList(from, all.size());
  }

  @Test
  void oneOpenThenEachSignatureCostsTheCardOnlyItsOperation() throws Exception {
    long alice = key("alice");
    TokenDouble.setAttribute(alice, CKA_ID, Bytes.of(7));
    TokenDouble.addCertificate(utf8("alice"), Bytes.of(0x30, 0x00));
    try (CardSession session = CardSession.open(pin)) {
      assertTrue(session.isOpen());
      assertArrayEquals(new String[] {"alice"}, session.keyLabels());
      assertArrayEquals(new String[] {"alice"}, session.certificateLabels());
      assertArrayEquals(Bytes.of(7), session.keyId(0));
      assertArrayEquals(Bytes.of(0x30, 0x00), session.certificateValue(0));
      assertArrayEquals(TokenDouble.PIN.toCharArray(), pin, "the caller's PIN is only read");
      int before = TokenDouble.calls().length;
      byte[] data = Bytes.sha256DigestInfo(utf8("m"));
      for (int round = 0; round < 3; round++) {
        assertArrayEquals(TokenDouble.keyOutput("C_Sign", utf8("alice"), data),
            session.sign(0, data, true, pin));
      }
      assertEquals(List.of("C_SignInit", "C_Sign", "C_SignInit", "C_Sign", "C_SignInit",
          "C_Sign"), callsSince(before));
    }
    assertFalse(TokenDouble.initialized());
    assertFalse(TokenDouble.loggedIn());
    assertEquals(0, TokenDouble.leftToFinalize());
  }

  @Test
  void aSessionThatWentAwayIsOpenedAfreshOnceAndARefusalReachesJavaWithItsStatus()
      throws Exception {
    key("alice");
    CardSession session = CardSession.open(pin);
    byte[] data = Bytes.sha256DigestInfo(utf8("m"));
    TokenDouble.fail("C_Sign", 0x32, 1);  // CKR_DEVICE_REMOVED
    int before = TokenDouble.calls().length;
    assertEquals(256, session.sign(0, data, true, pin).length);
    List<String> made = callsSince(before);
    assertEquals(1, made.stream().filter("C_Login"::equals).count(), made.toString());
    assertEquals(1, made.stream().filter("C_Initialize"::equals).count(), made.toString());

    TokenDouble.failAlways("C_SignInit", 0x32);
    TokenDouble.setSlots(new long[0]);  // and the card stays out
    CardSession.Failure absent =
        assertThrows(CardSession.Failure.class, () -> session.sign(0, data, true, pin));
    assertEquals(CardSession.CARD_ABSENT, absent.status());
    assertFalse(TokenDouble.initialized());

    CardSession.Failure noKey =
        assertThrows(CardSession.Failure.class, () -> session.sign(5, data, true, pin));
    assertEquals(CardSession.REFUSED, noKey.status());
    assertEquals(1, noKey.result());
    session.close();
    assertFalse(session.isOpen());
  }

  @Test
  void refusedOpensHoldNothing() {
    key("alice");
    CardSession nullPin = CardSession.open(null);
    assertEquals(CardSession.REFUSED, nullPin.status());
    assertEquals(1, nullPin.result());
    assertEquals(0, TokenDouble.calls().length, "a null PIN never reaches the card");
    CardSession wrong = CardSession.open("0000".toCharArray());
    assertEquals(CardSession.PIN_REFUSED, wrong.status());
    assertEquals(0xA0, wrong.result());
    assertEquals(0, wrong.keyCount());
    assertFalse(TokenDouble.initialized());
    assertEquals(2, TokenDouble.triesLeft());
  }

  @Test
  void cardsNativesMeanwhileLeaveTheSessionLoggedIn() throws Exception {
    key("alice");
    TokenDouble.addCertificate(utf8("alice"), Bytes.of(0x30, 0x00));
    try (CardSession session = CardSession.open(pin)) {
      assertEquals(0x100, card.verifyPIN(TokenDouble.PIN));
      assertEquals(0, card.encrypt("alice", utf8("d"), TokenDouble.PIN, true).length);
      assertEquals(0, card.decrypt("alice", Bytes.of(1), TokenDouble.PIN, true).length);
      assertArrayEquals(new String[] {"alice"}, card.getAliases());
      assertArrayEquals(Bytes.of(0x30, 0x00), card.getCertChain("alice"));
      card.getCardInfo();
      assertTrue(TokenDouble.initialized());
      assertTrue(TokenDouble.loggedIn());
      assertEquals(1, TokenDouble.openSessions());
      assertEquals(256, session.sign(0, Bytes.of(1, 2, 3), true, pin).length);
    }
    assertEquals(0, card.verifyPIN(TokenDouble.PIN), "the per-call path works after the close");
  }

  // The natives themselves, as a caller that bypasses the class would reach them: a made-up or
  // closed handle reaches no memory, and bad arguments are refused without a JNI warning.
  @Test
  void theNativesRefuseMadeUpHandlesAndBadArguments() throws Exception {
    key("alice");
    Method sign = CardSession.class.getDeclaredMethod("signNative", long.class, int.class,
        byte[].class, boolean.class, char[].class, long[].class);
    Method close = CardSession.class.getDeclaredMethod("closeNative", long.class);
    sign.setAccessible(true);
    close.setAccessible(true);
    CardSession session = CardSession.open(pin);
    long[] outcome = new long[2];
    for (long handle : new long[] {0, 1, 17, -1, Long.MIN_VALUE, 0x7fffffffffffffffL}) {
      assertEquals(null, sign.invoke(null, handle, 0, Bytes.of(1), true, pin, outcome));
      assertEquals((long) CardSession.CLOSED, outcome[0], "handle " + handle);
      assertEquals(CardSession.CLOSED, close.invoke(null, handle));
    }
    assertTrue(session.isOpen(), "the open session is untouched");
    assertEquals(null, sign.invoke(null, 16L, 0, null, true, pin, outcome));
    assertEquals(null, sign.invoke(null, 16L, -1, Bytes.of(1), true, pin, outcome));
    assertEquals((long) CardSession.REFUSED, outcome[0]);
    assertEquals(null, sign.invoke(null, 16L, 0, Bytes.of(1), true, pin, null));
    assertEquals(null, sign.invoke(null, 16L, 0, Bytes.of(1), true, pin, new long[1]));
    assertEquals(256, session.sign(0, Bytes.of(1), true, null).length,
        "a key without a login of its own signs without a PIN");
    session.close();
    assertFalse(TokenDouble.initialized());
  }

  @Test
  void anIdleSessionLogsOutAndFinalises() throws Exception {
    key("alice");
    CardSession session = CardSession.open(pin);
    session.setIdleMillis(50);
    for (int waited = 0; TokenDouble.initialized() && waited < 20_000; waited += 10) {
      Thread.sleep(10);
    }
    assertFalse(TokenDouble.initialized());
    assertFalse(session.isOpen());
    assertEquals(0, TokenDouble.leftToFinalize(), "logged out and closed before the finalise");
  }
}
