package org.qorv.provider;

import java.security.AlgorithmParameters;
import java.security.InvalidAlgorithmParameterException;
import java.security.InvalidKeyException;
import java.security.Key;
import java.security.NoSuchAlgorithmException;
import java.security.SecureRandom;
import java.security.interfaces.RSAKey;
import java.security.spec.AlgorithmParameterSpec;
import java.security.spec.InvalidParameterSpecException;
import javax.crypto.BadPaddingException;
import javax.crypto.CipherSpi;
import javax.crypto.IllegalBlockSizeException;
import javax.crypto.NoSuchPaddingException;
import javax.crypto.ShortBufferException;
import javax.crypto.spec.OAEPParameterSpec;

/**
 * The provider's RSA cipher. Its init chooses the role by the key, once: the card's RSA with a
 * card key ({@link CardKeyCipher}), the platform's cipher of the same transformation with any
 * other ({@link PlatformCipher}); every later call is the role's.
 */
public final class CardCipher extends CipherSpi {
  /** The paddings this cipher takes, as the provider's SupportedPaddings attribute. */
  static final String SUPPORTED_PADDINGS = RsaTransformation.SUPPORTED_PADDINGS;

  private RsaTransformation transformation = RsaTransformation.DEFAULT;
  private CipherRole role = CipherRole.NONE;

  /** RSA, PKCS #1 v1.5 padding unless the transformation names another. */
  public CardCipher() {}

  /** The cipher of the OAEP OID: OAEP, with the parameters given at init or SHA-1's. */
  static CardCipher oaep() {
    CardCipher cipher = new CardCipher();
    cipher.transformation = RsaTransformation.OAEP_OID;
    return cipher;
  }

  @Override
  protected void engineSetMode(String name) throws NoSuchAlgorithmException {
    transformation = transformation.withMode(name);
  }

  @Override
  protected void engineSetPadding(String name) throws NoSuchPaddingException {
    transformation = transformation.withPadding(name);
  }

  @Override
  protected void engineInit(int opmode, Key key, SecureRandom random) throws InvalidKeyException {
    try {
      engineInit(opmode, key, (AlgorithmParameterSpec) null, random);
    } catch (InvalidAlgorithmParameterException e) {
      throw new InvalidKeyException(e.getMessage(), e);
    }
  }

  @Override
  protected void engineInit(int opmode, Key key, AlgorithmParameters params, SecureRandom random)
      throws InvalidKeyException, InvalidAlgorithmParameterException {
    AlgorithmParameterSpec spec = null;
    if (params != null) {
      try {
        spec = params.getParameterSpec(OAEPParameterSpec.class);
      } catch (InvalidParameterSpecException e) {
        throw new InvalidAlgorithmParameterException("RSA takes OAEP parameters only", e);
      }
    }
    engineInit(opmode, key, spec, random);
  }

  @Override
  protected void engineInit(int opmode, Key key, AlgorithmParameterSpec params,
      SecureRandom random) throws InvalidKeyException, InvalidAlgorithmParameterException {
    role = CipherRole.NONE;
    if (key == null) {
      throw new InvalidKeyException(Platform.NO_KEY);
    }
    if (key instanceof CardKey && !(key instanceof CardPrivateKey)) {
      throw new InvalidKeyException("an RSA cipher cannot use the card's " + key.getAlgorithm()
          + " key \"" + ((CardKey) key).getAlias() + "\"");
    }
    role = key instanceof CardPrivateKey
        ? CardKeyCipher.init(transformation, opmode, (CardPrivateKey) key, params, random)
        : PlatformCipher.init(transformation, opmode, key, params, random);
  }

  @Override
  protected byte[] engineUpdate(byte[] input, int offset, int length) {
    return role.update(input, offset, length);
  }

  @Override
  protected int engineUpdate(byte[] input, int offset, int length, byte[] output,
      int outputOffset) throws ShortBufferException {
    return role.update(input, offset, length, output, outputOffset);
  }

  @Override
  protected byte[] engineDoFinal(byte[] input, int offset, int length)
      throws IllegalBlockSizeException, BadPaddingException {
    return role.doFinal(input, offset, length);
  }

  @Override
  protected int engineDoFinal(byte[] input, int offset, int length, byte[] output,
      int outputOffset) throws ShortBufferException, IllegalBlockSizeException,
      BadPaddingException {
    return role.doFinal(input, offset, length, output, outputOffset);
  }

  @Override
  protected byte[] engineWrap(Key keyToWrap) throws IllegalBlockSizeException,
      InvalidKeyException {
    return role.wrap(keyToWrap);
  }

  @Override
  protected Key engineUnwrap(byte[] wrapped, String algorithm, int type)
      throws InvalidKeyException, NoSuchAlgorithmException {
    return role.unwrap(wrapped, algorithm, type);
  }

  @Override
  protected int engineGetBlockSize() {
    return role.blockSize();
  }

  @Override
  protected int engineGetOutputSize(int inputLength) {
    return role.outputSize(inputLength);
  }

  @Override
  protected byte[] engineGetIV() {
    return role.iv();
  }

  @Override
  protected AlgorithmParameters engineGetParameters() {
    return role.parameters();
  }

  @Override
  protected int engineGetKeySize(Key key) throws InvalidKeyException {
    if (key instanceof RSAKey) {
      return ((RSAKey) key).getModulus().bitLength();
    }
    throw new InvalidKeyException("not an RSA key: " + (key == null ? "null" : key.getClass()));
  }
}
