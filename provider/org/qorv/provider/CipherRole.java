package org.qorv.provider;

import java.security.AlgorithmParameters;
import java.security.InvalidKeyException;
import java.security.Key;
import java.security.NoSuchAlgorithmException;
import javax.crypto.BadPaddingException;
import javax.crypto.IllegalBlockSizeException;
import javax.crypto.ShortBufferException;

/**
 * What a {@link CardCipher} does once its key chose: the card's RSA with a card key
 * ({@link CardKeyCipher}), or the platform's cipher with any other ({@link PlatformCipher}).
 * The answers here are those of a cipher with no key yet ({@link #NONE}); each role overrides
 * what it does. The JCA makes no update, doFinal, wrap or unwrap call before an init, so their
 * refusals here meet only a role without that call: the card's cipher does not wrap.
 */
abstract class CipherRole {
  /** The role of a cipher not initialised, or whose last init failed. */
  static final CipherRole NONE = new CipherRole() {};

  byte[] update(byte[] input, int offset, int length) {
    throw notInitialised();
  }

  int update(byte[] input, int offset, int length, byte[] output, int outputOffset)
      throws ShortBufferException {
    throw notInitialised();
  }

  byte[] doFinal(byte[] input, int offset, int length) throws IllegalBlockSizeException,
      BadPaddingException {
    throw notInitialised();
  }

  int doFinal(byte[] input, int offset, int length, byte[] output, int outputOffset)
      throws ShortBufferException, IllegalBlockSizeException, BadPaddingException {
    throw notInitialised();
  }

  byte[] wrap(Key keyToWrap) throws IllegalBlockSizeException, InvalidKeyException {
    throw new IllegalStateException("this cipher is not initialised for wrapping");
  }

  Key unwrap(byte[] wrapped, String algorithm, int type) throws InvalidKeyException,
      NoSuchAlgorithmException {
    throw notInitialised();
  }

  int blockSize() {
    return 0;
  }

  int outputSize(int inputLength) {
    return 0;
  }

  byte[] iv() {
    return null;
  }

  AlgorithmParameters parameters() {
    return null;
  }

  private static IllegalStateException notInitialised() {
    return new IllegalStateException("this cipher is not initialised");
  }
}
