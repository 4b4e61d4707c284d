package org.qorv.provider;

import java.io.NotSerializableException;
import java.io.ObjectOutputStream;
import java.math.BigInteger;
import java.security.InvalidKeyException;
import java.security.PrivateKey;
import java.security.interfaces.RSAKey;
import java.security.interfaces.RSAPublicKey;
import java.util.Arrays;
import javax.security.auth.Destroyable;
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
public final class CardPrivateKey implements PrivateKey, RSAKey, Destroyable {
  private static final long serialVersionUID = 1L;

  private static final String GIVE_AGAIN = "the KeyStore and its keys no longer use this PIN: "
      + "give it again to KeyStore.getKey or load";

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
  private final transient Card card;
  private final String alias;
  private final BigInteger modulus;
  private final transient BigInteger publicExponent;
  private final transient Pin pin;
  private final transient PinGroup group;
  private final transient Pin keyPin;
  private final transient int usage;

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
    this.standIn = standIn;
    this.card = card;
    this.alias = alias;
    this.modulus = publicKey.getModulus();
    this.publicExponent = publicKey.getPublicExponent();
    this.group = group;
    this.pin = group.copy(pin);
    this.keyPin = keyPin == null ? null : new Pin(keyPin);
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

  /** Whether the card says each use of the key needs a login of its own. */
  boolean needsOwnLogin() {
    return (usage & CardKeys.ALWAYS_AUTHENTICATE) != 0;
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
    if (keyPin != null && keyPin.isDropped()) {
      throw new InvalidKeyException(droppedKeyPin());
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
    String code = resultCode(outcome[0]);
    if (outcome[1] == CardKeys.KEY_LOGIN_REFUSED && KeyListing.isPinRefusal(outcome[0])) {
      keyLogin.refused(sentAsOwn);
      if (keyPin != null) {
        keyPin.drop();
      }
      throw new CardFailure(ownPinRefused(own != null, code));
    }
    if (outcome[1] == CardKeys.USER_LOGIN_REFUSED && KeyListing.isPinRefusal(outcome[0])) {
      throw userPinRefused(what, code, user, userLogin);
    }
    throw refusedWithReasonInLog(what, code);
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

  private CardFailure heldRefusal(String what, int status, long result, char[] user,
      RefusedPins.Attempt userLogin) {
    String code = resultCode(result);
    switch (status) {
      case HeldCard.PIN_REFUSED:
        return userPinRefused(what, code, user, userLogin);
      case HeldCard.NO_SUCH_KEY:
        return new CardFailure("the card's key \"" + alias + "\" is not the key of its "
            + "certificate (another modulus): its signature does not verify with the public key "
            + "of its certificate, so it is not used; the label names another key than its "
            + "certificate's, or another card is in the reader");
      case HeldCard.CARD_ABSENT:
        return new CardFailure("no card is in the reader to " + what + " with \"" + alias
            + "\" " + code);
      case HeldCard.CARD_CHANGED:
        return new CardFailure("the card in the reader is another card, or lacks the key \""
            + alias + "\" " + code);
      default:
        return refusedWithReasonInLog(what, code);
    }
  }

  private static String resultCode(long result) {
    return "(result 0x" + Long.toHexString(result) + ")";
  }

  // The card refused the user PIN: it is kept as refused, with the state of its tries, and
  // dropped from the KeyStore and every key made with it.
  private CardFailure userPinRefused(String what, String code, char[] user,
      RefusedPins.Attempt userLogin) {
    String tries = userLogin.refused(user);
    group.drop();
    return new CardFailure("the card refused the PIN " + code + " for " + what + " with \""
        + alias + "\"" + (tries == null ? "" : "; " + tries) + "; " + GIVE_AGAIN);
  }

  private CardFailure refusedWithReasonInLog(String what, String code) {
    return new CardFailure("the card refused to " + what + " with \"" + alias + "\" " + code
        + "; the reason is in the platform log");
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

  private String droppedKeyPin() {
    return "the card key \"" + alias + "\" no longer has its own PIN: the card refused it; give "
        + "it again to KeyStore.getKey(alias, keyPin)";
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

  /** Wipes the PINs this key holds. */
  @Override
  public void destroy() {
    HeldCard.close(group);
    pin.destroy();
    if (keyPin != null) {
      keyPin.destroy();
    }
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
