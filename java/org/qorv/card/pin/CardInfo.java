package org.qorv.card.pin;

import org.qorv.card.CK_VERSION;

/**
 * The token's information record. Text fields hold one char per byte of the card's
 * blank-filled field; numbers hold the card's 64-bit values bit for bit.
 */
public class CardInfo {
  public char[] label;
  public char[] manufacturerID;
  public char[] model;
  public char[] serialNumber;
  public long flags;
  public long ulMaxSessionCount;
  public long ulSessionCount;
  public long ulMaxRwSessionCount;
  public long ulRwSessionCount;
  public long ulMaxPinLen;
  public long ulMinPinLen;
  public long ulTotalPublicMemory;
  public long ulFreePublicMemory;
  public long ulTotalPrivateMemory;
  public long ulFreePrivateMemory;
  public CK_VERSION hardwareVersion;
  public CK_VERSION firmwareVersion;
  public char[] utcTime;
}
