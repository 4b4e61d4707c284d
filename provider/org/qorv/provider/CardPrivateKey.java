package org.qorv.provider;

import java.io.NotSerializableException;
import java.io.ObjectOutputStream;
import java.math.BigInteger;
import java.security.PrivateKey;
import java.security.interfaces.RSAKey;
import javax.security.auth.Destroyable;
import org.qorv.card.Card;

/**
 * An RSA private key that stays on the card: a label, the modulus from its certificate, and the
 * PIN each card call needs. The card never gives out the private exponent, so this is an
 * {@link RSAKey} but not an {@code RSAPrivateKey}, and it has no encoding. {@link #destroy()}
 * wipes the PIN; after it every use gives {@link IllegalStateException}.
 */
public final class CardPrivateKey implements PrivateKey, RSAKey, Destroyable {
  private static final long serialVersionUID = 1L;

  private final transient Card card;
  private final String alias;
  private final BigInteger modulus;
  private final transient Pin pin;

  CardPrivateKey(Card card, String alias, BigInteger modulus, Pin pin) {
    this.card = card;
    this.alias = alias;
    this.modulus = modulus;
    this.pin = pin;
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

  /**
   * The card's private-key transformation of one block: PKCS #1 v1.5 signature padding of
   * {@code data} when {@code padding}, else the raw power of a block as long as the modulus.
   * Gives the result as long as the modulus, or null when the card refused.
   */
  byte[] transform(byte[] data, boolean padding) {
    checkUsable();
    return fullLength(card.encrypt(alias, data, pin.forOneCall(), padding));
  }

  /**
   * The PKCS #1 v1.5 signature of {@code data}, which must fit. The library refuses empty data,
   * so that one block is padded here and transformed raw. Null when the card refused.
   */
  byte[] signPkcs1(byte[] data) {
    return data.length == 0 ? transform(Bytes.pkcs1SignatureBlock(data, modulusBytes()), false)
        : transform(data, true);
  }

  /**
   * The card's decryption of one block: the message when {@code padding} (PKCS #1 v1.5), else
   * the whole block as long as the modulus. Gives null when the card refused.
   */
  byte[] decrypt(byte[] block, boolean padding) {
    checkUsable();
    byte[] result = card.decrypt(alias, block, pin.forOneCall(), padding);
    return padding ? (result.length == 0 ? null : result) : fullLength(result);
  }

  private byte[] fullLength(byte[] result) {
    return result.length == 0 ? null : Bytes.leftPad(result, modulusBytes());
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
        + (isDestroyed() ? ", destroyed)" : ")");
  }

  // The key holds a PIN and a handle on this process's card: it has no meaning elsewhere.
  private void writeObject(ObjectOutputStream out) throws NotSerializableException {
    throw new NotSerializableException("a card key cannot be serialised");
  }
}
