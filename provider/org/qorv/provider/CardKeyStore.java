package org.qorv.provider;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.security.Key;
import java.security.KeyStore;
import java.security.KeyStoreException;
import java.security.KeyStoreSpi;
import java.security.PublicKey;
import java.security.UnrecoverableEntryException;
import java.security.UnrecoverableKeyException;
import java.security.cert.Certificate;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.util.Arrays;
import java.util.Collections;
import java.util.Date;
import java.util.Enumeration;
import java.util.List;
import java.util.Map;
import java.util.WeakHashMap;
import javax.security.auth.callback.Callback;
import javax.security.auth.callback.PasswordCallback;
import javax.security.auth.callback.UnsupportedCallbackException;
import org.qorv.card.Card;
import org.qorv.card.CardKeys;

/**
 * The card as a read-only KeyStore. Each certificate label is an entry: a key entry when the
 * card holds one private key under it that may sign and that the provider can use (and the
 * certificate holds its RSA or EC key), a certificate entry when it holds none and the card
 * marks the certificate trusted (read on the held session only), and neither otherwise (see
 * CardView): no key manager chooses a key it cannot use, and no trust manager takes a
 * certificate the card does not vouch for. Key entries come first in the aliases.
 *
 * <p>A load with the PIN makes two card calls: one login that checks the PIN and lists the
 * private keys with what each may do (no private-key operation), and the certificate labels.
 * Each certificate is read when first asked for; the aliases, the size and the chains read every
 * certificate. Nothing else touches the card until a key is used. A new load reads the card
 * afresh, except that the KeyStores one {@code KeyStore.Builder} loads share what its first load
 * read: that builder loads a new KeyStore for each question a key manager asks, two per
 * handshake.
 *
 * <p>When the card refuses the PIN, or the user's login of an operation of a key made with it,
 * the PIN is dropped from the KeyStore and from every key made with it: later uses fail at once,
 * with no card call, until {@code getKey} or {@code load} is given the PIN again. A PIN the card
 * refused is not sent again by any path ({@link RefusedPins}). The exception of a refused PIN
 * names the state of its tries that the card's token flags tell (tries left low, final try,
 * locked), read with one getCardInfo, which sends no PIN; at the final try or locked, a load's
 * refusal is one that a {@code KeyStore.Builder} does not answer by asking again.
 */
public final class CardKeyStore extends KeyStoreSpi {
  private static final String READ_ONLY = "the card keystore is read-only: keys and certificates "
      + "are put on the card with the card's own tools";
  // The class of the LoadStoreParameter that KeyStore.Builder.newInstance gives each load.
  private static final String BUILDER_PARAMETER = "java.security.KeyStore$SimpleLoadStoreParameter";
  // What the loads of each KeyStore.Builder read, by the protection the builder holds.
  private static final Map<KeyStore.ProtectionParameter, CardView> BUILDER_VIEWS =
      new WeakHashMap<>();

  private CardView view;
  private boolean shared;

  @Override
  public synchronized void engineLoad(InputStream stream, char[] password) throws IOException {
    if (stream != null) {
      throw new IOException("the card keystore reads the card, not a stream: load it with null");
    }
    release();
    use(CardView.load(openCard(), password), false);
  }

  @Override
  public synchronized void engineLoad(KeyStore.LoadStoreParameter param) throws IOException {
    KeyStore.ProtectionParameter protection = param == null ? null
        : param.getProtectionParameter();
    boolean fromBuilder = protection != null && param.getClass().getName()
        .equals(BUILDER_PARAMETER);
    release();
    if (fromBuilder) {
      CardView known = builderView(protection);
      if (known != null) {
        use(known, true);
        return;
      }
    }
    Card card = openCard();
    char[] pin = pinOf(card, protection);
    try {
      CardView loaded = CardView.load(card, pin);
      if (fromBuilder) {
        synchronized (BUILDER_VIEWS) {
          BUILDER_VIEWS.put(protection, loaded);
        }
      }
      use(loaded, fromBuilder);
    } finally {
      if (pin != null && protection instanceof KeyStore.CallbackHandlerProtection) {
        Arrays.fill(pin, '\0');
      }
    }
  }

  // The view an earlier load of the same builder read, or null to read the card. A password
  // the card refused is not tried again; a callback handler is asked again.
  private static CardView builderView(KeyStore.ProtectionParameter protection)
      throws IOException {
    synchronized (BUILDER_VIEWS) {
      CardView known = BUILDER_VIEWS.get(protection);
      if (known == null || !known.pinDropped()) {
        return known;
      }
      if (protection instanceof KeyStore.PasswordProtection) {
        String why = "the card refused this PIN, or an operation with it, before: it is not "
            + "tried again; load with the PIN again";
        throw new IOException(why, new UnrecoverableKeyException(why));
      }
      BUILDER_VIEWS.remove(protection);
      return null;
    }
  }

  // A new load first lets go of the old one: its PIN is wiped unless other KeyStores share it.
  private void release() {
    if (view != null && !shared) {
      HeldCard.close(view.group());
      Pin old = view.pin();
      if (old != null) {
        old.destroy();
      }
    }
    view = null;
  }

  private void use(CardView loaded, boolean isShared) {
    view = loaded;
    shared = isShared;
  }

  private static char[] pinOf(Card card, KeyStore.ProtectionParameter protection)
      throws IOException {
    if (protection == null) {
      return null;
    }
    if (protection instanceof KeyStore.PasswordProtection) {
      return ((KeyStore.PasswordProtection) protection).getPassword();
    }
    if (protection instanceof KeyStore.CallbackHandlerProtection) {
      return askPin((KeyStore.CallbackHandlerProtection) protection, cardPinPrompt(card));
    }
    throw new IllegalArgumentException("the card keystore takes a PasswordProtection or a "
        + "CallbackHandlerProtection, not " + protection.getClass().getName());
  }

  // The prompt for the user PIN: it names the state of the card's tries when the card, at a
  // refusal, told final try or locked.
  private static String cardPinPrompt(Card card) {
    String state = RefusedPins.lastState(card);
    return "PIN of the card" + (state == null ? "" : " (" + state + ")") + ": ";
  }

  private static char[] askPin(KeyStore.CallbackHandlerProtection protection, String prompt)
      throws IOException {
    PasswordCallback callback = new PasswordCallback(prompt, false);
    try {
      protection.getCallbackHandler().handle(new Callback[] {callback});
      return callback.getPassword();
    } catch (UnsupportedCallbackException e) {
      throw new IOException("the callback handler gives no PIN (PasswordCallback)", e);
    } finally {
      callback.clearPassword();
    }
  }

  private static Card openCard() throws IOException {
    try {
      return new Card();
    } catch (LinkageError e) {
      throw new IOException("libqorv-jni could not be loaded", e);
    }
  }

  @Override
  public synchronized Enumeration<String> engineAliases() {
    return Collections.enumeration(view == null ? Collections.<String>emptyList()
        : view.aliases());
  }

  @Override
  public synchronized boolean engineContainsAlias(String alias) {
    return view != null && view.contains(alias);
  }

  @Override
  public synchronized int engineSize() {
    return view == null ? 0 : view.aliases().size();
  }

  @Override
  public synchronized Certificate engineGetCertificate(String alias) {
    return view == null ? null : view.certificate(alias);
  }

  /** The certificate, then its issuers among the card's other certificates. */
  @Override
  public synchronized Certificate[] engineGetCertificateChain(String alias) {
    List<X509Certificate> chain = view == null ? null : view.chain(alias);
    return chain == null ? null : chain.toArray(new Certificate[0]);
  }

  @Override
  public synchronized String engineGetCertificateAlias(Certificate cert) {
    if (view == null) {
      return null;
    }
    for (String alias : view.aliases()) {
      if (view.certificate(alias).equals(cert)) {
        return alias;
      }
    }
    return null;
  }

  /** The card keeps no creation date: this is the certificate's start of validity. */
  @Override
  public synchronized Date engineGetCreationDate(String alias) {
    X509Certificate cert = view == null ? null : view.certificate(alias);
    return cert == null ? null : cert.getNotBefore();
  }

  /** Loaded without a PIN, no label counts as a key entry until getKey has been given one. */
  @Override
  public synchronized boolean engineIsKeyEntry(String alias) {
    return view != null && view.isKeyEntry(alias);
  }

  /**
   * A certificate with no private key under its label that the card marks trusted (see
   * CardView). A label whose key is no key entry (it may not sign, or cannot be used), and a
   * certificate the card does not mark trusted, is neither.
   */
  @Override
  public synchronized boolean engineIsCertificateEntry(String alias) {
    return view != null && view.isCertificateEntry(alias);
  }

  /**
   * {@code password} is the PIN: the key keeps its own copy, which its destroy() wipes. The PIN
   * the KeyStore holds is not checked again; another one is, by one login that also lists the
   * keys again.
   */
  @Override
  public synchronized Key engineGetKey(String alias, char[] password)
      throws UnrecoverableKeyException {
    if (view == null || view.publicKey(alias) == null) {
      return null;
    }
    if (password == null) {
      throw new UnrecoverableKeyException("the card's private key needs the PIN as its password");
    }
    return key(alias, password);
  }

  private CardKey key(String alias, char[] password) throws UnrecoverableKeyException {
    synchronized (view) {
      Pin current = view.pin();
      KeyListing known = view.keys();
      // A KeyStore that holds the user PIN takes another password for a key with a login of
      // its own as that key's own PIN.
      if (current != null && !current.sameAs(password) && known != null && known.hasKey(alias)
          && (known.usage(alias) & CardKeys.ALWAYS_AUTHENTICATE) != 0) {
        char[] held = current.copyChars();
        if (held != null) {
          try {
            return key(alias, held, password);
          } finally {
            Arrays.fill(held, '\0');
          }
        }
      }
      return key(alias, password, null);
    }
  }

  // The key of `alias` with the user PIN `password` (checked by one listing unless the
  // KeyStore holds it) and, when not null, its own PIN `keyPin`.
  private CardKey key(String alias, char[] password, char[] keyPin)
      throws UnrecoverableKeyException {
    synchronized (view) {
      PublicKey publicKey = view.publicKey(alias);
      if (publicKey == null) {
        return null;
      }
      Pin current = view.pin();
      PinGroup group = view.group();
      KeyListing keys = view.keys();
      if (current == null || !current.sameAs(password)) {
        group = new PinGroup();
        Pin candidate = group.copy(password);
        try {
          keys = CardView.checkedListing(view.card(), group, candidate, password);
        } catch (CardView.Refusal refusal) {
          group.drop();
          throw refusal.forGetKey();
        }
        view.accepted(group, candidate, keys);
      }
      String unusable = view.unusableKey(alias);
      if (unusable != null) {
        throw new UnrecoverableKeyException(unusable);
      }
      if (!keys.hasKey(alias)) {
        return null;
      }
      if (publicKey instanceof RSAPublicKey) {
        return new CardPrivateKey(view.card(), alias, (RSAPublicKey) publicKey, group, password,
            keyPin, keys.usage(alias));
      }
      if (keyPin != null) {
        throw new UnrecoverableKeyException("the card's EC key " + CardView.quoted(alias)
            + " takes no PIN of its own: the held card session sends the user PIN for its own "
            + "login");
      }
      return new CardEcKey(view.card(), alias, publicKey, view.ecCurve(alias), group, password,
          keys.usage(alias));
    }
  }

  /**
   * A key entry under a {@code PasswordProtection} (the PIN), a {@code CallbackHandlerProtection}
   * (asked for the PIN only when the KeyStore holds none), or no protection after a load with
   * the PIN; a certificate entry under any.
   */
  @Override
  public synchronized KeyStore.Entry engineGetEntry(String alias,
      KeyStore.ProtectionParameter protection) throws UnrecoverableEntryException {
    if (!engineContainsAlias(alias)) {
      return null;
    }
    CardKey key = null;
    if (view.holdsKey(alias)) {
      String unusable = view.unusableKey(alias);
      if (unusable != null) {
        throw new UnrecoverableKeyException(unusable);
      }
      key = keyFor(alias, protection);
    } else if (view.keys() == null && view.publicKey(alias) != null && protection != null) {
      key = keyFor(alias, protection);  // loaded without a PIN: this one tells
    }
    if (key != null) {
      return new KeyStore.PrivateKeyEntry(key, engineGetCertificateChain(alias));
    }
    if (view.isCertificateEntry(alias)) {
      return new KeyStore.TrustedCertificateEntry(view.certificate(alias));
    }
    throw new UnrecoverableEntryException(view.whyNoEntry(alias));
  }

  private CardKey keyFor(String alias, KeyStore.ProtectionParameter protection)
      throws UnrecoverableKeyException {
    if (protection instanceof KeyStore.PasswordProtection) {
      return key(alias, ((KeyStore.PasswordProtection) protection).getPassword());
    }
    if (protection != null && !(protection instanceof KeyStore.CallbackHandlerProtection)) {
      throw new UnrecoverableKeyException("the card keystore takes a PasswordProtection or a "
          + "CallbackHandlerProtection, not " + protection.getClass().getName());
    }
    Pin held = view.pin();
    char[] pin = held == null ? null : held.copyChars();
    try {
      if (pin == null && protection != null) {
        pin = askPin((KeyStore.CallbackHandlerProtection) protection,
            cardPinPrompt(view.card()));
      }
      if (pin == null) {
        throw new UnrecoverableKeyException(view.pinDropped()
            ? "the card refused the KeyStore's PIN, or an operation with it, before: give the "
                + "PIN again to getKey or load"
            : "the card's private key needs the PIN: load the KeyStore with it, or give it in "
                + "a PasswordProtection");
      }
      CardKey key = key(alias, pin, null);
      if (key instanceof CardPrivateKey && protection != null && key.needsOwnLogin()) {
        return withOwnPin(key, alias, pin, (KeyStore.CallbackHandlerProtection) protection);
      }
      return key;
    } catch (IOException e) {
      UnrecoverableKeyException refused = new UnrecoverableKeyException(e.getMessage());
      refused.initCause(e);
      throw refused;
    } finally {
      if (pin != null) {
        Arrays.fill(pin, '\0');
      }
    }
  }

  // The key again with its own PIN, which the handler is asked for by the key's label; a
  // handler that gives none leaves the key as it is, its own login sending the user PIN.
  private CardKey withOwnPin(CardKey key, String alias, char[] pin,
      KeyStore.CallbackHandlerProtection protection) throws IOException,
      UnrecoverableKeyException {
    char[] own = askPin(protection, "PIN of the key " + CardView.quoted(alias) + ": ");
    if (own == null || own.length == 0) {
      return key;
    }
    try {
      key.destroy();
      return key(alias, pin, own);
    } finally {
      Arrays.fill(own, '\0');
    }
  }

  @Override
  public void engineSetKeyEntry(String alias, Key key, char[] password, Certificate[] chain)
      throws KeyStoreException {
    throw new KeyStoreException(READ_ONLY);
  }

  @Override
  public void engineSetKeyEntry(String alias, byte[] key, Certificate[] chain)
      throws KeyStoreException {
    throw new KeyStoreException(READ_ONLY);
  }

  @Override
  public void engineSetCertificateEntry(String alias, Certificate cert) throws KeyStoreException {
    throw new KeyStoreException(READ_ONLY);
  }

  @Override
  public void engineSetEntry(String alias, KeyStore.Entry entry,
      KeyStore.ProtectionParameter protection) throws KeyStoreException {
    throw new KeyStoreException(READ_ONLY);
  }

  @Override
  public void engineDeleteEntry(String alias) throws KeyStoreException {
    throw new KeyStoreException(READ_ONLY);
  }

  /** The JCA lets store throw no KeyStoreException: the refusal is unchecked. */
  @Override
  public void engineStore(OutputStream stream, char[] password) {
    throw new UnsupportedOperationException(READ_ONLY);
  }

  @Override
  public void engineStore(KeyStore.LoadStoreParameter param) {
    throw new UnsupportedOperationException(READ_ONLY);
  }
}
