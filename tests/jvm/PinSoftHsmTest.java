package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.List;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.qorv.card.Card;

/** The PIN check from Java against a SoftHSM2 token, whatever characters its PIN holds. */
class PinSoftHsmTest {
  private final Card card = new Card();

  @BeforeEach
  void mark() {
    Log.mark();
  }

  @Test
  void rightPinIsAccepted() {
    assertEquals(0L, card.verifyPIN(Token.pin()));
    assertEquals(
        List.of("D native_verify_pin", "D  SUCCESS: Verify_pin passed: returned 0x00000000"),
        Log.lines(Log.BRIDGE));
  }

  @Test
  void wrongPinIsRefusedWithTheCardsCode() {
    assertEquals(0xA0L, card.verifyPIN(Token.pin() + "0"));
    assertEquals(List.of("D native_verify_pin", "E Error: Verify_pin failed: returned 0x000000a0"),
        Log.lines(Log.BRIDGE));
    assertEquals(0L, card.verifyPIN(Token.pin()));
  }
}
