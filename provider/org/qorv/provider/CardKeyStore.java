package org.qorv.provider;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.security.Key;
import java.security.KeyStore;
import java.security.KeyStoreException;
import java.security.KeyStoreSpi;
import java.security.UnrecoverableKeyException;
import java.security.cert.Certificate;
import java.security.cert.CertificateException;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.Date;
import java.util.Enumeration;
import java.util.HashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import javax.security.auth.callback.Callback;
import javax.security.auth.callback.PasswordCallback;
import javax.security.auth.callback.UnsupportedCallbackException;
import org.qorv.card.Card;

/**
 * The card as a read-only KeyStore. Each label is an entry: a key entry when the card holds a
 * private key for it, else a certificate entry. The PIN given to load is checked at once; it
 * also tells key entries, by one PKCS #1 signature of a fixed block per label, made when a label
 * is first asked about and kept until the next load. The aliases are read at load, each
 * certificate when first asked for; a new load reads the card again.
 */
public final class CardKeyStore extends KeyStoreSpi {
  private static final byte[] PROBE = "qorv key-entry probe".getBytes(StandardCharsets.US_ASCII);
  private static final String READ_ONLY = "the card keystore is read-only: keys and certificates "
      + "are put on the card with the card's own tools";

  private Card card;
  private Pin pin;
  private Set<String> aliases = Collections.emptySet();
  private final Map<String, X509Certificate> certificates = new HashMap<>();
  private final Map<String, Boolean> keyEntries = new HashMap<>();
  private final Map<String, List<X509Certificate>> chains = new HashMap<>();

  @Override
  public synchronized void engineLoad(InputStream stream, char[] password) throws IOException {
    if (stream != null) {
      throw new IOException("the card keystore reads the card, not a stream: load it with null");
    }
    forget();
    Card opened = openCard();
    Pin checked = null;
    if (password != null) {
      checked = new Pin(password);
      long result = opened.verifyPIN(checked.forOneCall());
      if (result != 0) {
        checked.destroy();
        String why = "the card refused the PIN (result 0x" + Long.toHexString(result) + ")";
        throw new IOException(why, new UnrecoverableKeyException(why));
      }
    }
    card = opened;
    pin = checked;
    aliases = Collections.unmodifiableSet(new LinkedHashSet<>(Arrays.asList(card.getAliases())));
  }

  @Override
  public void engineLoad(KeyStore.LoadStoreParameter param) throws IOException {
    KeyStore.ProtectionParameter protection = param == null ? null
        : param.getProtectionParameter();
    if (protection == null || protection instanceof KeyStore.PasswordProtection) {
      engineLoad(null, protection == null ? null
          : ((KeyStore.PasswordProtection) protection).getPassword());
    } else if (protection instanceof KeyStore.CallbackHandlerProtection) {
      char[] asked = askPin((KeyStore.CallbackHandlerProtection) protection);
      try {
        engineLoad(null, asked);
      } finally {
        if (asked != null) {
          Arrays.fill(asked, '\0');
        }
      }
    } else {
      throw new IllegalArgumentException("the card keystore takes a PasswordProtection or a "
          + "CallbackHandlerProtection, not " + protection.getClass().getName());
    }
  }

  private static char[] askPin(KeyStore.CallbackHandlerProtection protection) throws IOException {
    PasswordCallback callback = new PasswordCallback("PIN of the card: ", false);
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

  // A new load starts afresh: the old PIN wiped, nothing read from the card kept.
  private void forget() {
    if (pin != null) {
      pin.destroy();
      pin = null;
    }
    card = null;
    aliases = Collections.emptySet();
    certificates.clear();
    keyEntries.clear();
    chains.clear();
  }

  @Override
  public synchronized Enumeration<String> engineAliases() {
    return Collections.enumeration(new ArrayList<>(aliases));
  }

  @Override
  public synchronized boolean engineContainsAlias(String alias) {
    return aliases.contains(alias);
  }

  @Override
  public synchronized int engineSize() {
    return aliases.size();
  }

  @Override
  public synchronized Certificate engineGetCertificate(String alias) {
    return certificate(alias);
  }

  private X509Certificate certificate(String alias) {
    if (!aliases.contains(alias)) {
      return null;
    }
    if (!certificates.containsKey(alias)) {
      certificates.put(alias, parse(card.getCertChain(alias)));
    }
    return certificates.get(alias);
  }

  // An empty or unreadable encoding (the card refused, or holds no X.509 there) is no certificate.
  private static X509Certificate parse(byte[] der) {
    if (der.length == 0) {
      return null;
    }
    try {
      return (X509Certificate) CertificateFactory.getInstance("X.509")
          .generateCertificate(new ByteArrayInputStream(der));
    } catch (CertificateException | ClassCastException e) {
      return null;
    }
  }

  /** The certificate, then its issuers among the card's other certificates. */
  @Override
  public synchronized Certificate[] engineGetCertificateChain(String alias) {
    X509Certificate leaf = certificate(alias);
    if (leaf == null) {
      return null;
    }
    List<X509Certificate> chain = chains.get(alias);
    if (chain == null) {
      Set<X509Certificate> pool = new LinkedHashSet<>();
      for (String other : aliases) {
        X509Certificate cert = certificate(other);
        if (cert != null) {
          pool.add(cert);
        }
      }
      chain = CertificateChains.build(leaf, pool);
      chains.put(alias, chain);
    }
    return chain.toArray(new Certificate[0]);
  }

  @Override
  public synchronized String engineGetCertificateAlias(Certificate cert) {
    for (String alias : aliases) {
      X509Certificate own = certificate(alias);
      if (own != null && own.equals(cert)) {
        return alias;
      }
    }
    return null;
  }

  /** The card keeps no creation date: this is the certificate's start of validity. */
  @Override
  public synchronized Date engineGetCreationDate(String alias) {
    X509Certificate cert = certificate(alias);
    return cert == null ? null : cert.getNotBefore();
  }

  /** Loaded without a PIN, no label counts as a key entry until getKey has been given one. */
  @Override
  public synchronized boolean engineIsKeyEntry(String alias) {
    if (!aliases.contains(alias)) {
      return false;
    }
    Boolean known = keyEntries.get(alias);
    if (known == null && pin != null) {
      known = probe(alias, pin);
      keyEntries.put(alias, known);
    }
    return Boolean.TRUE.equals(known);
  }

  @Override
  public synchronized boolean engineIsCertificateEntry(String alias) {
    return aliases.contains(alias) && !engineIsKeyEntry(alias);
  }

  /** {@code password} is the PIN: the key keeps its own copy, which its destroy() wipes. */
  @Override
  public synchronized Key engineGetKey(String alias, char[] password)
      throws UnrecoverableKeyException {
    if (!aliases.contains(alias) || Boolean.FALSE.equals(keyEntries.get(alias))) {
      return null;
    }
    if (password == null) {
      throw new UnrecoverableKeyException("the card's private key needs the PIN as its password");
    }
    Pin keyPin = new Pin(password);
    if (pin == null || !pin.sameAs(password)) {
      long result = card.verifyPIN(keyPin.forOneCall());
      if (result != 0) {
        keyPin.destroy();
        throw new UnrecoverableKeyException("the card refused the PIN (result 0x"
            + Long.toHexString(result) + ")");
      }
    }
    Boolean known = keyEntries.get(alias);
    if (known == null) {
      known = probe(alias, keyPin);
      keyEntries.put(alias, known);
    }
    if (!known) {
      keyPin.destroy();
      return null;
    }
    return new CardPrivateKey(card, alias, rsaKey(certificate(alias)).getModulus(), keyPin);
  }

  // A key entry: the card signs PROBE with the label's key, and the certificate's public key
  // recovers exactly the PKCS #1 v1.5 block of PROBE.
  private boolean probe(String alias, Pin withPin) {
    RSAPublicKey publicKey = rsaKey(certificate(alias));
    if (publicKey == null) {
      return false;
    }
    byte[] signature = card.encrypt(alias, PROBE, withPin.forOneCall(), true);
    if (signature.length == 0) {
      return false;
    }
    BigInteger recovered = new BigInteger(1, signature)
        .modPow(publicKey.getPublicExponent(), publicKey.getModulus());
    int length = (publicKey.getModulus().bitLength() + 7) / 8;
    return recovered.equals(new BigInteger(1, Bytes.pkcs1SignatureBlock(PROBE, length)));
  }

  private static RSAPublicKey rsaKey(X509Certificate cert) {
    return cert != null && cert.getPublicKey() instanceof RSAPublicKey
        ? (RSAPublicKey) cert.getPublicKey() : null;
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
