package org.qorv.provider;

import java.security.PublicKey;
import java.security.interfaces.ECKey;
import java.security.interfaces.ECPublicKey;
import java.security.spec.ECParameterSpec;
import java.util.Arrays;
import org.qorv.card.Card;

/**
 * An EC private key that stays on the card: an {@link ECKey} whose parameters are those of its
 * certificate's public key (or the curve's own where the platform does not know the curve), but
 * not an {@code ECPrivateKey}, since the card keeps the private value. It signs a digest the
 * provider computed and agrees on a secret with a peer's public point, both on the held card
 * session (the per-call natives serve RSA keys only). Every signature is checked with the
 * certificate's public key before it is given out.
 */
public final class CardEcKey extends CardKey implements ECKey {
  private static final long serialVersionUID = 1L;

  private final transient PublicKey publicKey;
  private final transient EcCurve curve;

  /** The key on {@code curve} whose certificate holds {@code publicKey}; the PIN is copied. */
  CardEcKey(Card card, String alias, PublicKey publicKey, EcCurve curve, PinGroup group,
      char[] pin, int usage) {
    super(card, alias, group, pin, null, usage);
    this.publicKey = publicKey;
    this.curve = curve;
  }

  @Override
  public String getAlgorithm() {
    return "EC";
  }

  /** The domain parameters of the certificate's public key. */
  @Override
  public ECParameterSpec getParams() {
    checkUsable();
    return publicKey instanceof ECPublicKey ? ((ECPublicKey) publicKey).getParams()
        : curve.spec();
  }

  EcCurve curve() {
    return curve;
  }

  /** The certificate's public key, which checks this key's signatures. */
  PublicKey publicKey() {
    return publicKey;
  }

  /**
   * The card's r||s ECDSA signature of {@code digest}, at most as long as the curve's order
   * (the caller truncates a longer one as ECDSA does), once it verifies with the certificate's
   * public key: another key under the label, or a faulty result, is never given out.
   */
  byte[] signDigest(byte[] digest) throws CardFailure {
    byte[] signature = onHeld("sign", (user) -> HeldCard.signEc(group, user, alias, curve,
        digest));
    boolean verifies;
    try {
      verifies = EcdsaCheck.verifies(publicKey, digest, signature);
    } catch (java.security.InvalidKeyException e) {
      verifies = false;
    }
    if (!verifies) {
      throw new CardFailure("the card's signature with \"" + alias + "\" does not verify with "
          + "the public key of its certificate, so it is not given out: the label may name "
          + "another key than its certificate's, or the card computed it wrongly");
    }
    return signature;
  }

  /**
   * The card's ECDH shared secret with a peer's uncompressed point (the caller has checked it
   * lies on this key's curve): the x coordinate of the shared point, the field's size.
   */
  byte[] agree(byte[] peerPoint) throws CardFailure {
    return onHeld("agree on a secret", (user) -> HeldCard.deriveEc(group, user, alias, curve,
        peerPoint));
  }

  /** One held-session operation of this key with the user PIN. */
  private interface HeldCall {
    HeldCard.Outcome<byte[]> run(char[] user);
  }

  // The operation on the held session, unless the card refused the PIN before (RefusedPins).
  // The held session sends the user PIN for a key's own login too, and tells neither refusal
  // from the other: a refused PIN is dropped from the KeyStore and every key made with it.
  private byte[] onHeld(String what, HeldCall call) throws CardFailure {
    checkUsable();
    char[] user = pin.copyChars();
    if (user == null) {
      throw new CardFailure(droppedPin());
    }
    try {
      RefusedPins.Attempt userLogin = RefusedPins.attempt(card, RefusedPins.USER, user);
      if (userLogin.refusal() != null) {
        group.drop();
        throw new CardFailure(userLogin.refusal() + "; " + GIVE_AGAIN);
      }
      HeldCard.Outcome<byte[]> done = HeldCard.available() ? call.run(user) : null;
      if (done == null) {
        throw new CardFailure("the card's EC key \"" + alias + "\" is used on the held card "
            + "session only, which this app or libqorv-jni does not hold");
      }
      if (done.value == null) {
        throw heldRefusal(what, done.status, done.result, user, userLogin);
      }
      userLogin.accepted();
      return done.value;
    } finally {
      Arrays.fill(user, '\0');
    }
  }

  @Override
  String otherKey() {
    return "not an EC key on " + curve.standardName;
  }

  @Override
  public String toString() {
    return "card EC private key \"" + alias + "\" (" + curve.standardName + stateText() + ")";
  }
}
