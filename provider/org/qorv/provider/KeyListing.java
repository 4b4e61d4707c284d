package org.qorv.provider;

import java.util.HashMap;
import java.util.HashSet;
import java.util.Map;
import java.util.Set;
import java.util.logging.Logger;
import org.qorv.card.Card;
import org.qorv.card.CardKeys;

/**
 * The private keys on the card by label, from one login (CardKeys.list): the one card call that
 * tells key entries, decryption-only keys and keys that need a login of their own included,
 * with no private-key operation. A library without that native gives no listing: the PIN is
 * then checked with verifyPIN, and every label whose certificate holds an RSA key counts as a
 * key entry whose key is known only by its use.
 */
final class KeyListing {
  private static final Logger LOG = Logger.getLogger(KeyListing.class.getName());
  private static boolean toldNoListing;

  /** The result code of the login, or of the listing after it; 0 when both went well. */
  final long result;
  /** False for a library without the listing: no label is known to have no key. */
  final boolean complete;
  private final Map<String, Integer> counts = new HashMap<>();
  private final Map<String, Integer> usages = new HashMap<>();
  // CKA_KEY_TYPE by label, as the held session's open read it: empty for a per-call listing.
  private final Map<String, Long> types = new HashMap<>();
  // CKA_EC_PARAMS by label, as the held session's open read it (empty for a key not EC).
  private final Map<String, byte[]> ecParams = new HashMap<>();
  // The bytes before the NUL of each key label that holds one: which key such a label names
  // cannot be told.
  private final Set<String> cutLabels = new HashSet<>();

  /** What the held session's open read with this listing, or null for a per-call listing. */
  HeldCard.Record held;

  private KeyListing(long result, boolean complete) {
    this.result = result;
    this.complete = complete;
  }

  /** The held session's refused open: its code, with no key known. */
  static KeyListing refusedOpen(long result) {
    return new KeyListing(result, true);
  }

  /** Lists the keys with {@code pin} (one login), or null when the PIN was dropped. */
  static KeyListing read(Card card, Pin pin) {
    HeldCard.closeAny();
    try {
      return pin.withChars(chars -> of(CardKeys.list(chars)));
    } catch (LinkageError e) {
      // no CardKeys in the app, or a library that does not register its native
      tellNoListing(e);
      String pinText = pin.forOneCall();
      return pinText == null ? null : new KeyListing(card.verifyPIN(pinText), false);
    }
  }

  private static synchronized void tellNoListing(LinkageError e) {
    if (!toldNoListing) {
      toldNoListing = true;
      LOG.warning("libqorv-jni lists no private keys (" + e + "): every label whose "
          + "certificate holds an RSA key counts as a key entry");
    }
  }

  private static KeyListing of(CardKeys keys) {
    return of(keys.result(), keys.labels(), keys.usages());
  }

  /** The keys the held session's open read, in the one session it logged in. */
  static KeyListing of(HeldCard.Record record) {
    KeyListing listing = of(0, record.keyLabels, record.keyUsages);
    listing.held = record;
    for (int i = 0; i < record.keyLabels.length; i++) {
      listing.types.putIfAbsent(record.keyLabels[i], record.keyTypes[i]);
      listing.ecParams.putIfAbsent(record.keyLabels[i], record.keyEcParams[i]);
    }
    return listing;
  }

  private static KeyListing of(long result, String[] labels, int[] usages) {
    KeyListing listing = new KeyListing(result, true);
    for (int i = 0; i < labels.length; i++) {
      String unusable = unusableLabel(labels[i], usages[i]);
      if (unusable != null) {
        LOG.warning(unusable + ": no key entry is made of it");
        if ((usages[i] & CardKeys.LABEL_HOLDS_NUL) != 0) {
          listing.cutLabels.add(labels[i]);
        }
        continue;
      }
      listing.counts.merge(labels[i], 1, Integer::sum);
      listing.usages.put(labels[i], usages[i]);
    }
    return listing;
  }

  // Why a listed key's label names no key a caller could use, or null.
  private static String unusableLabel(String label, int usage) {
    if ((usage & CardKeys.LABEL_UNREADABLE) != 0) {
      return "the card would not give the label of a private key";
    }
    if ((usage & CardKeys.LABEL_HOLDS_NUL) != 0) {
      return "the label of a private key holds a NUL byte after " + CardView.quoted(label);
    }
    if ((usage & CardKeys.LABEL_NOT_UTF8) != 0) {
      return "the label of a private key, " + CardView.quoted(label) + ", is not UTF-8";
    }
    return null;
  }

  /** Whether a key's label holds a NUL byte after {@code label}: a key it may name or not. */
  boolean cutAt(String label) {
    return cutLabels.contains(label);
  }

  /** Whether the result is the card's refusal of the PIN itself (wrong, locked, expired, ...). */
  boolean pinRefused() {
    // 1: the library refused an empty PIN
    return result == 1 || isPinRefusal(result);
  }

  /**
   * Whether a card's code is a refusal of the PIN: CKR_PIN_INCORRECT, CKR_PIN_INVALID,
   * CKR_PIN_LEN_RANGE, CKR_PIN_EXPIRED, CKR_PIN_LOCKED (0xA0 to 0xA4).
   */
  static boolean isPinRefusal(long code) {
    return code >= 0xA0 && code <= 0xA4;
  }

  /** Whether the card holds a private key labelled {@code label}, as far as it is known. */
  boolean hasKey(String label) {
    return !complete || counts.containsKey(label);
  }

  /** How many private keys carry the label: more than one is an ambiguity no call resolves. */
  int keysLabelled(String label) {
    Integer count = counts.get(label);
    return count == null ? (complete ? 0 : 1) : count;
  }

  /**
   * The card's CKA_KEY_TYPE of the key labelled {@code label} (CKK_RSA 0, CKK_EC 3), or -1 when
   * it is not known: a per-call listing, or a card that gave none.
   */
  long keyType(String label) {
    Long type = types.get(label);
    return type == null ? -1 : type;
  }

  /**
   * The card's CKA_EC_PARAMS of the key labelled {@code label}, empty for a key that is not EC,
   * or null when it is not known (a per-call listing).
   */
  byte[] ecParams(String label) {
    return ecParams.get(label);
  }

  /** The usage bits (CardKeys.SIGN, ...) of the key labelled {@code label}; unknown when not listed. */
  int usage(String label) {
    Integer usage = usages.get(label);
    return usage != null ? usage
        : CardKeys.SIGN_UNKNOWN | CardKeys.DECRYPT_UNKNOWN | CardKeys.ALWAYS_AUTHENTICATE_UNKNOWN;
  }
}
