package org.qorv.card.pin;

import org.qorv.card.CK_VERSION;

/** A host CardInfo that lacks ulMinPinLen; the test that uses it comes first on the class path. */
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
  public long ulTotalPublicMemory;
  public long ulFreePublicMemory;
  public long ulTotalPrivateMemory;
  public long ulFreePrivateMemory;
  public CK_VERSION hardwareVersion;
  public CK_VERSION firmwareVersion;
  public char[] utcTime;
}
