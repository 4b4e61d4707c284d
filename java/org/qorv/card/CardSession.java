package org.qorv.card;

import java.security.GeneralSecurityException;
import java.util.Timer;
import java.util.TimerTask;

/**
 * A card session held open across calls: one login with the PIN, then each signature or
 * decryption costs the card only its own operation (no new initialisation, session, login or
 * search), where each call of {@link Card} opens and closes everything again. libqorv-jni makes
 * it and registers its natives when the app holds this class.
 *
 * <p>Use, as a security provider does:
 * <pre>
 *   CardSession session = CardSession.open(pin);        // char[]; the caller keeps and wipes it
 *   if (!session.isOpen()) { ... session.status(), session.result() ... }
 *   int key = session.keyIndex(label);                   // the keys and certificates read
 *   byte[] signature = session.sign(key, digestInfo, true, pin);
 *   byte[] plain = session.decrypt(key, block, true, pin);
 *   session.close();                                      // or let the idle time close it
 * </pre>
 *
 * <p>What the open reads, in its one session, is kept here as the card gave it: the private
 * keys' labels, {@code CKA_ID}, {@code CKA_KEY_TYPE}, usages ({@link CardKeys}'s bits), modulus
 * (RSA) or {@code CKA_EC_PARAMS} (EC), the certificates' labels, {@code CKA_ID}, DER and
 * {@code CKA_TRUSTED}, and the token's serial number and label. Keys and certificates without a
 * label are left out.
 *
 * <p>An EC key signs a digest that the caller computed ({@code CKM_ECDSA}; the result is r||s
 * as the card gives it, each the curve's size, not DER) and agrees on a secret with a peer's
 * public point ({@link #derive}). Its curve must be one the library names (P-256, P-384, P-521,
 * brainpool P-256r1, P-384r1, P-512r1); another is refused before the card sees it.
 *
 * <p>Each operation takes the caller's PIN as a {@code char[]}, which is only read, and never
 * kept: the library uses it for the login of a key that needs one for each use
 * ({@link CardKeys#ALWAYS_AUTHENTICATE}), and for a fresh open when the card went away. When
 * the card, the reader or the session is gone, the library drops the session and makes the
 * operation once more on a fresh open. Before it logs in, the fresh open must find the same
 * token serial number and the key's certificate (when the open found one) with the same DER,
 * so that the PIN goes to no other card; after the login, a key of the same label and modulus.
 * Otherwise {@link #CARD_CHANGED}, never a result of another key. A PIN that the card refuses, at a fresh open or at a key's own login, ends in
 * {@link #PIN_REFUSED}: the caller must not send that PIN again. A card still absent ends in
 * {@link #CARD_ABSENT} at once; the session stays usable, and the next operation tries a fresh
 * open again.
 *
 * <p>The session closes on {@link #close()} (a provider closes it when its KeyStore is loaded
 * again or its key destroyed), and after {@link #idleMillis()} without an operation (by default
 * {@link #DEFAULT_IDLE_MILLIS}; {@link #setIdleMillis(long)}), so that a card does not stay
 * logged in for long. A closed session refuses every operation with {@link #CLOSED}. Closing
 * logs out and finalises the module only where this session initialised it: another user of
 * the module keeps its own. While this session is open and logged in, the calls of
 * {@link Card} that log in are refused by the card (the user is already logged in), and those
 * that do not log in work; none of them logs this session out or finalises its module.
 *
 * <p>The calls are safe from any thread: the library takes the card lock for each, and this
 * object's own state is guarded by its monitor.
 */
public final class CardSession implements AutoCloseable {
  static {
    System.loadLibrary("qorv-jni");
  }

  /** The operation or the open succeeded. */
  public static final int DONE = 0;
  /** The card refused the open or the operation; {@link Failure#result()} says how. */
  public static final int REFUSED = 1;
  /** The card refused the PIN: the user's login at an open, or a key's own login. */
  public static final int PIN_REFUSED = 2;
  /** The card went away and none is there to open afresh. */
  public static final int CARD_ABSENT = 3;
  /** The card went away, and the one there now is another, or lacks the key. */
  public static final int CARD_CHANGED = 4;
  /** The session was closed. */
  public static final int CLOSED = 5;

  /** The idle time after which a session closes unless the app sets another: one minute. */
  public static final long DEFAULT_IDLE_MILLIS = 60_000L;

  private static Timer idleTimer;

  // Filled by the library (which makes the object without a constructor).
  private long result;
  private int status;
  private long handle;
  private byte[] serialNumber;
  private byte[] tokenLabel;
  private String[] keyLabels;
  private byte[][] keyIds;
  private long[] keyTypes;
  private int[] keyUsages;
  private byte[][] keyModuli;
  private byte[][] keyEcParams;
  private String[] certificateLabels;
  private byte[][] certificateIds;
  private byte[][] certificateValues;
  private boolean[] certificateTrusted;

  // This class's own state, guarded by this object's monitor; their zero values are the start.
  private boolean closed;
  private long idleMillis;  // 0: DEFAULT_IDLE_MILLIS
  private TimerTask idleClose;

  private CardSession() {}

  /** A refused operation: its status (one of the constants above) and the card's code. */
  public static final class Failure extends GeneralSecurityException {
    private static final long serialVersionUID = 1L;
    private final int status;
    private final long result;

    Failure(String message, int status, long result) {
      super(message + " (status " + status + ", result 0x" + Long.toHexString(result) + ")");
      this.status = status;
      this.result = result;
    }

    public int status() {
      return status;
    }

    /** The card's result code; 1 for an argument the library refused. */
    public long result() {
      return result;
    }

    /** Whether the card refused the PIN given: it must not be sent again. */
    public boolean pinRefused() {
      return status == PIN_REFUSED;
    }
  }

  /**
   * Opens a held session with the PIN, which is only read: the caller keeps its array and may
   * wipe it. The result is open ({@link #isOpen()}) or tells why not ({@link #status()},
   * {@link #result()}); a refused open holds nothing on the card.
   */
  public static CardSession open(char[] pin) {
    CardSession session = openNative(pin);
    if (session.isOpen()) {
      session.touch();
    }
    return session;
  }

  /** Whether the session is open: the open succeeded and it is not closed. */
  public synchronized boolean isOpen() {
    return status == DONE && handle != 0 && !closed;
  }

  /** The open's status: one of the constants above. */
  public int status() {
    return status;
  }

  /** The card's code of a refused open: 0 when it opened, 1 for a refused argument. */
  public long result() {
    return result;
  }

  /** The token's serial number, its 16 bytes as the token record has them (blank-padded). */
  public byte[] serialNumber() {
    return serialNumber.clone();
  }

  /** The token's label, its 32 bytes as the token record has them (blank-padded). */
  public byte[] tokenLabel() {
    return tokenLabel.clone();
  }

  /** The number of private keys, each named by its index in the arrays below. */
  public int keyCount() {
    return keyLabels.length;
  }

  /** The labels of the private keys, in the card's order; a label may come more than once. */
  public String[] keyLabels() {
    return keyLabels.clone();
  }

  /** The index of the first key labelled {@code label}, or -1. */
  public int keyIndex(String label) {
    for (int i = 0; i < keyLabels.length; i++) {
      if (keyLabels[i].equals(label)) {
        return i;
      }
    }
    return -1;
  }

  /** The key's CKA_ID (empty when it has none). */
  public byte[] keyId(int key) {
    return keyIds[key].clone();
  }

  /** The key's CKA_KEY_TYPE (CKK_RSA 0, CKK_EC 3), or -1 when the card gave none. */
  public long keyType(int key) {
    return keyTypes[key];
  }

  /** The key's usage bits, as {@link CardKeys} names them. */
  public int keyUsage(int key) {
    return keyUsages[key];
  }

  /** The key's modulus as the card stores it (empty for a key that is not RSA). */
  public byte[] keyModulus(int key) {
    return keyModuli[key].clone();
  }

  /** The key's CKA_EC_PARAMS (empty for a key that is not EC). */
  public byte[] keyEcParams(int key) {
    return keyEcParams[key].clone();
  }

  /** The labels of the certificates, in the card's order. */
  public String[] certificateLabels() {
    return certificateLabels.clone();
  }

  /** The certificate's CKA_ID (empty when it has none). */
  public byte[] certificateId(int certificate) {
    return certificateIds[certificate].clone();
  }

  /** The certificate's DER. */
  public byte[] certificateValue(int certificate) {
    return certificateValues[certificate].clone();
  }

  /** Whether the card marks the certificate trusted (CKA_TRUSTED); false when it says nothing. */
  public boolean certificateTrusted(int certificate) {
    return certificateTrusted[certificate];
  }

  /**
   * Signs one block with the key (CKM_RSA_PKCS with {@code padding}, else CKM_RSA_X_509): the
   * result is as long as the modulus. An EC key signs {@code data} as a digest with CKM_ECDSA
   * ({@code padding} unused; at most 64 bytes): the result is r||s, twice the curve's size.
   * {@code pin} (only read; null when the key needs no login of its own, at the price of no
   * fresh open) serves a key's own login and a fresh open.
   */
  public byte[] sign(int key, byte[] data, boolean padding, char[] pin) throws Failure {
    long[] outcome = new long[2];
    byte[] signature = signNative(handle(), key, data, padding, pin, outcome);
    return afterOperation(signature, outcome, "the card did not sign");
  }

  /** Decrypts one block with the key (CKM_RSA_PKCS with {@code padding}, else raw), as sign. */
  public byte[] decrypt(int key, byte[] data, boolean padding, char[] pin) throws Failure {
    long[] outcome = new long[2];
    byte[] plain = decryptNative(handle(), key, data, padding, pin, outcome);
    return afterOperation(plain, outcome, "the card did not decrypt");
  }

  /**
   * The EC key's agreement with a peer's public point (uncompressed: 0x04, x, y, each the
   * curve's size), CKM_ECDH1_DERIVE with CKD_NULL: the shared secret, the x coordinate of the
   * shared point, as long as the curve's size. The card's derived object is destroyed; the
   * caller owns the result and should wipe it. {@code pin} as for {@link #sign}.
   */
  public byte[] derive(int key, byte[] peerPoint, char[] pin) throws Failure {
    long[] outcome = new long[2];
    byte[] secret = deriveNative(handle(), key, peerPoint, pin, outcome);
    return afterOperation(secret, outcome, "the card did not agree on a secret");
  }

  /** Sets the idle time after which the session closes, from the next operation on. */
  public synchronized void setIdleMillis(long millis) {
    if (millis <= 0) {
      throw new IllegalArgumentException("the idle time must be positive: " + millis);
    }
    idleMillis = millis;
    if (isOpen()) {
      touch();
    }
  }

  public synchronized long idleMillis() {
    return idleMillis == 0 ? DEFAULT_IDLE_MILLIS : idleMillis;
  }

  /** Logs out, closes the session and lets go of the module; a second close does nothing. */
  @Override
  public synchronized void close() {
    if (closed) {
      return;
    }
    closed = true;
    if (idleClose != null) {
      idleClose.cancel();
      idleClose = null;
    }
    if (status == DONE && handle != 0) {
      closeNative(handle);
    }
  }

  private synchronized long handle() throws Failure {
    if (!isOpen()) {
      throw new Failure("the card session is closed", CLOSED, 1);
    }
    return handle;
  }

  private byte[] afterOperation(byte[] output, long[] outcome, String what) throws Failure {
    int done = (int) outcome[0];
    if (done == CLOSED) {
      synchronized (this) {
        closed = true;
      }
    } else {
      touch();
    }
    if (output == null) {
      throw new Failure(what, done, outcome[1]);
    }
    return output;
  }

  // Starts the idle time again.
  private synchronized void touch() {
    if (closed) {
      return;
    }
    if (idleClose != null) {
      idleClose.cancel();
    }
    idleClose = new TimerTask() {
      @Override
      public void run() {
        close();
      }
    };
    timer().schedule(idleClose, idleMillis());
  }

  private static synchronized Timer timer() {
    if (idleTimer == null) {
      idleTimer = new Timer("qorv-card-session-idle", true);
    }
    idleTimer.purge();
    return idleTimer;
  }

  private static native CardSession openNative(char[] pin);

  private static native byte[] signNative(long handle, int key, byte[] data, boolean padding,
      char[] pin, long[] outcome);

  private static native byte[] decryptNative(long handle, int key, byte[] data, boolean padding,
      char[] pin, long[] outcome);

  private static native byte[] deriveNative(long handle, int key, byte[] point, char[] pin,
      long[] outcome);

  private static native int closeNative(long handle);
}
