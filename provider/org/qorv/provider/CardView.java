package org.qorv.provider;

import java.io.ByteArrayInputStream;
import java.security.InvalidKeyException;
import java.security.PublicKey;
import java.security.UnrecoverableEntryException;
import java.security.UnrecoverableKeyException;
import java.security.cert.CertificateException;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.interfaces.ECPublicKey;
import java.security.interfaces.RSAPublicKey;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.HashSet;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.logging.Logger;
import org.qorv.card.Card;
import org.qorv.card.CardKeys;

/**
 * What one load read from the card, and what it learns later: the certificate labels, each
 * certificate as first asked for, the private keys from one listing, the chains, and the PIN
 * the card accepted. The KeyStores that one KeyStore.Builder loads share one view (see
 * CardKeyStore). Every method holds the view's lock.
 *
 * <p>A certificate that cannot be parsed, or not read again under the label the card gave
 * (a label that is not UTF-8), is left out of the aliases with one log line; a read that fails
 * otherwise may be a passing fault, so it is not kept and the next question reads it again.
 */
final class CardView {
  private static final Logger LOG = Logger.getLogger(CardView.class.getName());
  // The largest RSA key the library's one block of 512 bytes holds.
  private static final int MAX_KEY_BITS = 4096;
  private static final long CKK_RSA = 0;
  private static final long CKK_EC = 3;
  private static final String NOT_UTF8 = "cannot be read under its label, which is not UTF-8";

  private final Card card;
  private final Set<String> labels;
  private final Map<String, X509Certificate> certificates = new HashMap<>();
  // The certificates' DER that the held session's open read, by label: empty on the per-call
  // path, which reads each from the card when first asked for.
  private final Map<String, byte[]> held = new HashMap<>();
  private final Set<String> leftOut = new HashSet<>();
  private final Set<String> told = new HashSet<>();
  private final Set<String> toldKeys = new HashSet<>();
  private final Map<String, List<X509Certificate>> chains = new HashMap<>();
  private final CertificateChains chainBuilder = new CertificateChains();
  private KeyListing keys;
  private PinGroup group;
  private Pin pin;

  private CardView(Card card, String[] labels) {
    this.card = card;
    this.labels = Collections.unmodifiableSet(new LinkedHashSet<>(Arrays.asList(labels)));
  }

  /** The card read afresh; with a PIN, checked and the keys listed by one login. */
  static CardView load(Card card, char[] password) throws java.io.IOException {
    PinGroup group = null;
    Pin pin = null;
    KeyListing keys = null;
    if (password != null) {
      group = new PinGroup();
      pin = group.copy(password);
      try {
        keys = checkedListing(card, group, pin, password);
      } catch (Refusal refusal) {
        group.drop();
        throw refusal.forLoad();
      }
    }
    CardView view = keys != null && keys.held != null
        ? fromSession(card, keys.held) : new CardView(card, card.getAliases());
    view.group = group;
    view.pin = pin;
    view.keys = keys;
    return view;
  }

  // The labels and certificates the held session's open read: no card call for them. Each
  // certificate is parsed when first asked for, as a per-call read would be.
  private static CardView fromSession(Card card, HeldCard.Record record) {
    CardView view = new CardView(card, record.certificateLabels);
    for (int i = 0; i < record.certificateLabels.length; i++) {
      view.held.putIfAbsent(record.certificateLabels[i], record.certificates[i]);
    }
    return view;
  }

  /** Why a PIN could not be checked: the card refused it (now or before), or the listing failed. */
  static final class Refusal extends Exception {
    private static final long serialVersionUID = 1L;
    private final boolean ofThePin;
    private final boolean last;

    Refusal(String message, boolean ofThePin, boolean last) {
      super(message);
      this.ofThePin = ofThePin;
      this.last = last;
    }

    /**
     * As a load reports it: a refused PIN is an IOException caused by an
     * UnrecoverableKeyException, which a KeyStore.Builder answers by asking for the PIN again;
     * at the card's final try or when it is locked, the cause is its superclass
     * UnrecoverableEntryException, which no builder takes for a reason to ask again.
     */
    java.io.IOException forLoad() {
      String why = getMessage();
      if (!ofThePin) {
        return new java.io.IOException(why);
      }
      return new java.io.IOException(why, last ? new UnrecoverableEntryException(why)
          : new UnrecoverableKeyException(why));
    }

    UnrecoverableKeyException forGetKey() {
      UnrecoverableKeyException e = new UnrecoverableKeyException(getMessage());
      e.initCause(this);
      return e;
    }
  }

  /**
   * Checks {@code password} (whose copy {@code candidate} is) with one listing, unless the card
   * refused it before: then no login is made. A refusal of the PIN is kept (RefusedPins), with
   * the state of its tries that the card's flags tell, and named in the message.
   */
  static KeyListing checkedListing(Card card, PinGroup group, Pin candidate, char[] password)
      throws Refusal {
    RefusedPins.Attempt attempt = RefusedPins.attempt(card, RefusedPins.USER, password);
    if (attempt.refusal() != null) {
      throw new Refusal(attempt.refusal(), true, attempt.isFinal());
    }
    KeyListing keys = heldListing(group, password);
    if (keys == null) {
      keys = KeyListing.read(card, candidate);
    }
    if (keys.result == 0) {
      attempt.accepted();
      return keys;
    }
    String result = "(result 0x" + Long.toHexString(keys.result);
    if (!keys.pinRefused()) {
      throw new Refusal("the card could not list its private keys " + result
          + "; the reason is in the platform log)", false, false);
    }
    // The library's own refusal of an empty PIN (1) reached no card.
    String tries = keys.result == 1 ? null : attempt.refused(password);
    throw new Refusal("the card refused the PIN " + result + ")"
        + (tries == null ? "" : "; " + tries), true, attempt.isFinal());
  }

  // The listing of a held session opened with the PIN for the group, or null where the app or
  // the library holds no session.
  private static KeyListing heldListing(PinGroup group, char[] password) {
    if (!HeldCard.available()) {
      return null;
    }
    HeldCard.Outcome<HeldCard.Record> opened = HeldCard.open(group, password);
    if (opened == null) {
      return null;
    }
    if (opened.value == null) {
      return KeyListing.refusedOpen(opened.result == 0 ? 1 : opened.result);
    }
    return KeyListing.of(opened.value);
  }

  Card card() {
    return card;
  }

  /**
   * The labels whose certificate reads, reads every certificate not read yet: the key entries
   * first, those that need no login of their own before those that do, then the others, each
   * in the card's order. Key managers take the first key that fits, so they take one that may
   * sign, with the user PIN alone where the card holds one.
   */
  synchronized List<String> aliases() {
    List<String> first = new ArrayList<>();
    List<String> ownLogin = new ArrayList<>();
    List<String> others = new ArrayList<>();
    for (String label : labels) {
      if (certificate(label) == null) {
        continue;
      }
      if (!isKeyEntry(label)) {
        others.add(label);
      } else if ((keys.usage(label) & CardKeys.ALWAYS_AUTHENTICATE) != 0) {
        ownLogin.add(label);
      } else {
        first.add(label);
      }
    }
    first.addAll(ownLogin);
    first.addAll(others);
    return first;
  }

  synchronized boolean contains(String alias) {
    return certificate(alias) != null;
  }

  /** The certificate of a label, or null when there is none, it is left out, or the read failed. */
  synchronized X509Certificate certificate(String alias) {
    if (alias == null || !labels.contains(alias) || leftOut.contains(alias)) {
      return null;
    }
    X509Certificate known = certificates.get(alias);
    if (known != null) {
      return known;
    }
    byte[] der = read(alias);
    if (der.length == 0) {
      String why = unreadable(alias);
      leaveOut(alias, why != null, why != null ? why
          : "could not be read (the reason is in the platform log); it is asked for again later");
      return null;
    }
    return parse(alias, der);
  }

  // Why no read of the label's certificate can ever succeed, or null when a later one may.
  private String unreadable(String alias) {
    // U+FFFD: the card's label was not UTF-8, so no read under the decoded one can succeed.
    if (alias.indexOf('\uFFFD') >= 0) {
      return NOT_UTF8;
    }
    if (held.isEmpty()) {
      return null;
    }
    return alias.indexOf('\0') >= 0 ? "cannot be read under its label, which holds a NUL byte"
        : "is empty on the card";
  }

  // The certificate's DER as the held session's open read it, or as the card gives it now. A
  // label that holds a NUL byte or is not UTF-8 names nothing a per-call read could find, and
  // is not taken from the open's record either, so both paths show the card alike.
  private byte[] read(String alias) {
    if (held.isEmpty()) {
      return card.getCertChain(alias);
    }
    byte[] der = held.get(alias);
    return der == null || alias.indexOf('\0') >= 0 || alias.indexOf('\uFFFD') >= 0
        ? new byte[0] : der;
  }

  private X509Certificate parse(String alias, byte[] der) {
    try {
      X509Certificate cert = (X509Certificate) CertificateFactory.getInstance("X.509")
          .generateCertificate(new ByteArrayInputStream(der));
      certificates.put(alias, cert);
      return cert;
    } catch (CertificateException | ClassCastException e) {
      leaveOut(alias, true, "is not an X.509 certificate (" + e.getMessage() + ")");
      return null;
    }
  }

  // One log line per label and load.
  private void leaveOut(String alias, boolean forGood, String why) {
    if (forGood) {
      leftOut.add(alias);
    }
    if (told.add(alias)) {
      LOG.warning("the certificate labelled " + quoted(alias) + " " + why
          + ": the label is left out of the card KeyStore's aliases");
    }
  }

  /**
   * The label as Java would write it, with control characters escaped (C0, DEL, C1 with NEL,
   * and the line and paragraph separators, which end a line for some readers): one line of log.
   */
  static String quoted(String label) {
    StringBuilder text = new StringBuilder("\"");
    for (char c : label.toCharArray()) {
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '\u2028' || c == '\u2029' || c == '"'
          || c == '\\') {
        text.append(String.format("\\u%04x", (int) c));
      } else {
        text.append(c);
      }
    }
    return text.append('"').toString();
  }

  synchronized RSAPublicKey rsaKey(String alias) {
    X509Certificate cert = certificate(alias);
    return cert != null && cert.getPublicKey() instanceof RSAPublicKey
        ? (RSAPublicKey) cert.getPublicKey() : null;
  }

  /**
   * The certificate's public key when it is one of a type the provider serves: an RSA key, or
   * an EC key on a curve it can name; else null.
   */
  synchronized PublicKey publicKey(String alias) {
    RSAPublicKey rsa = rsaKey(alias);
    if (rsa != null) {
      return rsa;
    }
    return ecCurve(alias) == null ? null : certificate(alias).getPublicKey();
  }

  /** The curve of the certificate's EC key, or null: no EC key, or a curve not served. */
  synchronized EcCurve ecCurve(String alias) {
    X509Certificate cert = certificate(alias);
    if (cert == null || !isEc(cert.getPublicKey())) {
      return null;
    }
    try {
      return EcCurve.of(cert.getPublicKey());
    } catch (InvalidKeyException e) {
      return null;
    }
  }

  // An EC public key, also one the platform gives as no EC class (a curve it does not know).
  private static boolean isEc(PublicKey key) {
    return key instanceof ECPublicKey || "EC".equals(key.getAlgorithm());
  }

  /**
   * A key entry, which key managers may choose: the listing (of the load's PIN, or of a
   * getKey's) has one private key under the label that the provider can use and the card lets
   * sign (or does not say), and the certificate holds its RSA or EC key. Without a PIN no label
   * is known to be one.
   */
  synchronized boolean isKeyEntry(String alias) {
    return holdsKey(alias) && publicKey(alias) != null && unusableKey(alias) == null
        && (keys.usage(alias) & (CardKeys.SIGN | CardKeys.SIGN_UNKNOWN)) != 0;
  }

  /**
   * A certificate entry, which trust managers take for a trust anchor: a certificate with no
   * private key under its label that the card marks trusted (CKA_TRUSTED, which only the held
   * session's open reads, in the login that lists the keys). A card anyone can insert must add
   * no anchor of its own accord, so without that open (no PIN given yet, or no held session in
   * this app or library) no label is one. The others serve only to build chains, reached by
   * getCertificate and in the key entries' chains.
   */
  synchronized boolean isCertificateEntry(String alias) {
    return contains(alias) && !holdsKey(alias) && keys != null && keys.held != null
        && keys.held.trusted(alias);
  }

  /** Why a label with a certificate is no entry that getEntry could give. */
  synchronized String whyNoEntry(String alias) {
    String unusable = unusableKey(alias);
    if (unusable != null) {
      return unusable;
    }
    if (holdsKey(alias)) {
      return "the card's private key under " + quoted(alias) + " is no key entry";
    }
    String chains = "; getCertificate gives it, to build chains";
    if (keys == null) {
      return "the card KeyStore was loaded without a PIN, so the card's marks of trust are not "
          + "read and the certificate labelled " + quoted(alias) + " is no trusted certificate "
          + "entry; load it with the PIN, or give the PIN to getEntry for a key" + chains;
    }
    if (keys.held == null) {
      return "without the held card session the card's marks of trust (CKA_TRUSTED) cannot be "
          + "read, so the certificate labelled " + quoted(alias) + " is no trusted certificate "
          + "entry" + chains;
    }
    return "the card does not mark the certificate labelled " + quoted(alias) + " trusted, so it "
        + "is no trusted certificate entry" + chains;
  }

  /**
   * Whether the listing tells of a private key under the label (a label that a key's label
   * holding a NUL byte may name too). Without CardKeys, every label whose certificate holds an
   * RSA key may have one, known only by its use.
   */
  synchronized boolean holdsKey(String alias) {
    if (keys == null) {
      return false;
    }
    if (!keys.complete) {
      return rsaKey(alias) != null;
    }
    return keys.hasKey(alias) || keys.cutAt(alias);
  }

  /**
   * Why the private key under the label cannot be used, with one warning per label and load;
   * null when it can, or when no listing tells of one.
   */
  synchronized String unusableKey(String alias) {
    X509Certificate cert = certificate(alias);
    if (cert == null || keys == null || !keys.complete) {
      return null;
    }
    String why = whyUnusable(alias, cert);
    if (why != null && toldKeys.add(alias)) {
      LOG.warning("the label " + quoted(alias) + " is neither a key entry nor a certificate "
          + "entry of the card KeyStore: " + why);
    }
    return why;
  }

  private String whyUnusable(String alias, X509Certificate cert) {
    if (keys.cutAt(alias)) {
      return "a private key's label holds a NUL byte after these bytes, so which key the label "
          + "names cannot be told";
    }
    if (!keys.hasKey(alias)) {
      return null;
    }
    int labelled = keys.keysLabelled(alias);
    if (labelled > 1) {
      return "the card holds " + labelled + " private keys labelled " + quoted(alias)
          + ": which one a card call would use cannot be told, so none is used";
    }
    long type = keys.keyType(alias);
    PublicKey certified = cert.getPublicKey();
    if (isEc(certified)) {
      return whyEcUnusable(alias, certified, type);
    }
    if (!(certified instanceof RSAPublicKey)) {
      return "its certificate holds a key of type " + certified.getAlgorithm() + cardKeyType(type)
          + ", and the card provider serves RSA and EC keys only";
    }
    if (type >= 0 && type != CKK_RSA) {
      return "its certificate holds an RSA key, but the card's private key under the label is of "
          + "type " + keyTypeName(type) + ": no RSA operation of the card could use it";
    }
    int bits = ((RSAPublicKey) certified).getModulus().bitLength();
    if (bits > MAX_KEY_BITS) {
      return "its key of " + bits + " bits is larger than the " + MAX_KEY_BITS
          + " bits that libqorv-jni handles";
    }
    int uses = CardKeys.SIGN | CardKeys.SIGN_UNKNOWN | CardKeys.DECRYPT | CardKeys.DECRYPT_UNKNOWN;
    if ((keys.usage(alias) & uses) == 0) {
      return "the card lets its key neither sign nor decrypt";
    }
    return null;
  }

  // Why an EC key under the label cannot be used (the held session signs and derives with it
  // when the card's key is EC on the certificate's curve, one the provider names), or null.
  private String whyEcUnusable(String alias, PublicKey certified, long type) {
    if (type >= 0 && type != CKK_EC) {
      return "its certificate holds an EC key, but the card's private key under the label is of "
          + "type " + keyTypeName(type) + ": no EC operation of the card could use it";
    }
    String ofType = "its certificate holds a key of type EC" + cardKeyType(type);
    if (keys.held == null) {
      return ofType + ", which the card provider uses on the held card session only, and this "
          + "app or libqorv-jni holds none";
    }
    EcCurve curve;
    try {
      curve = EcCurve.of(certified);
    } catch (InvalidKeyException e) {
      return ofType + " on a curve the card provider cannot use: " + e.getMessage();
    }
    byte[] params = keys.ecParams(alias);
    if (params == null || params.length == 0) {
      return null;  // the card gave no curve: its signatures are checked with the certificate's
    }
    try {
      EcCurve onCard = EcCurve.ofEcParams(params);
      return onCard == curve ? null : ofType + " on " + curve.standardName + ", but the card's "
          + "key under the label is on " + onCard.standardName;
    } catch (InvalidKeyException e) {
      return ofType + " on " + curve.standardName + ", but the card's key under the label is "
          + "not on a curve the card provider can use: " + e.getMessage();
    }
  }

  private static String cardKeyType(long type) {
    return type < 0 ? "" : " (the card's key: " + keyTypeName(type) + ")";
  }

  // A CKA_KEY_TYPE by its PKCS #11 name where it has one the provider may meet.
  private static String keyTypeName(long type) {
    if (type == CKK_RSA) {
      return "CKK_RSA";
    }
    return type == CKK_EC ? "CKK_EC" : "CKA_KEY_TYPE 0x" + Long.toHexString(type);
  }

  /** The listing, or null when no PIN has been given since the load. */
  synchronized KeyListing keys() {
    return keys;
  }

  /** The PIN the card accepted last, when it is still in use. */
  synchronized Pin pin() {
    return pin != null && !pin.isDropped() && !pin.isDestroyed() ? pin : null;
  }

  /** The group of the PIN the card accepted last, or null. */
  synchronized PinGroup group() {
    return group;
  }

  /** Whether the card refused the PIN this view was given, or an operation with it. */
  synchronized boolean pinDropped() {
    return group != null && group.isDropped();
  }

  /** Takes a PIN that the card has just accepted, with its listing, as this view's PIN. */
  synchronized void accepted(PinGroup newGroup, Pin newPin, KeyListing listing) {
    group = newGroup;
    pin = newPin;
    keys = listing;
  }

  /** The certificate, then its issuers among the card's other certificates. */
  synchronized List<X509Certificate> chain(String alias) {
    X509Certificate leaf = certificate(alias);
    if (leaf == null) {
      return null;
    }
    List<X509Certificate> chain = chains.get(alias);
    if (chain == null) {
      Set<X509Certificate> pool = new LinkedHashSet<>();
      for (String other : labels) {
        X509Certificate cert = certificate(other);
        if (cert != null) {
          pool.add(cert);
        }
      }
      chain = chainBuilder.build(leaf, pool);
      chains.put(alias, chain);
    }
    return chain;
  }
}
