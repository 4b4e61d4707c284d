package org.qorv.provider;

import java.security.InvalidAlgorithmParameterException;
import java.security.InvalidKeyException;
import java.security.Key;
import java.security.MessageDigest;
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
 *
 * <p>With a key derivation (the X9.63 KDF of CMS's ECDH schemes, RFC 5753, as BouncyCastle names
 * them: "ECDHwithSHA256KDF", by their OIDs), generateSecret of a key wrap algorithm's OID (AES
 * key wrap, 128, 192 or 256 bits) gives that key, derived from the secret and the user keying
 * material given at init (BouncyCastle's UserKeyingMaterialSpec, read by its accessor, since
 * the provider takes no library of its own).
 */
final class EcdhAgreement extends KeyAgreementSpi {
  private static final String TLS_PREMASTER = "TlsPremasterSecret";
  private static final String NIST_AES = "2.16.840.1.101.3.4.1.";

  private final String algorithm;
  private final Hashes kdf;
  private CardEcKey key;
  private byte[] peerPoint;
  private byte[] keyingMaterial;
  private KeyAgreement platform;

  /** Plain ECDH. */
  EcdhAgreement() {
    this("ECDH", null);
  }

  /** ECDH named {@code algorithm} whose keys the X9.63 KDF with {@code kdf} derives. */
  EcdhAgreement(String algorithm, Hashes kdf) {
    this.algorithm = algorithm;
    this.kdf = kdf;
  }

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
    this.keyingMaterial = null;
    this.platform = null;
    if (key instanceof CardEcKey) {
      if (params != null && kdf == null) {
        throw new InvalidAlgorithmParameterException("ECDH takes no parameters");
      }
      keyingMaterial = params == null ? null : userKeyingMaterial(params);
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
      platform = Platform.first(algorithm, provider -> {
        KeyAgreement agreement = KeyAgreement.getInstance(algorithm, provider);
        agreement.init(key, params, random);
        return agreement;
      });
    }
  }

  // The user keying material of a parameter spec that carries it (BouncyCastle's
  // UserKeyingMaterialSpec), by its public accessor.
  private static byte[] userKeyingMaterial(AlgorithmParameterSpec params)
      throws InvalidAlgorithmParameterException {
    try {
      Object material = params.getClass().getMethod("getUserKeyingMaterial").invoke(params);
      if (material == null || material instanceof byte[]) {
        return material == null ? null : ((byte[]) material).clone();
      }
    } catch (ReflectiveOperationException | SecurityException e) {
      // not a spec of user keying material: refused below
    }
    throw new InvalidAlgorithmParameterException("an ECDH key derivation takes user keying "
        + "material (a spec with getUserKeyingMaterial()), not " + params.getClass().getName());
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
    if (kdf != null) {
      throw new IllegalStateException(algorithm + " derives a key: name its algorithm");
    }
    return agreed();
  }

  // The card's secret with the peer of the last doPhase, which it uses up.
  private byte[] agreed() {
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
    if (kdf != null) {
      return derived(algorithm);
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

  // The key of an AES key wrap OID, from the X9.63 KDF: the digest of the secret, a 32-bit
  // counter from 1 and the user keying material, block after block.
  private SecretKey derived(String wrapAlgorithm) throws NoSuchAlgorithmException {
    int length = wrapKeyLength(wrapAlgorithm);
    byte[] secret = agreed();
    byte[] derived = new byte[length];
    try {
      MessageDigest digest = kdf.newDigest();
      for (int counter = 1, done = 0; done < length; counter++) {
        digest.update(secret);
        digest.update(new byte[] {(byte) (counter >>> 24), (byte) (counter >>> 16),
            (byte) (counter >>> 8), (byte) counter});
        if (keyingMaterial != null) {
          digest.update(keyingMaterial);
        }
        byte[] block = digest.digest();
        System.arraycopy(block, 0, derived, done, Math.min(block.length, length - done));
        done += block.length;
        Arrays.fill(block, (byte) 0);
      }
      return new SecretKeySpec(derived, "AES");
    } finally {
      Arrays.fill(secret, (byte) 0);
      Arrays.fill(derived, (byte) 0);
    }
  }

  // The key length of an AES key wrap (RFC 3394, and with padding, RFC 5649) by its OID.
  private static int wrapKeyLength(String wrapAlgorithm) throws NoSuchAlgorithmException {
    if (wrapAlgorithm != null && wrapAlgorithm.startsWith(NIST_AES)) {
      switch (wrapAlgorithm.substring(NIST_AES.length())) {
        case "5":
        case "8":
          return 16;
        case "25":
        case "28":
          return 24;
        case "45":
        case "48":
          return 32;
        default:
          break;
      }
    }
    throw new NoSuchAlgorithmException("an ECDH key derivation makes AES key wrap keys, named "
        + "by their OIDs (" + NIST_AES + "5, 25, 45 and their padded forms), not "
        + wrapAlgorithm);
  }
}
