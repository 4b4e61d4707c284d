package org.qorv.test;

import org.qorv.card.pin.CardInfo;

/** Reading a CardInfo whole. */
public final class CardInfos {
  private CardInfos() {}

  /** Its eleven numbers in the record's order: flags, then ulMaxSessionCount and on. */
  public static long[] numbers(CardInfo info) {
    return new long[] {
      info.flags,
      info.ulMaxSessionCount,
      info.ulSessionCount,
      info.ulMaxRwSessionCount,
      info.ulRwSessionCount,
      info.ulMaxPinLen,
      info.ulMinPinLen,
      info.ulTotalPublicMemory,
      info.ulFreePublicMemory,
      info.ulTotalPrivateMemory,
      info.ulFreePrivateMemory
    };
  }
}
