package org.qorv.provider;

import java.io.NotSerializableException;
import java.io.ObjectOutputStream;
import java.math.BigInteger;
import java.security.InvalidKeyException;
import java.security.PrivateKey;
import java.security.interfaces.RSAKey;
import java.security.interfaces.RSAPublicKey;
import javax.security.auth.Destroyable;
import org.qorv.card.Card;
import org.qorv.card.CardKeys;

/**
 * An RSA private key that stays on the card: a label, the public key of its certificate, what
 * the card says the key may do, and the PIN each card call needs. The card never gives out the
 * private exponent, so this is an {@link RSAKey} but not an {@code RSAPrivateKey}, and it has no
 * encoding. Every signature the card makes is checked with the certificate's public key before
 * it is given out. When the card refuses an operation, the PIN is dropped from this key, its
 * KeyStore and every key made with it (see {@link PinGroup}); a new {@code getKey} or
 * {@code load} gives it again. {@link #destroy()} wipes the PIN; after it every use gives
 * {@link IllegalStateException}.
 */
public final class CardPrivateKey implements PrivateKey, RSAKey, Destroyable {
  private static final long serialVersionUID = 1L;

  private interface CardCall {
    byte[] run(String pin);
  }

  private final transient Card card;
  private final String alias;
  private final BigInteger modulus;
  private final transient BigInteger publicExponent;
  private final transient Pin pin;
  private final transient PinGroup group;
  private final transient int usage;

  CardPrivateKey(Card card, String alias, RSAPublicKey publicKey, PinGroup group, char[] pin,
      int usage) {
    this.card = card;
    this.alias = alias;
    this.modulus = publicKey.getModulus();
    this.publicExponent = publicKey.getPublicExponent();
    this.group = group;
    this.pin = group.copy(pin);
    this.usage = usage;
  }

  /** The card's label of this key and its certificate. */
  public String getAlias() {
    return alias;
  }

  @Override
  public String getAlgorithm() {
    return "RSA";
  }

  /** Null: the key cannot leave the card. */
  @Override
  public String getFormat() {
    return null;
  }

  /** Null: the key cannot leave the card. */
  @Override
  public byte[] getEncoded() {
    return null;
  }

  @Override
  public BigInteger getModulus() {
    checkUsable();
    return modulus;
  }

  int modulusBits() {
    return getModulus().bitLength();
  }

  /** The length of the modulus, of a signature and of a ciphertext, in bytes. */
  int modulusBytes() {
    return (modulusBits() + 7) / 8;
  }

  /** For an engine's init: the key may sign (CardKeys says so, or does not know) and has its PIN. */
  void checkSigning() throws InvalidKeyException {
    checkMay(CardKeys.SIGN, "sign (CKA_SIGN is false)");
  }

  /** For an engine's init: the key may decrypt and has its PIN. */
  void checkDecrypting() throws InvalidKeyException {
    checkMay(CardKeys.DECRYPT, "decrypt (CKA_DECRYPT is false)");
  }

  private void checkMay(int bit, String what) throws InvalidKeyException {
    checkUsable();
    if ((usage & (bit | bit << 4)) == 0) {
      throw new InvalidKeyException("the card's key \"" + alias + "\" may not " + what);
    }
    if (pin.isDropped()) {
      throw new InvalidKeyException(droppedPin());
    }
  }

  /**
   * The card's PKCS #1 v1.5 signature of {@code data}, which must fit. The library refuses empty
   * data, so that one block is padded here and transformed raw.
   */
  byte[] signPkcs1(byte[] data) throws CardFailure {
    byte[] block = Bytes.pkcs1SignatureBlock(data, modulusBytes());
    if (data.length == 0) {
      return transform(block);
    }
    byte[] signature = onCard("sign", p -> card.encrypt(alias, data, p, true));
    return checked(signature, block);
  }

  /**
   * The card's raw private-key transformation of {@code block}, as long as the modulus and
   * below it: the signature of an encoded message (PSS, a padded DigestInfo).
   */
  byte[] transform(byte[] block) throws CardFailure {
    return checked(onCard("sign", p -> card.encrypt(alias, block, p, false)), block);
  }

  /** The card's raw decryption of {@code block}, as long as the modulus. */
  byte[] decryptRaw(byte[] block) throws CardFailure {
    return onCard("decrypt", p -> card.decrypt(alias, block, p, false));
  }

  // One card call with the PIN. An empty answer is a refusal, whose reason only the platform
  // log holds: it may be the PIN's, so the PIN is dropped before the next call could try it.
  private byte[] onCard(String what, CardCall call) throws CardFailure {
    checkUsable();
    String pinText = pin.forOneCall();
    if (pinText == null) {
      throw new CardFailure(droppedPin());
    }
    byte[] result = call.run(pinText);
    if (result.length == 0) {
      group.drop();
      throw new CardFailure("the card refused to " + what + " with \"" + alias + "\" (the reason "
          + "is in the platform log). A refused PIN cannot be told from other refusals here, so "
          + "the KeyStore and its keys no longer use this PIN: give it again to KeyStore.getKey "
          + "or load");
    }
    return Bytes.leftPad(result, modulusBytes());
  }

  // The signature, once the certificate's public key recovers from it exactly the block the
  // card was to sign. Another key under the label, or a faulty RSA-CRT result (which would give
  // the private key away), is never given out.
  private byte[] checked(byte[] signature, byte[] block) throws CardFailure {
    BigInteger s = new BigInteger(1, signature);
    if (s.compareTo(modulus) >= 0
        || !s.modPow(publicExponent, modulus).equals(new BigInteger(1, block))) {
      throw new CardFailure("the card's signature with \"" + alias + "\" does not verify with "
          + "the public key of its certificate, so it is not given out: the label may name "
          + "another key than its certificate's, or the card computed it wrongly");
    }
    return signature;
  }

  private String droppedPin() {
    return "the card key \"" + alias + "\" no longer has its PIN: the card refused it, or an "
        + "operation with it, before; give the PIN again to KeyStore.getKey or load";
  }

  void checkUsable() {
    if (pin.isDestroyed()) {
      throw new IllegalStateException("the card key \"" + alias + "\" has been destroyed");
    }
  }

  /** Wipes the PIN this key holds. */
  @Override
  public void destroy() {
    pin.destroy();
  }

  @Override
  public boolean isDestroyed() {
    return pin.isDestroyed();
  }

  @Override
  public String toString() {
    return "card RSA private key \"" + alias + "\" (" + modulus.bitLength() + " bits"
        + (isDestroyed() ? ", destroyed)" : pin.isDropped() ? ", PIN dropped)" : ")");
  }

  // The key holds a PIN and a handle on this process's card: it has no meaning elsewhere.
  private void writeObject(ObjectOutputStream out) throws NotSerializableException {
    throw new NotSerializableException("a card key cannot be serialised");
  }
}
