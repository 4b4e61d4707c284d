package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;
import org.qorv.card.Card;
import org.qorv.card.pin.CardInfo;

/**
 * A card whose PIN has three tries: the third wrong PIN locks it, and from then on the right
 * PIN is refused as locked too, by the natives and by the card's count.
 */
class PinLockPcscTest {
  private static final long CKR_PIN_INCORRECT = 0xA0;
  private static final long CKR_PIN_LOCKED = 0xA4;
  private static final long CKF_USER_PIN_LOCKED = 0x40000;

  private final Card card = new Card();

  @Test
  void theThirdWrongPinLocksTheCard() {
    String wrong = Token.pin().equals("000000") ? "111111" : "000000";
    long[] codes = new long[3];
    for (int i = 0; i < codes.length; i++) {
      Log.mark();
      codes[i] = card.verifyPIN(wrong);
      VirtualCard.assertLeftClean("wrong PIN " + (i + 1));
    }
    assertArrayEquals(new long[] {CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CKR_PIN_LOCKED}, codes);
    assertEquals(0, VirtualCard.triesLeft());
    Log.mark();
    assertEquals(CKR_PIN_LOCKED, card.verifyPIN(Token.pin()));
    VirtualCard.assertLeftClean("the right PIN on a locked card");
    assertArrayEquals(new byte[0], card.decrypt(Token.objects().get(0).label(), new byte[256],
        Token.pin(), true));
    CardInfo info = (CardInfo) card.getCardInfo();
    assertEquals(CKF_USER_PIN_LOCKED, info.flags & CKF_USER_PIN_LOCKED, "OpenSC's flags");
  }
}
