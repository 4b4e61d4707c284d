package org.qorv.provider;

import java.security.AlgorithmParameters;
import java.security.InvalidAlgorithmParameterException;
import java.security.InvalidKeyException;
import java.security.Key;
import java.security.NoSuchAlgorithmException;
import java.security.SecureRandom;
import java.security.spec.AlgorithmParameterSpec;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import javax.crypto.CipherSpi;
import javax.crypto.IllegalBlockSizeException;
import javax.crypto.NoSuchPaddingException;
import javax.crypto.ShortBufferException;

/**
 * A platform cipher under this provider's name, for a client that asks the provider it agrees
 * on a key with for the cipher that unwraps with that key as well (BouncyCastle's CMS does, for
 * the AES key wrap of an EnvelopedData to an EC key). Every call goes to the first other
 * installed provider's cipher of that name; its mode and padding are its own.
 */
final class PlatformKeyWrap extends CipherSpi {
  private final Cipher cipher;

  PlatformKeyWrap(String... names) throws NoSuchAlgorithmException {
    cipher = Platform.offering("Cipher", names, (name, provider) -> {
      try {
        return Cipher.getInstance(name, provider);
      } catch (NoSuchPaddingException e) {
        throw new NoSuchAlgorithmException(e);
      }
    });
  }

  @Override
  protected void engineSetMode(String mode) throws NoSuchAlgorithmException {
    throw new NoSuchAlgorithmException(cipher.getAlgorithm() + " has its own mode");
  }

  @Override
  protected void engineSetPadding(String padding) throws NoSuchPaddingException {
    throw new NoSuchPaddingException(cipher.getAlgorithm() + " has its own padding");
  }

  @Override
  protected int engineGetBlockSize() {
    return cipher.getBlockSize();
  }

  @Override
  protected int engineGetOutputSize(int inputLen) {
    return cipher.getOutputSize(inputLen);
  }

  @Override
  protected byte[] engineGetIV() {
    return cipher.getIV();
  }

  @Override
  protected AlgorithmParameters engineGetParameters() {
    return cipher.getParameters();
  }

  @Override
  protected void engineInit(int opmode, Key key, SecureRandom random)
      throws InvalidKeyException {
    cipher.init(opmode, key, random);
  }

  @Override
  protected void engineInit(int opmode, Key key, AlgorithmParameterSpec params,
      SecureRandom random) throws InvalidKeyException, InvalidAlgorithmParameterException {
    cipher.init(opmode, key, params, random);
  }

  @Override
  protected void engineInit(int opmode, Key key, AlgorithmParameters params, SecureRandom random)
      throws InvalidKeyException, InvalidAlgorithmParameterException {
    cipher.init(opmode, key, params, random);
  }

  @Override
  protected byte[] engineUpdate(byte[] input, int offset, int length) {
    return cipher.update(input, offset, length);
  }

  @Override
  protected int engineUpdate(byte[] input, int offset, int length, byte[] output,
      int outputOffset) throws ShortBufferException {
    return cipher.update(input, offset, length, output, outputOffset);
  }

  @Override
  protected byte[] engineDoFinal(byte[] input, int offset, int length)
      throws IllegalBlockSizeException, BadPaddingException {
    return cipher.doFinal(input, offset, length);
  }

  @Override
  protected int engineDoFinal(byte[] input, int offset, int length, byte[] output,
      int outputOffset) throws ShortBufferException, IllegalBlockSizeException,
      BadPaddingException {
    return cipher.doFinal(input, offset, length, output, outputOffset);
  }

  @Override
  protected byte[] engineWrap(Key key) throws IllegalBlockSizeException, InvalidKeyException {
    return cipher.wrap(key);
  }

  @Override
  protected Key engineUnwrap(byte[] wrappedKey, String wrappedKeyAlgorithm, int wrappedKeyType)
      throws InvalidKeyException, NoSuchAlgorithmException {
    return cipher.unwrap(wrappedKey, wrappedKeyAlgorithm, wrappedKeyType);
  }

  @Override
  protected int engineGetKeySize(Key key) throws InvalidKeyException {
    byte[] encoded = key.getEncoded();
    if (encoded == null) {
      throw new InvalidKeyException("a key without an encoding");
    }
    return encoded.length * 8;
  }
}
