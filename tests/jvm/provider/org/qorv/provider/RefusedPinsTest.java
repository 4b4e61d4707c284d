package org.qorv.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Map;
import java.util.Set;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.qorv.card.Card;
import org.qorv.card.pin.CardInfo;

/** The memory of refused PINs over a card whose identity and flags the test sets. */
class RefusedPinsTest {
  private static final char[] WRONG = "4321".toCharArray();

  /** A card that answers getCardInfo with the serial number and flags set, and counts it. */
  private static final class ScriptedCard extends Card {
    String serial = "card 1";
    long flags;
    int reads;

    @Override
    public Object getCardInfo() {
      reads++;
      CardInfo info = new CardInfo();
      info.serialNumber = serial.toCharArray();
      info.label = "token".toCharArray();
      info.flags = flags;
      return info;
    }
  }

  private final ScriptedCard card = new ScriptedCard();

  @BeforeEach
  void nothingKept() {
    RefusedPins.forgetAll();
  }

  private String refusalOf(String kind, char[] pin) {
    return RefusedPins.attempt(card, kind, pin).refusal();
  }

  @Test
  void aRefusedPinIsRefusedForItsCardAndKindUntilThatKindSucceedsThere() {
    assertNull(refusalOf(RefusedPins.USER, WRONG));
    assertEquals(0, card.reads, "nothing kept: nothing read");
    RefusedPins.attempt(card, RefusedPins.USER, WRONG).refused(WRONG);
    assertEquals(1, card.reads);

    assertNotNull(refusalOf(RefusedPins.USER, WRONG));
    assertNull(refusalOf(RefusedPins.USER, "4322".toCharArray()));
    assertNull(refusalOf(RefusedPins.keyLogin("signature"), WRONG), "another kind of login");
    card.serial = "card 2";
    assertNull(refusalOf(RefusedPins.USER, WRONG), "another card");
    card.serial = "card 1";

    int reads = card.reads;
    assertNull(refusalOf(RefusedPins.USER, "1111".toCharArray()));
    assertEquals(reads, card.reads, "a PIN refused nowhere is sent without a read");
    RefusedPins.attempt(card, RefusedPins.keyLogin("signature"), WRONG).accepted();
    assertNotNull(refusalOf(RefusedPins.USER, WRONG), "a key's login clears only its own");
    RefusedPins.attempt(card, RefusedPins.USER, "1234".toCharArray()).accepted();
    assertNull(refusalOf(RefusedPins.USER, WRONG), "the user's login succeeded on the card");
  }

  @Test
  void aLockedCardGetsNoPinAndTheFinalTryIsTold() {
    card.flags = PinTries.CKF_USER_PIN_FINAL_TRY;
    RefusedPins.Attempt first = RefusedPins.attempt(card, RefusedPins.USER, WRONG);
    assertEquals("final try: one more wrong PIN locks the card", first.refused(WRONG));
    assertTrue(first.isFinal());
    assertEquals("final try: one more wrong PIN locks the card", RefusedPins.lastState(card));
    assertNull(refusalOf(RefusedPins.USER, "1111".toCharArray()), "the last try is the user's");

    card.flags = PinTries.CKF_USER_PIN_LOCKED;
    RefusedPins.attempt(card, RefusedPins.USER, "1111".toCharArray())
        .refused("1111".toCharArray());
    RefusedPins.Attempt locked = RefusedPins.attempt(card, RefusedPins.USER,
        "1234".toCharArray());
    assertTrue(locked.refusal().startsWith("the card is locked, so no PIN is sent"),
        locked.refusal());
    assertTrue(locked.isFinal());
    card.flags = 0;  // unblocked by the card's own tools
    assertNull(refusalOf(RefusedPins.USER, "1234".toCharArray()));
  }

  @Test
  void noPinIsKeptOnlyAKeyedHashOfIt() throws Exception {
    RefusedPins.attempt(card, RefusedPins.USER, WRONG).refused(WRONG);
    Field refused = RefusedPins.class.getDeclaredField("REFUSED");
    refused.setAccessible(true);
    @SuppressWarnings("unchecked")
    Map<String, Map<String, Set<ByteBuffer>>> kept =
        (Map<String, Map<String, Set<ByteBuffer>>>) refused.get(null);
    byte[] pin = new String(WRONG).getBytes(StandardCharsets.UTF_8);
    for (Map<String, Set<ByteBuffer>> kinds : kept.values()) {
      for (Set<ByteBuffer> hashes : kinds.values()) {
        for (ByteBuffer hash : hashes) {
          assertEquals(32, hash.remaining());
          byte[] bytes = new byte[hash.remaining()];
          hash.duplicate().get(bytes);
          assertFalse(Arrays.equals(bytes, java.security.MessageDigest.getInstance("SHA-256")
              .digest(pin)), "keyed, not a bare hash");
          assertFalse(new String(bytes, StandardCharsets.ISO_8859_1).contains("4321"));
        }
      }
    }
  }
}
