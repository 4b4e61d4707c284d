package org.qorv.provider;

import org.qorv.card.Card;
import org.qorv.card.pin.CardInfo;

/**
 * What the card's token flags tell of the user PIN's tries. A module that reports no counter
 * with a refused login still sets these flags; the provider reads them once after the card
 * refused the PIN, so that the caller's exception says how close the card is to locking.
 */
final class PinTries {
  static final long CKF_USER_PIN_COUNT_LOW = 0x10000L;
  static final long CKF_USER_PIN_FINAL_TRY = 0x20000L;
  static final long CKF_USER_PIN_LOCKED = 0x40000L;

  private PinTries() {}

  /** The state the flags name, worst first, or null when they name none. */
  static String state(long flags) {
    if ((flags & CKF_USER_PIN_LOCKED) != 0) {
      return "the PIN is locked: the card takes no PIN until its own tools unblock it";
    }
    if ((flags & CKF_USER_PIN_FINAL_TRY) != 0) {
      return "final try: one more wrong PIN locks the card";
    }
    if ((flags & CKF_USER_PIN_COUNT_LOW) != 0) {
      return "tries left low: the card has counted a wrong PIN since the last right one";
    }
    return null;
  }

  /**
   * The state after a refusal, from one getCardInfo: no PIN is sent and nothing is logged in.
   * Null when the card names none, or the app's CardInfo lacks the fields the library fills.
   */
  static String read(Card card) {
    Object info;
    try {
      info = card.getCardInfo();
    } catch (LinkageError e) {
      return null;
    }
    return info instanceof CardInfo ? state(((CardInfo) info).flags) : null;
  }
}
