package org.qorv.card.smoke;

/** Sets up the token double behind the library under test. Texts are passed as their bytes. */
final class TokenScript {
  static {
    System.loadLibrary("token_script");
  }

  private TokenScript() {}

  /** A fresh default token: one slot, PIN "1234", three tries, no objects. */
  static native void reset();

  static native void setPin(byte[] pin);

  static native int triesLeft();

  static native void addCertificate(byte[] label, byte[] value);

  /** A private key; its decryption echoes the input and its signing gives {@code output}. */
  static native void addPrivateKey(byte[] label, byte[] modulus, byte[] output);

  /** Gives the token this information record; false when its size is not the library's. */
  static native boolean setTokenInfo(byte[] record);
}
