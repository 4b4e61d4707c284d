package org.qorv.provider;

import java.security.AlgorithmParameters;
import java.security.InvalidAlgorithmParameterException;
import java.security.InvalidKeyException;
import java.security.InvalidParameterException;
import java.security.PrivateKey;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.security.Signature;
import java.security.SignatureException;
import java.security.SignatureSpi;
import java.security.spec.AlgorithmParameterSpec;

/**
 * A signature made by the card's private key; verification, and signing with any other key,
 * go to the platform's provider of the same algorithm. The JCA normally never hands this class
 * another key (the service names the card key as its only key class); it still can, when a
 * caller names this provider or sets parameters before choosing the key.
 */
abstract class CardSignature<K extends CardKey> extends SignatureSpi {
  private final String algorithm;
  private final Class<K> keyClass;
  private K cardKey;
  private Signature platform;
  private SecureRandom random;

  CardSignature(String algorithm, Class<K> keyClass) {
    this.algorithm = algorithm;
    this.keyClass = keyClass;
  }

  /** Forgets the data of the signature being made. */
  abstract void clearData();

  abstract void addData(byte[] data, int offset, int length) throws SignatureException;

  /** The signature of the data added since the last clearData, made with {@code key}. */
  abstract byte[] signOnCard(K key, SecureRandom random) throws SignatureException;

  /** The card key this signature signs with, or null. */
  K cardKey() {
    return cardKey;
  }

  /** Checks that the parameters set so far suit {@code key}. */
  void checkKey(K key) throws InvalidKeyException {}

  /** The parameters the platform's signature needs, or null. */
  AlgorithmParameterSpec parameters() {
    return null;
  }

  @Override
  protected void engineInitSign(PrivateKey key) throws InvalidKeyException {
    engineInitSign(key, null);
  }

  @Override
  protected void engineInitSign(PrivateKey key, SecureRandom random) throws InvalidKeyException {
    cardKey = null;
    platform = null;
    if (keyClass.isInstance(key)) {
      K card = keyClass.cast(key);
      card.checkSigning();
      checkKey(card);
      this.random = random;
      clearData();
      cardKey = card;
    } else if (key == null) {
      throw new InvalidKeyException("no key given");
    } else if (key instanceof CardKey) {
      throw new InvalidKeyException(algorithm + " cannot sign with the card's "
          + key.getAlgorithm() + " key \"" + ((CardKey) key).getAlias() + "\"");
    } else {
      platform = Platform.first(algorithm, provider -> {
        Signature s = newPlatformSignature(provider);
        s.initSign(key, random);
        return s;
      });
    }
  }

  @Override
  protected void engineInitVerify(PublicKey key) throws InvalidKeyException {
    cardKey = null;
    platform = null;
    if (key == null) {
      throw new InvalidKeyException("no key given");
    }
    platform = Platform.first(algorithm, provider -> {
      Signature s = newPlatformSignature(provider);
      s.initVerify(key);
      return s;
    });
  }

  private Signature newPlatformSignature(java.security.Provider provider)
      throws java.security.GeneralSecurityException {
    Signature s = Signature.getInstance(algorithm, provider);
    AlgorithmParameterSpec params = parameters();
    if (params != null) {
      s.setParameter(params);
    }
    return s;
  }

  /** Passes parameters set after the key on to the platform's signature. */
  void parametersChanged(AlgorithmParameterSpec params) throws InvalidAlgorithmParameterException {
    if (platform != null) {
      platform.setParameter(params);
    }
  }

  @Override
  protected void engineUpdate(byte b) throws SignatureException {
    engineUpdate(new byte[] {b}, 0, 1);
  }

  @Override
  protected void engineUpdate(byte[] data, int offset, int length) throws SignatureException {
    if (platform != null) {
      platform.update(data, offset, length);
    } else {
      addData(data, offset, length);
    }
  }

  @Override
  protected byte[] engineSign() throws SignatureException {
    if (platform != null) {
      return platform.sign();
    }
    try {
      return signOnCard(cardKey, random != null ? random : new SecureRandom());
    } finally {
      clearData();
    }
  }

  @Override
  protected boolean engineVerify(byte[] signature) throws SignatureException {
    if (platform == null) {
      throw new SignatureException("this signature was initialised for signing, not verifying");
    }
    return platform.verify(signature);
  }

  /** The card's PKCS #1 v1.5 signature of a DigestInfo or of other data up to k - 11 bytes. */
  static byte[] pkcs1(CardPrivateKey key, byte[] data, String what) throws SignatureException {
    int limit = key.modulusBytes() - 11;
    if (data.length > limit) {
      throw new SignatureException(what + " of " + data.length + " bytes is too long for a "
          + key.modulusBits() + "-bit key: at most " + limit);
    }
    try {
      return key.signPkcs1(data);
    } catch (CardFailure e) {
      throw new SignatureException(e.getMessage(), e);
    }
  }

  /** The card's raw transformation of an encoded message as long as the modulus. */
  static byte[] raw(CardPrivateKey key, byte[] encoded) throws SignatureException {
    try {
      return key.transform(encoded);
    } catch (CardFailure e) {
      throw new SignatureException(e.getMessage(), e);
    }
  }

  @Override
  protected void engineSetParameter(AlgorithmParameterSpec params)
      throws InvalidAlgorithmParameterException {
    if (params != null) {
      throw new InvalidAlgorithmParameterException(algorithm + " takes no parameters");
    }
  }

  @Override
  protected AlgorithmParameters engineGetParameters() {
    return null;
  }

  @Override
  @Deprecated
  protected void engineSetParameter(String param, Object value) {
    throw new InvalidParameterException("no parameters by name: use a parameter spec");
  }

  @Override
  @Deprecated
  protected Object engineGetParameter(String param) {
    throw new InvalidParameterException("no parameters by name");
  }
}
