package org.qorv.provider;

import java.math.BigInteger;
import java.security.InvalidKeyException;
import java.security.interfaces.RSAKey;
import java.security.interfaces.RSAPublicKey;
import java.util.Arrays;
import org.qorv.card.Card;
import org.qorv.card.CardKeys;

/**
 * An RSA private key that stays on the card: a label, the public key of its certificate, what
 * the card says the key may do, the PIN each card call needs and, for a key that needs a login
 * of its own, that login's PIN when the app gave one. The card never gives out the private
 * exponent, so this is an {@link RSAKey} but not an {@code RSAPrivateKey}, and it has no
 * encoding. Every signature the card makes is checked with the certificate's public key before
 * it is given out. When the card refuses the user PIN at an operation, the PIN is dropped from
 * this key, its KeyStore and every key made with it (see {@link PinGroup}); a new
 * {@code getKey} or {@code load} gives it again. No PIN the card refused is sent again
 * ({@link RefusedPins}). {@link #destroy()} wipes the PINs; after it every use gives
 * {@link IllegalStateException}.
 */
public final class CardPrivateKey extends CardKey implements RSAKey {
  private static final long serialVersionUID = 1L;

  // A library without CardKeys.transform: the operation through Card's natives, which take one
  // PIN as a String and tell no reason.
  private interface CardCall {
    byte[] run(String pin);
  }

  /** The card operation of a key: one block signed (or decrypted) with it. */
  interface CardOperation {
    byte[] run(boolean decrypt, boolean padding, byte[] data);
  }

  private final transient CardOperation standIn;
  private final BigInteger modulus;
  private final transient BigInteger publicExponent;

  /**
   * {@code keyPin}, when not null, is the PIN of the key's own login (CKA_ALWAYS_AUTHENTICATE);
   * without it that login sends the user PIN {@code pin}. Each is copied.
   */
  CardPrivateKey(Card card, String alias, RSAPublicKey publicKey, PinGroup group, char[] pin,
      char[] keyPin, int usage) {
    this(card, alias, publicKey, group, pin, keyPin, usage, null);
  }

  /**
   * A key whose card operation is {@code standIn} (when not null) in place of the card's: a
   * benchmark measures the provider's own code on blocks it prepared.
   */
  CardPrivateKey(Card card, String alias, RSAPublicKey publicKey, PinGroup group, char[] pin,
      char[] keyPin, int usage, CardOperation standIn) {
    super(card, alias, group, pin, keyPin, usage);
    this.standIn = standIn;
    this.modulus = publicKey.getModulus();
    this.publicExponent = publicKey.getPublicExponent();
  }

  @Override
  public String getAlgorithm() {
    return "RSA";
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

  /** For an engine's init: the key may decrypt and has its PIN. */
  void checkDecrypting() throws InvalidKeyException {
    checkMay(CardKeys.DECRYPT, "decrypt (CKA_DECRYPT is false)");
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
    byte[] signature = onCard("sign", false, true, data,
        p -> card.encrypt(alias, data, p, true));
    return checked(signature, block);
  }

  /**
   * The card's raw private-key transformation of {@code block}, as long as the modulus and
   * below it: the signature of an encoded message (PSS, a padded DigestInfo).
   */
  byte[] transform(byte[] block) throws CardFailure {
    return checked(onCard("sign", false, false, block,
        p -> card.encrypt(alias, block, p, false)), block);
  }

  /** The card's raw decryption of {@code block}, as long as the modulus. */
  byte[] decryptRaw(byte[] block) throws CardFailure {
    return onCard("decrypt", true, false, block, p -> card.decrypt(alias, block, p, false));
  }

  // One card call with the PINs, unless the card refused one of them before (RefusedPins). The
  // library tells which login a refusal was: a refused user PIN is dropped from the KeyStore
  // and every key made with it before the next call could try it; a refused own PIN of the key
  // is dropped from this key; any other refusal leaves the PINs as they are.
  private byte[] onCard(String what, boolean decrypt, boolean padding, byte[] data,
      CardCall viaCard) throws CardFailure {
    checkUsable();
    char[] user = pin.copyChars();
    if (user == null) {
      throw new CardFailure(droppedPin());
    }
    char[] own = keyPin == null ? null : keyPin.copyChars();
    try {
      if (keyPin != null && own == null) {
        throw new CardFailure(droppedKeyPin());
      }
      return Bytes.leftPad(operate(what, decrypt, padding, data, user, own, viaCard),
          modulusBytes());
    } finally {
      Arrays.fill(user, '\0');
      if (own != null) {
        Arrays.fill(own, '\0');
      }
    }
  }

  private byte[] operate(String what, boolean decrypt, boolean padding, byte[] data,
      char[] user, char[] own, CardCall viaCard) throws CardFailure {
    if (standIn != null) {
      return standIn.run(decrypt, padding, data);
    }
    RefusedPins.Attempt userLogin = RefusedPins.attempt(card, RefusedPins.USER, user);
    if (userLogin.refusal() != null) {
      group.drop();
      throw new CardFailure(userLogin.refusal() + "; " + GIVE_AGAIN);
    }
    char[] sentAsOwn = own != null ? own : user;
    RefusedPins.Attempt keyLogin =
        RefusedPins.attempt(card, RefusedPins.keyLogin(alias), sentAsOwn);
    if (keyLogin.refusal() != null) {
      throw new CardFailure(ownPinRefused(own != null, "before: it is not sent again"));
    }
    if (!needsOwnLogin() && HeldCard.available()) {
      byte[] held = viaHeld(what, decrypt, padding, data, user, userLogin);
      if (held != null) {
        return held;
      }
    }
    HeldCard.closeAny();
    long[] outcome = new long[2];
    byte[] result;
    try {
      result = CardKeys.transform(alias, data, user, own, decrypt, padding, outcome);
    } catch (LinkageError e) {
      return viaCard(what, own, viaCard);
    }
    if (result.length != 0) {
      userLogin.accepted();
      if (needsOwnLogin()) {
        keyLogin.accepted();
      }
      return result;
    }
    String code = "(result 0x" + Long.toHexString(outcome[0]) + ")";
    if (outcome[1] == CardKeys.KEY_LOGIN_REFUSED && KeyListing.isPinRefusal(outcome[0])) {
      keyLogin.refused(sentAsOwn);
      if (keyPin != null) {
        keyPin.drop();
      }
      throw new CardFailure(ownPinRefused(own != null, code));
    }
    if (outcome[1] == CardKeys.USER_LOGIN_REFUSED && KeyListing.isPinRefusal(outcome[0])) {
      String tries = userLogin.refused(user);
      group.drop();
      throw new CardFailure("the card refused the PIN " + code + " for " + what + " with \""
          + alias + "\"" + (tries == null ? "" : "; " + tries) + "; " + GIVE_AGAIN);
    }
    throw new CardFailure("the card refused to " + what + " with \"" + alias + "\" " + code
        + "; the reason is in the platform log");
  }

  // The operation on the held session of this key's PIN (HeldCard.operate); null where the app
  // or the library holds no session.
  private byte[] viaHeld(String what, boolean decrypt, boolean padding, byte[] data,
      char[] user, RefusedPins.Attempt userLogin) throws CardFailure {
    HeldCard.Outcome<byte[]> done =
        HeldCard.operate(group, user, alias, modulus, decrypt, padding, data);
    if (done == null) {
      return null;
    }
    if (done.value == null) {
      throw heldRefusal(what, done.status, done.result, user, userLogin);
    }
    userLogin.accepted();
    return done.value;
  }

  @Override
  String otherKey() {
    return "another modulus";
  }

  // The operation through Card's natives: the refusal's reason is not known, and it may be the
  // PIN's, so the PIN is dropped before the next call could try it. They send no own PIN.
  private byte[] viaCard(String what, char[] own, CardCall call) throws CardFailure {
    if (own != null) {
      throw new CardFailure("this libqorv-jni cannot send the own PIN of the key \"" + alias
          + "\" (it has no CardKeys.transform)");
    }
    String pinText = pin.forOneCall();
    if (pinText == null) {
      throw new CardFailure(droppedPin());
    }
    byte[] result = call.run(pinText);
    if (result.length == 0) {
      group.drop();
      throw new CardFailure("the card refused to " + what + " with \"" + alias + "\" (the reason "
          + "is in the platform log). A refused PIN cannot be told from other refusals here, so "
          + GIVE_AGAIN);
    }
    return result;
  }

  private String ownPinRefused(boolean given, String when) {
    if (given) {
      return "the card refused the own PIN given for the key \"" + alias + "\" " + when
          + "; give the key's PIN again to KeyStore.getKey(alias, keyPin)";
    }
    return "the card's key \"" + alias + "\" needs a PIN of its own: the card refused the user "
        + "PIN as its PIN " + when + "; give the key's PIN to KeyStore.getKey(alias, keyPin) "
        + "or through a CallbackHandlerProtection, which is asked for it by the key's label";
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

  @Override
  public String toString() {
    return "card RSA private key \"" + alias + "\" (" + modulus.bitLength() + " bits"
        + stateText() + ")";
  }
}
