package org.qorv.provider;

import java.security.AlgorithmParameters;
import java.security.InvalidAlgorithmParameterException;
import java.security.InvalidKeyException;
import java.security.Key;
import java.security.NoSuchAlgorithmException;
import java.security.ProviderException;
import java.security.SecureRandom;
import java.security.spec.AlgorithmParameterSpec;
import java.security.spec.InvalidParameterSpecException;
import java.util.Arrays;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import javax.crypto.IllegalBlockSizeException;
import javax.crypto.ShortBufferException;
import javax.crypto.spec.OAEPParameterSpec;
import javax.crypto.spec.SecretKeySpec;
import org.qorv.provider.RsaTransformation.Padding;

/**
 * RSA with the card's private key: decryption (the card's raw decryption, with PKCS #1 v1.5 or
 * OAEP padding removed here) and the private-key transformation in ENCRYPT_MODE (PKCS #1 v1.5
 * signature padding or raw), which is what a TLS stack asks of a key it cannot use itself.
 *
 * <p>PKCS #1 v1.5 decryption is one raw decryption on the card and a check here that looks at
 * every byte: the card is called once whatever the padding holds, so neither the number of card
 * calls nor what happens to the PIN tells a caller whether it was right. An empty message
 * decrypts to an empty array. A refusal ({@link PaddingRefusal}) costs about what a result
 * costs, as the JDK's TLS server needs of DECRYPT_MODE for a provider not its own.
 * {@code UNWRAP_MODE} takes the JDK's TlsRsaPremasterSecretParameterSpec and then unwraps a
 * "TlsRsaPremasterSecret" as RFC 5246 7.4.7.1 asks: 48 random bytes in place of a block that is
 * not a PKCS #1 v1.5 encryption of 48 bytes, never an exception that says so.
 *
 * <p>{@code OAEPWith<digest>AndMGF1Padding} leaves MGF1's digest open, and platforms differ;
 * without parameters at init it means what the platform's first other provider means by it
 * ({@link PlatformOaep}).
 */
final class CardKeyCipher extends CipherRole {
  // The JDK's parameters of a TLS RSA premaster secret, which no public API names.
  private static final String TLS_PREMASTER_PARAMETERS =
      "sun.security.internal.spec.TlsRsaPremasterSecretParameterSpec";
  private static final String TLS_PREMASTER = "TlsRsaPremasterSecret";

  private final RsaTransformation transformation;
  private final Padding padding;
  private final CardPrivateKey key;
  private final int mode;
  private final SecureRandom random;
  private final boolean tlsPremaster;
  private final byte[] buffer;
  private Oaep oaep;
  private OAEPParameterSpec oaepSpec;
  private int buffered;
  private long offered;

  private CardKeyCipher(RsaTransformation transformation, CardPrivateKey key, int mode,
      SecureRandom random, boolean tlsPremaster) {
    this.transformation = transformation;
    this.padding = transformation.padding;
    this.key = key;
    this.mode = mode;
    this.random = random;
    this.tlsPremaster = tlsPremaster;
    this.buffer = new byte[key.modulusBytes()];
  }

  /** The card's cipher of {@code cardKey} for {@code opmode}, once the key may do it. */
  static CardKeyCipher init(RsaTransformation transformation, int opmode, CardPrivateKey cardKey,
      AlgorithmParameterSpec params, SecureRandom random) throws InvalidKeyException,
      InvalidAlgorithmParameterException {
    cardKey.checkUsable();
    boolean decrypting = opmode == Cipher.DECRYPT_MODE || opmode == Cipher.UNWRAP_MODE;
    if (!decrypting && opmode != Cipher.ENCRYPT_MODE) {
      throw new InvalidKeyException("a card key decrypts, unwraps and transforms "
          + "(ENCRYPT_MODE); wrapping is done with the public key");
    }
    if (decrypting) {
      cardKey.checkDecrypting();
    } else {
      cardKey.checkSigning();
    }
    Padding padding = transformation.padding;
    boolean tlsPremaster = false;
    if (padding == Padding.PKCS1 && decrypting && params != null
        && params.getClass().getName().equals(TLS_PREMASTER_PARAMETERS)) {
      // Its versions are in a package the JDK does not export; the JDK's own TLS server
      // checks them itself after a DECRYPT_MODE doFinal through any provider but its own.
      tlsPremaster = true;
      params = null;
    }
    CardKeyCipher cipher =
        new CardKeyCipher(transformation, cardKey, opmode, random, tlsPremaster);
    if (padding == Padding.OAEP) {
      cipher.initOaep(decrypting, params);
    } else if (params != null) {
      throw new InvalidAlgorithmParameterException(transformation.name()
          + " takes no parameters");
    }
    return cipher;
  }

  private void initOaep(boolean decrypting, AlgorithmParameterSpec params)
      throws InvalidKeyException, InvalidAlgorithmParameterException {
    if (!decrypting) {
      throw new InvalidKeyException("OAEP encryption is done with the public key");
    }
    if (params == null) {
      params = transformation.namedDigest == null ? OAEPParameterSpec.DEFAULT
          : PlatformOaep.named(transformation.paddingName, transformation.namedDigest,
              key.getModulus());
    }
    oaep = Oaep.of(params);
    oaepSpec = (OAEPParameterSpec) params;
    if (key.modulusBytes() < oaep.minimumModulusBytes()) {
      throw new InvalidKeyException("a " + key.modulusBits() + "-bit key is too short for "
          + "OAEP with " + oaepSpec.getDigestAlgorithm());
    }
  }

  @Override
  byte[] update(byte[] input, int offset, int length) {
    keep(input, offset, length);
    return new byte[0];
  }

  @Override
  int update(byte[] input, int offset, int length, byte[] output, int outputOffset) {
    keep(input, offset, length);
    return 0;
  }

  // Keeps at most one block; beyond it the input is only counted, for the error at the end.
  private void keep(byte[] input, int offset, int length) {
    if (input == null || length <= 0) {
      return;
    }
    offered += length;
    if (offered <= buffer.length) {
      System.arraycopy(input, offset, buffer, buffered, length);
      buffered += length;
    }
  }

  @Override
  byte[] doFinal(byte[] input, int offset, int length) throws IllegalBlockSizeException,
      BadPaddingException {
    byte[] result = finish(input, offset, length);
    // A wrong padding is refused here, once the work a result needs is done, outside every
    // handler of this provider and with no stack trace (a small method, which the JIT may
    // inline into its caller): so a refusal costs about what a result costs.
    if (result == null) {
      throw new PaddingRefusal(padding == Padding.OAEP ? Oaep.FAILURE : Pkcs1.FAILURE);
    }
    return result;
  }

  @Override
  int doFinal(byte[] input, int offset, int length, byte[] output, int outputOffset)
      throws ShortBufferException, IllegalBlockSizeException, BadPaddingException {
    if (output.length - outputOffset < outputSize(length)) {
      throw new ShortBufferException("the output needs " + outputSize(length) + " bytes");
    }
    byte[] result = doFinal(input, offset, length);
    System.arraycopy(result, 0, output, outputOffset, result.length);
    return result.length;
  }

  // The result of the input kept and this last part, or null when the padding is wrong; the
  // input is wiped either way.
  private byte[] finish(byte[] input, int offset, int length) throws IllegalBlockSizeException,
      BadPaddingException {
    keep(input, offset, length);
    try {
      return result();
    } finally {
      Arrays.fill(buffer, (byte) 0);
      buffered = 0;
      offered = 0;
    }
  }

  private byte[] result() throws IllegalBlockSizeException, BadPaddingException {
    int size = key.modulusBytes();
    int limit = mode == Cipher.ENCRYPT_MODE && padding == Padding.PKCS1 ? size - 11 : size;
    if (offered > limit) {
      throw new IllegalBlockSizeException(transformation.name() + " takes at most " + limit
          + " bytes with a " + key.modulusBits() + "-bit key, not " + offered);
    }
    byte[] data = Arrays.copyOf(buffer, buffered);
    if (mode == Cipher.ENCRYPT_MODE) {
      return onCard(() -> padding == Padding.PKCS1 ? key.signPkcs1(data)
          : key.transform(blockBelowModulus(data)));
    }
    byte[] block = blockBelowModulus(data);
    byte[] em = onCard(() -> key.decryptRaw(block));
    if (padding == Padding.NONE) {
      return em;
    }
    try {
      return padding == Padding.PKCS1 ? Pkcs1.unpad(em) : oaep.decode(em);
    } finally {
      Arrays.fill(em, (byte) 0);
    }
  }

  private interface CardStep {
    byte[] run() throws CardFailure, BadPaddingException;
  }

  // A card call; what the card could not do is the provider's failure, not the data's.
  private static byte[] onCard(CardStep step) throws BadPaddingException {
    try {
      return step.run();
    } catch (CardFailure e) {
      throw new ProviderException(e.getMessage(), e);
    }
  }

  // The data as a block as long as the modulus, checked to be below it (what the card requires).
  private byte[] blockBelowModulus(byte[] data) throws BadPaddingException {
    byte[] block = Bytes.leftPad(data, key.modulusBytes());
    if (!Bytes.below(block, key.getModulus())) {
      throw new BadPaddingException(padding == Padding.OAEP ? Oaep.FAILURE
          : "the data is not below the modulus");
    }
    return block;
  }

  @Override
  Key unwrap(byte[] wrapped, String algorithm, int type) throws InvalidKeyException {
    if (type != Cipher.SECRET_KEY) {
      throw new InvalidKeyException("a card key unwraps secret keys only");
    }
    if (tlsPremaster && algorithm.equals(TLS_PREMASTER)) {
      return premasterSecret(wrapped);
    }
    byte[] encoded = null;
    try {
      encoded = doFinal(wrapped, 0, wrapped.length);
      return new SecretKeySpec(encoded, algorithm);
    } catch (IllegalBlockSizeException | BadPaddingException e) {
      throw new InvalidKeyException("the wrapped key could not be unwrapped", e);
    } finally {
      if (encoded != null) {
        Arrays.fill(encoded, (byte) 0);
      }
    }
  }

  private Key premasterSecret(byte[] wrapped) throws InvalidKeyException {
    if (wrapped.length > key.modulusBytes()) {
      throw new InvalidKeyException("the wrapped key is longer than the modulus");
    }
    byte[] em = null;
    byte[] secret = null;
    try {
      byte[] block = blockBelowModulus(Bytes.leftPad(wrapped, key.modulusBytes()));
      em = key.decryptRaw(block);
      secret = Pkcs1.premasterSecret(em, random != null ? random : new SecureRandom());
      return new SecretKeySpec(secret, TLS_PREMASTER);
    } catch (BadPaddingException | CardFailure e) {
      // not below the modulus, or the card's refusal: neither depends on the padding
      throw new InvalidKeyException(e.getMessage(), e);
    } finally {
      if (em != null) {
        Arrays.fill(em, (byte) 0);
      }
      if (secret != null) {
        Arrays.fill(secret, (byte) 0);
      }
    }
  }

  @Override
  int outputSize(int inputLength) {
    return key.modulusBytes();
  }

  @Override
  AlgorithmParameters parameters() {
    if (oaepSpec == null) {
      return null;
    }
    try {
      AlgorithmParameters params = AlgorithmParameters.getInstance("OAEP");
      params.init(oaepSpec);
      return params;
    } catch (NoSuchAlgorithmException | InvalidParameterSpecException e) {
      return null;
    }
  }
}
