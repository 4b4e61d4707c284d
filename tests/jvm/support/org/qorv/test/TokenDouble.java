package org.qorv.test;

import java.nio.charset.StandardCharsets;

/**
 * Scripts the in-memory token that the test build of libqorv-jni.so is linked with, and reads
 * what it holds. Function names are PKCS #11 names such as "C_Login"; nth counts calls from now
 * on (1: the next). Labels are the bytes the token holds.
 */
public final class TokenDouble {
  static {
    // A module with the double inside it (the hostile module) carries these natives itself.
    String inside = System.getenv("QORV_TOKEN_DOUBLE_JNI");
    if (inside != null) {
      System.load(inside);
    } else {
      System.loadLibrary("token_double_jni");
    }
  }

  /** The PIN of a fresh token, as the double itself defines it. */
  public static final String PIN = new String(defaultPin(), StandardCharsets.UTF_8);

  private TokenDouble() {}

  /** Clears the journal and every script, and gives a fresh default token. */
  public static native void reset();

  public static native long addCertificate(byte[] label, byte[] value);

  /** A private key; output (may be null) is what its decrypt and sign write, whatever the input. */
  public static native long addPrivateKey(byte[] label, byte[] modulus, byte[] output);

  /** Gives an object an attribute of that PKCS #11 type (a CK_BBOOL is one byte). */
  public static native void setAttribute(long object, long type, byte[] value);

  /**
   * Gives a private key a PIN of its own: its CKU_CONTEXT_SPECIFIC login (which it then needs,
   * with CKA_ALWAYS_AUTHENTICATE set) takes that PIN, on a counter of its own.
   */
  public static native void setOwnPin(long key, byte[] pin);

  /** The tries the own PIN of the key has left. */
  public static native int ownTriesLeft(long key);

  public static native void fail(String function, long rv, int nth);

  public static native void failAlways(String function, long rv);

  /** The nth call does its work, then reports value as its count or length. */
  public static native void answer(String function, long value, int nth);

  private static native byte[] defaultPin();

  public static native void setPin(byte[] pin);

  public static native void setTriesLeft(int tries);

  /** The PIN tries the token has left. */
  public static native int triesLeft();

  public static native void setDeviceError(long deviceError);

  public static native void setSlots(long[] slots);

  /** The 204-byte token information record, in the platform's byte order. */
  public static native void setTokenInfo(byte[] record);

  /** The function names of the journal, in call order. */
  public static native String[] calls();

  public static native boolean initialized();

  public static native int openSessions();

  public static native boolean loggedIn();

  /** The C_Finalize calls that found a session or the login of the caller still there. */
  public static native int leftToFinalize();

  /** The PIN the token holds now. */
  public static native byte[] tokenPin();

  /** The 204-byte token information record that C_GetTokenInfo writes. */
  public static native byte[] tokenInfo();

  /** The labels of the token's certificates, in the token's order. */
  public static native byte[][] certificateLabels();

  /** The value of the first certificate with the label; null when there is none. */
  public static native byte[] certificateValue(byte[] label);

  /** The modulus of the first private key with the label; null when there is none. */
  public static native byte[] keyModulus(byte[] label);

  /**
   * What the first private key with the label writes for a C_Decrypt or C_Sign (function) of
   * input; null when there is none.
   */
  public static native byte[] keyOutput(String function, byte[] label, byte[] input);

  /** The label of the nth object (from 0) of a search that makes certificates up. */
  public static native String madeUpLabel(int nth);
}
