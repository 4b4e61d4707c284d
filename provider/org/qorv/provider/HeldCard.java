package org.qorv.provider;

import java.math.BigInteger;
import java.security.GeneralSecurityException;
import java.util.logging.Logger;
import org.qorv.card.CardKeys;
import org.qorv.card.CardSession;

/**
 * The one held card session of the process (org.qorv.card.CardSession), which the provider's
 * loads and keys use when the app holds that class and the library registers its natives.
 * While it is open and logged in, the card refuses the logins of the per-call natives (the
 * user is already logged in), so the provider never mixes the two on the card: every per-call
 * path that logs in closes it first ({@link #closeAny()}), and a new open closes the
 * one before.
 *
 * <p>The session belongs to the {@link PinGroup} of the PIN it was opened with: a key of that
 * group uses it, a key of another group (or one whose session closed: idle time, a reload, a
 * destroyed key) opens one afresh with its own PIN, the refused-PIN memory asked first. Its
 * idle time is {@link CardSession#DEFAULT_IDLE_MILLIS} unless the system property
 * {@value #IDLE_PROPERTY} gives milliseconds; {@value #HELD_PROPERTY}{@code =false} keeps the
 * provider on the per-call natives.
 */
final class HeldCard {
  /** Set to "false", the provider uses Card's per-call natives even where CardSession exists. */
  static final String HELD_PROPERTY = "org.qorv.provider.heldSession";
  /** The idle time in milliseconds after which the held session closes. */
  static final String IDLE_PROPERTY = "org.qorv.provider.heldSessionIdleMillis";

  private static final Logger LOG = Logger.getLogger(HeldCard.class.getName());
  private static final long CKK_EC = 3;
  private static boolean unavailable;
  private static CardSession current;
  private static PinGroup currentGroup;

  private HeldCard() {}

  /** Whether the held session may be used: not turned off, and not found missing before. */
  static synchronized boolean available() {
    return !unavailable && !"false".equalsIgnoreCase(System.getProperty(HELD_PROPERTY));
  }

  /**
   * What an open read in its one session: the keys' labels, usages, types (CKA_KEY_TYPE, -1
   * when the card gave none), EC keys' CKA_EC_PARAMS (empty for others), the certificates and
   * whether the card marks each trusted.
   */
  static final class Record {
    final String[] keyLabels;
    final int[] keyUsages;
    final long[] keyTypes;
    final byte[][] keyEcParams;
    final String[] certificateLabels;
    final byte[][] certificates;
    final boolean[] certificatesTrusted;

    private Record(CardSession session) {
      keyLabels = session.keyLabels();
      keyUsages = new int[keyLabels.length];
      keyTypes = new long[keyLabels.length];
      keyEcParams = new byte[keyLabels.length][];
      for (int i = 0; i < keyUsages.length; i++) {
        keyUsages[i] = session.keyUsage(i) | labelFlags(keyLabels[i]);
        keyTypes[i] = session.keyType(i);
        keyEcParams[i] = session.keyEcParams(i);
        int nul = keyLabels[i].indexOf('\0');
        if (nul >= 0) {
          keyLabels[i] = keyLabels[i].substring(0, nul);
        }
      }
      certificateLabels = session.certificateLabels();
      certificates = new byte[certificateLabels.length][];
      certificatesTrusted = new boolean[certificateLabels.length];
      for (int i = 0; i < certificates.length; i++) {
        certificates[i] = session.certificateValue(i);
        certificatesTrusted[i] = session.certificateTrusted(i);
      }
    }

    /** Whether the card marks the certificate under the label (its first one) trusted. */
    boolean trusted(String label) {
      for (int i = 0; i < certificateLabels.length; i++) {
        if (certificateLabels[i].equals(label)) {
          return certificatesTrusted[i];
        }
      }
      return false;
    }
  }

  // The listing's flags of a label as the per-call listing tells them: a NUL byte in it (the
  // label given is what precedes it), or bytes that are not UTF-8 (decoded with U+FFFD).
  private static int labelFlags(String label) {
    if (label.indexOf('\0') >= 0) {
      return CardKeys.LABEL_HOLDS_NUL;
    }
    return label.indexOf('\uFFFD') >= 0 ? CardKeys.LABEL_NOT_UTF8 : 0;
  }

  /** What an open or an operation gives: its output (a record or a block), or why not. */
  static final class Outcome<T> {
    final T value;
    final int status;
    final long result;

    Outcome(T value, int status, long result) {
      this.value = value;
      this.status = status;
      this.result = result;
    }
  }

  /** The held session's statuses, as the provider tells them apart. */
  static final int DONE = 0;
  static final int PIN_REFUSED = 2;
  static final int CARD_ABSENT = 3;
  static final int CARD_CHANGED = 4;
  /** The card holds no key of the label and of the certificate's modulus or curve. */
  static final int NO_SUCH_KEY = -1;

  /**
   * Opens the held session with {@code pin} for {@code group}, closing the one before; null
   * when this app or library has no held session (the caller takes the per-call path). The
   * caller has asked the refused-PIN memory.
   */
  static synchronized Outcome<Record> open(PinGroup group, char[] pin) {
    CardSession session = openSession(group, pin);
    if (session == null) {
      return unavailable ? null : new Outcome<Record>(null, lastStatus, lastResult);
    }
    return new Outcome<>(new Record(session), DONE, 0);
  }

  private static int lastStatus;
  private static long lastResult;

  private static CardSession openSession(PinGroup group, char[] pin) {
    closeCurrent();
    CardSession session;
    try {
      session = CardSession.open(pin);
    } catch (LinkageError e) {
      unavailable = true;
      LOG.warning("libqorv-jni holds no card session (" + e + "): the provider uses the "
          + "per-call natives");
      return null;
    }
    if (!session.isOpen()) {
      lastStatus = session.status();
      lastResult = session.result();
      return null;
    }
    String idle = System.getProperty(IDLE_PROPERTY);
    if (idle != null) {
      try {
        session.setIdleMillis(Long.parseLong(idle.trim()));
      } catch (IllegalArgumentException e) {
        LOG.warning("the held session's idle time " + IDLE_PROPERTY + " is not a positive "
            + "number of milliseconds; the default is kept");
      }
    }
    current = session;
    currentGroup = group;
    return session;
  }

  /**
   * One signature (or decryption) with the key labelled {@code alias} of {@code modulus} on the
   * held session of {@code group} (see {@link #operateOn}). Null when this app or library has
   * no held session.
   */
  static Outcome<byte[]> operate(PinGroup group, char[] pin, String alias, BigInteger modulus,
      boolean decrypt, boolean padding, byte[] data) {
    return operateOn(group, pin, alias, (session, index) -> sameModulus(session, index, modulus),
        (session, index) -> decrypt ? session.decrypt(index, data, padding, pin)
            : session.sign(index, data, padding, pin));
  }

  /**
   * The r||s ECDSA signature of {@code digest} by the EC key labelled {@code alias} on
   * {@code curve}, on the held session of {@code group}, as {@link #operateOn}.
   */
  static Outcome<byte[]> signEc(PinGroup group, char[] pin, String alias, EcCurve curve,
      byte[] digest) {
    return operateOn(group, pin, alias, (session, index) -> onCurve(session, index, curve),
        (session, index) -> session.sign(index, digest, false, pin));
  }

  /**
   * The shared secret of the EC key labelled {@code alias} on {@code curve} and a peer's
   * uncompressed point, on the held session of {@code group}, as {@link #operateOn}.
   */
  static Outcome<byte[]> deriveEc(PinGroup group, char[] pin, String alias, EcCurve curve,
      byte[] peerPoint) {
    return operateOn(group, pin, alias, (session, index) -> onCurve(session, index, curve),
        (session, index) -> session.derive(index, peerPoint, pin));
  }

  /** Whether the session's key at an index is the one the caller's certificate holds. */
  private interface KeyMatch {
    boolean matches(CardSession session, int index);
  }

  /** One card operation with the session's key at an index. */
  private interface Operation {
    byte[] run(CardSession session, int index) throws GeneralSecurityException;
  }

  // One operation with the key labelled `alias` that `match` takes, on the held session of
  // `group`, opened with `pin` when none is (its KeyStore's was closed, or another PIN's is
  // open), and once more when it closed meanwhile (its idle time). The session makes a fresh
  // open with `pin` itself when the card went away; the caller has asked the refused-PIN
  // memory. Null when this app or library has no held session.
  private static Outcome<byte[]> operateOn(PinGroup group, char[] pin, String alias,
      KeyMatch match, Operation operation) {
    for (int round = 0; round < 2; round++) {
      CardSession session;
      synchronized (HeldCard.class) {
        session = sessionOf(group);
        if (session == null) {
          session = openSession(group, pin);
          if (session == null) {
            return unavailable ? null : new Outcome<byte[]>(null, lastStatus, lastResult);
          }
        }
      }
      int index = session.keyIndex(alias);
      if (index < 0 || !match.matches(session, index)) {
        return new Outcome<>(null, NO_SUCH_KEY, 0);
      }
      try {
        return new Outcome<>(operation.run(session, index), DONE, 0);
      } catch (GeneralSecurityException e) {
        // Only CardSession.Failure is thrown; it is named here alone, so that this class
        // loads in an app whose host classes lack CardSession.
        CardSession.Failure failure = (CardSession.Failure) e;
        if (failure.status() != CardSession.CLOSED) {
          if (failure.status() == CARD_CHANGED) {
            close(group);
          }
          return new Outcome<>(null, failure.status(), failure.result());
        }
      }
    }
    return new Outcome<>(null, CardSession.CLOSED, 0);
  }

  // The open session of the group, or null.
  private static CardSession sessionOf(PinGroup group) {
    if (current != null && currentGroup == group && current.isOpen()) {
      return current;
    }
    return null;
  }

  /** Closes the session when it is {@code group}'s (its KeyStore reloaded, a key destroyed). */
  static synchronized void close(PinGroup group) {
    if (group != null && currentGroup == group) {
      closeCurrent();
    }
  }

  /**
   * Closes the session, whoever opened it: on the app's request, and before a per-call native
   * logs in, which the card would refuse while it is open.
   */
  static synchronized void closeAny() {
    closeCurrent();
  }

  private static void closeCurrent() {
    if (current != null) {
      current.close();
    }
    current = null;
    currentGroup = null;
  }

  // A session opened afresh may be on another card: the key must be the certificate's.
  private static boolean sameModulus(CardSession session, int index, BigInteger modulus) {
    return new BigInteger(1, session.keyModulus(index)).equals(modulus);
  }

  // An EC key on the curve of its certificate: a session opened afresh may be on another card.
  private static boolean onCurve(CardSession session, int index, EcCurve curve) {
    if (session.keyType(index) != CKK_EC) {
      return false;
    }
    try {
      return EcCurve.ofEcParams(session.keyEcParams(index)) == curve;
    } catch (java.security.InvalidKeyException e) {
      return false;
    }
  }
}
