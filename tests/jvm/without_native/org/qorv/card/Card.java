package org.qorv.card;

/**
 * A host Card that lacks the native getCardInfo: JNI_OnLoad's RegisterNatives must fail on it,
 * and with it the loading of the library. Only BridgeDoubleTest's load probe sees this class.
 */
public class Card {
  static {
    System.loadLibrary("qorv-jni");
  }

  public native long verifyPIN(String pin);

  public native byte[] encrypt(String alias, byte[] data, String pin, boolean padding);

  public native byte[] decrypt(String alias, byte[] data, String pin, boolean padding);

  public native byte[] getCertChain(String alias);

  public native String[] getAliases();
}
