package org.qorv.provider;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.SecureRandom;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HashSet;
import java.util.Map;
import java.util.Set;
import javax.crypto.Mac;
import javax.crypto.spec.SecretKeySpec;
import org.qorv.card.Card;
import org.qorv.card.pin.CardInfo;

/**
 * The PINs the cards of this process refused, so that no path sends one of them again: a card
 * counts every wrong login, and a few lock it. It is kept per card (the token's serial number
 * and label, from getCardInfo) and per kind of login ({@link #USER}, or {@link #keyLogin} of
 * one key's label), and holds no PIN: only an HMAC-SHA-256 of each refused one, under a random
 * key made for the process. A login of a kind that succeeds on a card clears that card's
 * refusals of that kind; a refusal of the user PIN also keeps the state of its tries that the
 * card's token flags then told (final try, locked).
 *
 * <p>Any path that sends a PIN asks first and reports the outcome, with one {@link Attempt}:
 *
 * <pre>{@code
 * RefusedPins.Attempt attempt = RefusedPins.attempt(card, RefusedPins.USER, pin);
 * if (attempt.refusal() != null) { fail with attempt.refusal(), no card call made }
 * long result = ... the login with pin ...;
 * if (the card refused the PIN) { String tries = attempt.refused(pin); ... }
 * else if (result == 0) { attempt.accepted(); }
 * }</pre>
 *
 * <p>The API is the whole of it, and any code that sends a PIN uses it: {@link #attempt}
 * before the login, then {@link Attempt#refused} or {@link Attempt#accepted} after it, and
 * {@link #lastState} for a prompt. The kind is {@link #USER} or {@link #keyLogin}; the card
 * is the {@code Card} the login goes to. A session that is held open and logs in again at a
 * fresh open asks the same way.
 *
 * <p>While nothing is kept, asking costs nothing. Once a refusal is kept, asking reads the
 * card's identity and flags with one getCardInfo (no PIN, no login) when the PIN given is one
 * refused on some card for that kind, or a card was left locked; a success while refusals of
 * its kind are kept reads it once to clear them. A locked card gets no login at all. The
 * KeyStore's loads, getKey and getEntry, its keys' operations and the key managers that call
 * them ask here.
 */
final class RefusedPins {
  /** The user's login (CKU_USER). */
  static final String USER = "user";

  private static final SecureRandom RANDOM = new SecureRandom();
  private static final byte[] HASH_KEY = newHashKey();
  // By card, then by kind of login: the hashes of the PINs refused.
  private static final Map<String, Map<String, Set<ByteBuffer>>> REFUSED = new HashMap<>();
  // By card: the state of the tries the flags told at its last refusal, when they told one.
  private static final Map<String, Long> LAST_FLAGS = new HashMap<>();

  private RefusedPins() {}

  /** The own login (CKU_CONTEXT_SPECIFIC) of the key labelled {@code label}. */
  static String keyLogin(String label) {
    return "key\0" + label;
  }

  private static byte[] newHashKey() {
    byte[] key = new byte[32];
    RANDOM.nextBytes(key);
    return key;
  }

  /** One login about to be made: what was known before it, and what it then teaches. */
  static final class Attempt {
    private final Card card;
    private final String kind;
    private String cardId;
    private String refusal;
    private boolean finalRefusal;

    private Attempt(Card card, String kind) {
      this.card = card;
      this.kind = kind;
    }

    /** Why the PIN must not be sent, or null to send it. */
    String refusal() {
      return refusal;
    }

    /**
     * Whether the refusal, or the one just recorded, leaves the card at its final try or locked:
     * a caller that would ask for another PIN must not do so on its own.
     */
    boolean isFinal() {
      return finalRefusal;
    }

    /**
     * The card refused {@code pin}: it is kept, with the flags of one getCardInfo (no PIN).
     * Returns the state of the user PIN's tries they tell, or null when they tell none or the
     * refused login was a key's own.
     */
    String refused(char[] pin) {
      Identity identity = Identity.read(card);
      record(identity.cardId, kind, pin, identity.flags);
      if (!USER.equals(kind)) {
        return null;
      }
      finalRefusal = PinTries.isFinal(identity.flags);
      return PinTries.state(identity.flags);
    }

    /**
     * The card accepted the PIN for this kind of login: the card's refusals of it are cleared.
     * That reads the card's identity (one getCardInfo) only when some are kept and the attempt
     * did not read it.
     */
    void accepted() {
      if (cardId == null && keepsAny(kind)) {
        cardId = Identity.read(card).cardId;
      }
      if (cardId != null) {
        clear(cardId, kind);
      }
    }
  }

  /**
   * Whether {@code pin} may be sent for {@code kind} on {@code card}: the attempt's refusal is
   * null when it may. Reads the card's identity only when a kept refusal could decide.
   */
  static Attempt attempt(Card card, String kind, char[] pin) {
    Attempt attempt = new Attempt(card, kind);
    // The library refuses an empty PIN itself: it reaches no card.
    if (pin.length == 0 || !mayDecide(kind, pin)) {
      return attempt;
    }
    Identity identity = Identity.read(card);
    attempt.cardId = identity.cardId;
    String tries = PinTries.state(identity.flags);
    attempt.finalRefusal = PinTries.isFinal(identity.flags);
    if ((identity.flags & PinTries.CKF_USER_PIN_LOCKED) != 0 && USER.equals(kind)) {
      attempt.refusal = "the card is locked, so no PIN is sent; " + tries;
    } else if (isRefused(identity.cardId, kind, pin)) {
      attempt.refusal = "the card refused this PIN before, so it is not sent again"
          + (USER.equals(kind) ? "" : " as this key's own PIN: the key needs a PIN of its own")
          + (tries == null ? "" : "; " + tries);
    }
    return attempt;
  }

  /** The state the card's flags told at its last refusal, for a prompt; null when none. */
  static String lastState(Card card) {
    synchronized (REFUSED) {
      if (LAST_FLAGS.isEmpty()) {
        return null;
      }
    }
    Identity identity = Identity.read(card);
    return PinTries.state(identity.flags);
  }

  // Whether anything kept could stop this PIN: a refusal of it for this kind on some card, or
  // a user PIN refused on a card whose flags then told it locked.
  private static boolean mayDecide(String kind, char[] pin) {
    synchronized (REFUSED) {
      if (REFUSED.isEmpty()) {
        return false;
      }
      if (USER.equals(kind) && LAST_FLAGS.values().stream()
          .anyMatch(flags -> (flags & PinTries.CKF_USER_PIN_LOCKED) != 0)) {
        return true;
      }
      ByteBuffer hash = hash(pin);
      for (Map<String, Set<ByteBuffer>> kinds : REFUSED.values()) {
        Set<ByteBuffer> hashes = kinds.get(kind);
        if (hashes != null && hashes.contains(hash)) {
          return true;
        }
      }
      return false;
    }
  }

  private static boolean keepsAny(String kind) {
    synchronized (REFUSED) {
      for (Map<String, Set<ByteBuffer>> kinds : REFUSED.values()) {
        if (kinds.containsKey(kind)) {
          return true;
        }
      }
      return USER.equals(kind) && !LAST_FLAGS.isEmpty();
    }
  }

  private static boolean isRefused(String cardId, String kind, char[] pin) {
    synchronized (REFUSED) {
      Map<String, Set<ByteBuffer>> kinds = REFUSED.get(cardId);
      Set<ByteBuffer> hashes = kinds == null ? null : kinds.get(kind);
      return hashes != null && hashes.contains(hash(pin));
    }
  }

  private static void record(String cardId, String kind, char[] pin, long flags) {
    synchronized (REFUSED) {
      REFUSED.computeIfAbsent(cardId, id -> new HashMap<>())
          .computeIfAbsent(kind, k -> new HashSet<>()).add(hash(pin));
      if (!USER.equals(kind)) {
        return;  // the flags tell of the user PIN only
      }
      if (PinTries.isFinal(flags)) {
        LAST_FLAGS.put(cardId, flags);
      } else {
        LAST_FLAGS.remove(cardId);
      }
    }
  }

  private static void clear(String cardId, String kind) {
    synchronized (REFUSED) {
      Map<String, Set<ByteBuffer>> kinds = REFUSED.get(cardId);
      if (kinds != null) {
        kinds.remove(kind);
        if (kinds.isEmpty()) {
          REFUSED.remove(cardId);
        }
      }
      if (USER.equals(kind)) {
        LAST_FLAGS.remove(cardId);
      }
    }
  }

  // Forgets every refusal: for a process that knows its cards were all replaced.
  static void forgetAll() {
    synchronized (REFUSED) {
      REFUSED.clear();
      LAST_FLAGS.clear();
    }
  }

  // The HMAC of the PIN's UTF-8 bytes, which are wiped after.
  private static ByteBuffer hash(char[] pin) {
    ByteBuffer encoded = StandardCharsets.UTF_8.encode(CharBuffer.wrap(pin));
    byte[] bytes = new byte[encoded.remaining()];
    encoded.get(bytes);
    wipe(encoded);
    try {
      Mac mac = Mac.getInstance("HmacSHA256");
      mac.init(new SecretKeySpec(HASH_KEY, "HmacSHA256"));
      return ByteBuffer.wrap(mac.doFinal(bytes));
    } catch (GeneralSecurityException e) {
      throw new IllegalStateException("no HmacSHA256 on this platform", e);
    } finally {
      Arrays.fill(bytes, (byte) 0);
    }
  }

  private static void wipe(ByteBuffer buffer) {
    if (buffer.hasArray()) {
      Arrays.fill(buffer.array(), (byte) 0);
    }
  }

  /** What one getCardInfo tells: which card it is (serial number and label) and its flags. */
  private static final class Identity {
    final String cardId;
    final long flags;

    private Identity(String cardId, long flags) {
      this.cardId = cardId;
      this.flags = flags;
    }

    // An app's CardInfo that lacks a field the library fills gives no record: no card is told
    // from another then, and no flags are known.
    static Identity read(Card card) {
      try {
        Object info = card.getCardInfo();
        if (info instanceof CardInfo) {
          CardInfo record = (CardInfo) info;
          return new Identity(text(record.serialNumber) + "\0" + text(record.label),
              record.flags);
        }
      } catch (LinkageError e) {
        // the library or the app's host classes lack getCardInfo or the record's fields
      }
      return new Identity("", 0);
    }

    private static String text(char[] field) {
      return field == null ? "" : new String(field);
    }
  }
}
