package org.qorv.provider;

import java.security.InvalidAlgorithmParameterException;
import java.security.InvalidKeyException;
import java.security.Key;
import java.security.NoSuchAlgorithmException;
import java.security.PrivateKey;
import java.security.ProviderException;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.security.spec.AlgorithmParameterSpec;
import java.security.spec.ECPoint;
import java.util.Arrays;
import javax.crypto.KeyAgreement;
import javax.crypto.KeyAgreementSpi;
import javax.crypto.SecretKey;
import javax.crypto.ShortBufferException;
import javax.crypto.spec.SecretKeySpec;

/**
 * ECDH with the card's EC key (CKM_ECDH1_DERIVE, CKD_NULL): the secret is the x coordinate of
 * the shared point, as long as the curve's field, as SunEC gives it. The peer's public key must
 * be on the card key's curve and its point on that curve; a secret key is made of the secret for
 * "TlsPremasterSecret" alone, as SunEC does. Another key goes to the platform's ECDH.
 */
final class EcdhAgreement extends KeyAgreementSpi {
  private static final String ALGORITHM = "ECDH";
  private static final String TLS_PREMASTER = "TlsPremasterSecret";

  private CardEcKey key;
  private byte[] peerPoint;
  private KeyAgreement platform;

  @Override
  protected void engineInit(Key key, SecureRandom random) throws InvalidKeyException {
    try {
      engineInit(key, null, random);
    } catch (InvalidAlgorithmParameterException e) {
      throw new InvalidKeyException(e.getMessage(), e);  // no parameters were given
    }
  }

  @Override
  protected void engineInit(Key key, AlgorithmParameterSpec params, SecureRandom random)
      throws InvalidKeyException, InvalidAlgorithmParameterException {
    this.key = null;
    this.peerPoint = null;
    this.platform = null;
    if (key instanceof CardEcKey) {
      if (params != null) {
        throw new InvalidAlgorithmParameterException("ECDH takes no parameters");
      }
      CardEcKey card = (CardEcKey) key;
      card.checkPins();
      this.key = card;
    } else if (key instanceof CardKey) {
      throw new InvalidKeyException("ECDH cannot use the card's " + key.getAlgorithm()
          + " key \"" + ((CardKey) key).getAlias() + "\"");
    } else if (!(key instanceof PrivateKey)) {
      throw new InvalidKeyException("ECDH takes an EC private key, not "
          + (key == null ? "none" : key.getClass().getName()));
    } else {
      platform = Platform.first(ALGORITHM, provider -> {
        KeyAgreement agreement = KeyAgreement.getInstance(ALGORITHM, provider);
        agreement.init(key, params, random);
        return agreement;
      });
    }
  }

  @Override
  protected Key engineDoPhase(Key peer, boolean lastPhase)
      throws InvalidKeyException, IllegalStateException {
    if (platform != null) {
      return platform.doPhase(peer, lastPhase);
    }
    if (key == null) {
      throw new IllegalStateException("ECDH is not initialised with a key");
    }
    if (!lastPhase) {
      throw new IllegalStateException("ECDH is an agreement of two parties: its one phase is "
          + "the last");
    }
    if (!(peer instanceof PublicKey)) {
      throw new InvalidKeyException("ECDH takes the peer's EC public key, not "
          + (peer == null ? "none" : peer.getClass().getName()));
    }
    EcCurve curve = key.curve();
    EcCurve peerCurve = EcCurve.of((PublicKey) peer);
    if (peerCurve != curve) {
      throw new InvalidKeyException("the peer's key is on " + peerCurve.standardName
          + ", the card's key \"" + key.getAlias() + "\" on " + curve.standardName);
    }
    ECPoint point = EcdsaCheck.point((PublicKey) peer, curve);
    if (!new EcMath(curve.spec()).onCurve(point)) {
      throw new InvalidKeyException("the peer's public point is not on " + curve.standardName);
    }
    int size = (curve.bits() + 7) / 8;
    peerPoint = Bytes.concat(new byte[] {4}, Bytes.concat(
        EcdsaEncoding.fixed(point.getAffineX(), size), EcdsaEncoding.fixed(point.getAffineY(), size)));
    return null;
  }

  /** The shared secret; the agreement then needs a new doPhase, as SunEC's does. */
  @Override
  protected byte[] engineGenerateSecret() throws IllegalStateException {
    if (platform != null) {
      return platform.generateSecret();
    }
    if (key == null || peerPoint == null) {
      throw new IllegalStateException("ECDH needs init and the peer's key (doPhase) first");
    }
    byte[] point = peerPoint;
    peerPoint = null;
    try {
      return key.agree(point);
    } catch (CardFailure e) {
      throw new ProviderException(e.getMessage(), e);
    }
  }

  @Override
  protected int engineGenerateSecret(byte[] sharedSecret, int offset)
      throws IllegalStateException, ShortBufferException {
    if (platform != null) {
      return platform.generateSecret(sharedSecret, offset);
    }
    if (key == null || peerPoint == null) {
      throw new IllegalStateException("ECDH needs init and the peer's key (doPhase) first");
    }
    int size = (key.curve().bits() + 7) / 8;
    if (offset < 0 || sharedSecret == null || sharedSecret.length - offset < size) {
      throw new ShortBufferException("the shared secret needs " + size + " bytes");
    }
    byte[] secret = engineGenerateSecret();
    try {
      System.arraycopy(secret, 0, sharedSecret, offset, secret.length);
      return secret.length;
    } finally {
      Arrays.fill(secret, (byte) 0);
    }
  }

  @Override
  protected SecretKey engineGenerateSecret(String algorithm)
      throws IllegalStateException, NoSuchAlgorithmException, InvalidKeyException {
    if (platform != null) {
      return platform.generateSecret(algorithm);
    }
    if (!TLS_PREMASTER.equals(algorithm)) {
      throw new NoSuchAlgorithmException("ECDH makes a secret key for " + TLS_PREMASTER
          + " only, not " + algorithm + ": derive other keys from generateSecret() with a KDF");
    }
    byte[] secret = engineGenerateSecret();
    try {
      return new SecretKeySpec(secret, TLS_PREMASTER);
    } finally {
      Arrays.fill(secret, (byte) 0);
    }
  }
}
