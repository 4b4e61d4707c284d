package org.qorv.provider;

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

  /** Whether the flags say final try or locked: one more wrong PIN, or none, is left. */
  static boolean isFinal(long flags) {
    return (flags & (CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED)) != 0;
  }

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
}
