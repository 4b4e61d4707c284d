package org.qorv.provider;

import java.io.NotSerializableException;
import java.io.ObjectInputStream;
import java.io.ObjectOutputStream;
import java.security.InvalidKeyException;
import java.security.PrivateKey;
import javax.security.auth.Destroyable;
import org.qorv.card.Card;
import org.qorv.card.CardKeys;

/**
 * A private key that stays on the card, of any type: its label, the card, what the card says
 * the key may do and the PINs its card calls need. The card never gives the key out, so it has
 * no encoding. When the card refuses the user PIN at an operation, the PIN is dropped from this
 * key, its KeyStore and every key made with it (see {@link PinGroup}); a new {@code getKey} or
 * {@code load} gives it again. {@link #destroy()} wipes the PINs and closes the held session of
 * their group; after it every use gives {@link IllegalStateException}. No card key is
 * serialisable: it holds a PIN and a handle on this process's card.
 */
public abstract class CardKey implements PrivateKey, Destroyable {
  private static final long serialVersionUID = 1L;

  static final String GIVE_AGAIN = "the KeyStore and its keys no longer use this PIN: "
      + "give it again to KeyStore.getKey or load";

  final transient Card card;
  final String alias;
  final transient Pin pin;
  final transient PinGroup group;
  final transient Pin keyPin;
  final transient int usage;

  /**
   * {@code keyPin}, when not null, is the PIN of the key's own login (CKA_ALWAYS_AUTHENTICATE);
   * without it that login sends the user PIN {@code pin}. Each is copied.
   */
  CardKey(Card card, String alias, PinGroup group, char[] pin, char[] keyPin, int usage) {
    this.card = card;
    this.alias = alias;
    this.group = group;
    this.pin = group.copy(pin);
    this.keyPin = keyPin == null ? null : new Pin(keyPin);
    this.usage = usage;
  }

  /** The card's label of this key and its certificate. */
  public String getAlias() {
    return alias;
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

  /** For an engine's init: the key may sign (CardKeys says so, or does not know) and has its PIN. */
  void checkSigning() throws InvalidKeyException {
    checkMay(CardKeys.SIGN, "sign (CKA_SIGN is false)");
  }

  /** Whether the card says each use of the key needs a login of its own. */
  boolean needsOwnLogin() {
    return (usage & CardKeys.ALWAYS_AUTHENTICATE) != 0;
  }

  void checkMay(int bit, String what) throws InvalidKeyException {
    checkUsable();
    if ((usage & (bit | bit << 4)) == 0) {
      throw new InvalidKeyException("the card's key \"" + alias + "\" may not " + what);
    }
    checkPins();
  }

  /** For an engine's init: the PINs the key's card calls send are still there. */
  void checkPins() throws InvalidKeyException {
    checkUsable();
    if (pin.isDropped()) {
      throw new InvalidKeyException(droppedPin());
    }
    if (keyPin != null && keyPin.isDropped()) {
      throw new InvalidKeyException(droppedKeyPin());
    }
  }

  /**
   * Why the held session failed an operation of this key, from its status and the card's
   * result; a refused PIN is dropped, with the state of its tries named.
   */
  CardFailure heldRefusal(String what, int status, long result, char[] user,
      RefusedPins.Attempt userLogin) {
    String code = "(result 0x" + Long.toHexString(result) + ")";
    switch (status) {
      case HeldCard.PIN_REFUSED: {
        String tries = userLogin.refused(user);
        group.drop();
        return new CardFailure("the card refused the PIN " + code + " for " + what + " with \""
            + alias + "\"" + (tries == null ? "" : "; " + tries) + "; " + GIVE_AGAIN);
      }
      case HeldCard.NO_SUCH_KEY:
        return new CardFailure("the card's key \"" + alias + "\" is not the key of its "
            + "certificate (" + otherKey() + "): its signature does not verify with the public "
            + "key of its certificate, so it is not used; the label names another key than its "
            + "certificate's, or another card is in the reader");
      case HeldCard.CARD_ABSENT:
        return new CardFailure("no card is in the reader to " + what + " with \"" + alias
            + "\" " + code);
      case HeldCard.CARD_CHANGED:
        return new CardFailure("the card in the reader is another card, or lacks the key \""
            + alias + "\" " + code);
      default:
        return new CardFailure("the card refused to " + what + " with \"" + alias + "\" " + code
            + "; the reason is in the platform log");
    }
  }

  /** How the card's key under the label differs from the certificate's, when the card has another. */
  abstract String otherKey();

  String droppedKeyPin() {
    return "the card key \"" + alias + "\" no longer has its own PIN: the card refused it; give "
        + "it again to KeyStore.getKey(alias, keyPin)";
  }

  String droppedPin() {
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

  /** What toString says of the key's state: destroyed, its PIN dropped, or nothing. */
  String stateText() {
    return isDestroyed() ? ", destroyed" : pin.isDropped() ? ", PIN dropped" : "";
  }

  // The key holds a PIN and a handle on this process's card: it has no meaning elsewhere.
  private void writeObject(ObjectOutputStream out) throws NotSerializableException {
    throw new NotSerializableException("a card key cannot be serialised");
  }

  private void readObject(ObjectInputStream in) throws NotSerializableException {
    throw new NotSerializableException("a card key cannot be serialised");
  }
}
