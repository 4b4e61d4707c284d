package org.qorv.card;

/**
 * The private keys on the card, as one login with the PIN sees them: their labels and what
 * the card says each may do. libqorv-jni fills it; {@link #list(char[])} and
 * {@link #transform} are its natives, registered when the library is loaded.
 */
public final class CardKeys {
  static {
    System.loadLibrary("qorv-jni");
  }

  /** The card set CKA_SIGN: the key may sign. */
  public static final int SIGN = 1;
  /** The card set CKA_DECRYPT: the key may decrypt. */
  public static final int DECRYPT = 2;
  /** The card set CKA_ALWAYS_AUTHENTICATE: each use of the key needs a login of its own. */
  public static final int ALWAYS_AUTHENTICATE = 4;
  /** The card gave no answer about CKA_SIGN. */
  public static final int SIGN_UNKNOWN = SIGN << 4;
  /** The card gave no answer about CKA_DECRYPT. */
  public static final int DECRYPT_UNKNOWN = DECRYPT << 4;
  /** The card gave no answer about CKA_ALWAYS_AUTHENTICATE. */
  public static final int ALWAYS_AUTHENTICATE_UNKNOWN = ALWAYS_AUTHENTICATE << 4;
  /** The key's label holds a NUL byte before its end: the label given is what precedes it. */
  public static final int LABEL_HOLDS_NUL = 0x100;
  /** The key's label is not UTF-8: the label given is decoded with U+FFFD in its place. */
  public static final int LABEL_NOT_UTF8 = 0x200;
  /** The card would not give the key's label: the label given is empty. */
  public static final int LABEL_UNREADABLE = 0x400;

  private long result;
  private String[] labels;
  private int[] usages;

  private CardKeys() {}

  /**
   * Logs in with {@code pin}, lists the private keys, and logs out. The PIN's chars are only
   * read: the caller keeps its array, and may wipe it.
   */
  public static native CardKeys list(char[] pin);

  /** In the outcome of {@link #transform}: the card refused the user PIN's login. */
  public static final long USER_LOGIN_REFUSED = 1;
  /** In the outcome of {@link #transform}: the card refused the key's own login. */
  public static final long KEY_LOGIN_REFUSED = 2;

  /**
   * One private-key operation, as Card's encrypt (a signature) or decrypt makes it, with the
   * user PIN {@code pin} for the session's login and {@code keyPin} for the key's own login
   * (CKA_ALWAYS_AUTHENTICATE), which sends {@code pin} when {@code keyPin} is null. The PINs'
   * chars are only read. Gives the result block, empty when refused; {@code outcome} (two
   * longs) receives the result code (0, 1 for a refused argument, or the card's code) and which
   * login the card refused (0, {@link #USER_LOGIN_REFUSED} or {@link #KEY_LOGIN_REFUSED}).
   */
  public static native byte[] transform(String alias, byte[] data, char[] pin, char[] keyPin,
      boolean decrypt, boolean padding, long[] outcome);

  /**
   * 0 when the card accepted the PIN and listed its keys; else 1 for a refused argument (a
   * null or empty PIN), or the card's result code: of the session it would not open, of the
   * login, or of the listing.
   */
  public long result() {
    return result;
  }

  /** The labels of the private keys, in the card's order; a label may come more than once. */
  public String[] labels() {
    return labels.clone();
  }

  /** The usage bits of each key, in the order of {@link #labels()}. */
  public int[] usages() {
    return usages.clone();
  }
}
