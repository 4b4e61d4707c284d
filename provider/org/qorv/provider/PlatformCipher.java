package org.qorv.provider;

import java.security.AlgorithmParameters;
import java.security.InvalidKeyException;
import java.security.Key;
import java.security.NoSuchAlgorithmException;
import java.security.SecureRandom;
import java.security.spec.AlgorithmParameterSpec;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import javax.crypto.IllegalBlockSizeException;
import javax.crypto.ShortBufferException;

/**
 * The platform's cipher of the same transformation, for a key that is not the card's. The JCA
 * hands this provider such a key only when the caller names the provider, or asks the cipher
 * something before its init (the JCA then keeps the first provider it found): public-key
 * encryption with the card's certificate, say. Every call goes to the platform's cipher as it is.
 */
final class PlatformCipher extends CipherRole {
  private final Cipher platform;

  private PlatformCipher(Cipher platform) {
    this.platform = platform;
  }

  /** The first other installed provider's cipher that takes {@code key} for the transformation. */
  static PlatformCipher init(RsaTransformation transformation, int opmode, Key key,
      AlgorithmParameterSpec params, SecureRandom random) throws InvalidKeyException {
    String name = transformation.name();
    return new PlatformCipher(Platform.first(name, provider -> {
      Cipher c = Cipher.getInstance(name, provider);
      c.init(opmode, key, params, random);
      return c;
    }));
  }

  @Override
  byte[] update(byte[] input, int offset, int length) {
    return platform.update(input, offset, length);
  }

  @Override
  int update(byte[] input, int offset, int length, byte[] output, int outputOffset)
      throws ShortBufferException {
    return platform.update(input, offset, length, output, outputOffset);
  }

  @Override
  byte[] doFinal(byte[] input, int offset, int length) throws IllegalBlockSizeException,
      BadPaddingException {
    return platform.doFinal(input, offset, length);
  }

  @Override
  int doFinal(byte[] input, int offset, int length, byte[] output, int outputOffset)
      throws ShortBufferException, IllegalBlockSizeException, BadPaddingException {
    return platform.doFinal(input, offset, length, output, outputOffset);
  }

  @Override
  byte[] wrap(Key keyToWrap) throws IllegalBlockSizeException, InvalidKeyException {
    return platform.wrap(keyToWrap);
  }

  @Override
  Key unwrap(byte[] wrapped, String algorithm, int type) throws InvalidKeyException,
      NoSuchAlgorithmException {
    return platform.unwrap(wrapped, algorithm, type);
  }

  @Override
  int blockSize() {
    return platform.getBlockSize();
  }

  @Override
  int outputSize(int inputLength) {
    return platform.getOutputSize(inputLength);
  }

  @Override
  byte[] iv() {
    return platform.getIV();
  }

  @Override
  AlgorithmParameters parameters() {
    return platform.getParameters();
  }
}
