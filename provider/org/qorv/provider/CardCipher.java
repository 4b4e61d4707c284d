package org.qorv.provider;

import java.security.AlgorithmParameters;
import java.security.InvalidAlgorithmParameterException;
import java.security.InvalidKeyException;
import java.security.Key;
import java.security.NoSuchAlgorithmException;
import java.security.ProviderException;
import java.security.SecureRandom;
import java.security.interfaces.RSAKey;
import java.security.spec.AlgorithmParameterSpec;
import java.security.spec.InvalidParameterSpecException;
import java.security.spec.MGF1ParameterSpec;
import java.util.Arrays;
import java.util.Locale;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import javax.crypto.CipherSpi;
import javax.crypto.IllegalBlockSizeException;
import javax.crypto.NoSuchPaddingException;
import javax.crypto.ShortBufferException;
import javax.crypto.spec.OAEPParameterSpec;
import javax.crypto.spec.PSource;
import javax.crypto.spec.SecretKeySpec;

/**
 * RSA with the card's private key: decryption (PKCS #1 v1.5, raw, or OAEP decoded here from
 * the raw decryption) and the private-key transformation in ENCRYPT_MODE (PKCS #1 v1.5
 * signature padding or raw), which is what a TLS stack asks of a key it cannot use itself.
 * Any other key goes to the platform's RSA cipher.
 */
public final class CardCipher extends CipherSpi {
  private enum Padding { NONE, PKCS1, OAEP }

  private static final OAEPParameterSpec OAEP_SHA256 = new OAEPParameterSpec("SHA-256", "MGF1",
      MGF1ParameterSpec.SHA1, PSource.PSpecified.DEFAULT);

  private String modeName = "ECB";
  private String paddingName = "PKCS1Padding";
  private Padding padding = Padding.PKCS1;
  private OAEPParameterSpec namedOaep;

  private CardPrivateKey key;
  private int mode;
  private Oaep oaep;
  private OAEPParameterSpec oaepSpec;
  private byte[] buffer;
  private int buffered;
  private long offered;
  private Cipher platform;

  @Override
  protected void engineSetMode(String name) throws NoSuchAlgorithmException {
    if (!name.equalsIgnoreCase("ECB") && !name.equalsIgnoreCase("NONE")) {
      throw new NoSuchAlgorithmException("RSA takes the mode ECB or NONE, not " + name);
    }
    modeName = name;
  }

  @Override
  protected void engineSetPadding(String name) throws NoSuchPaddingException {
    switch (name.toUpperCase(Locale.ROOT)) {
      case "NOPADDING":
        padding = Padding.NONE;
        break;
      case "PKCS1PADDING":
        padding = Padding.PKCS1;
        break;
      case "OAEPPADDING":
      case "OAEPWITHSHA-1ANDMGF1PADDING":
      case "OAEPWITHSHA1ANDMGF1PADDING":
        padding = Padding.OAEP;
        namedOaep = OAEPParameterSpec.DEFAULT;
        break;
      case "OAEPWITHSHA-256ANDMGF1PADDING":
        // As the JDK's and Android's providers have it: MGF1 with SHA-1 unless a spec says else.
        padding = Padding.OAEP;
        namedOaep = OAEP_SHA256;
        break;
      default:
        throw new NoSuchPaddingException("RSA here takes NoPadding, PKCS1Padding or OAEP with "
            + "SHA-1 or SHA-256, not " + name);
    }
    paddingName = name;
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
    this.key = null;
    platform = null;
    if (key instanceof CardPrivateKey) {
      initCard(opmode, (CardPrivateKey) key, params);
    } else if (key == null) {
      throw new InvalidKeyException("no key given");
    } else {
      String transformation = "RSA/" + modeName + "/" + paddingName;
      platform = Platform.first(transformation, provider -> {
        Cipher c = Cipher.getInstance(transformation, provider);
        c.init(opmode, key, params, random);
        return c;
      });
    }
  }

  private void initCard(int opmode, CardPrivateKey cardKey, AlgorithmParameterSpec params)
      throws InvalidKeyException, InvalidAlgorithmParameterException {
    cardKey.checkUsable();
    boolean decrypting = opmode == Cipher.DECRYPT_MODE || opmode == Cipher.UNWRAP_MODE;
    if (!decrypting && opmode != Cipher.ENCRYPT_MODE) {
      throw new InvalidKeyException("a card key decrypts, unwraps and transforms "
          + "(ENCRYPT_MODE); wrapping is done with the public key");
    }
    if (padding == Padding.OAEP) {
      if (!decrypting) {
        throw new InvalidKeyException("OAEP encryption is done with the public key");
      }
      oaep = Oaep.of(params != null ? params : namedOaep);
      oaepSpec = params != null ? (OAEPParameterSpec) params : namedOaep;
      if (cardKey.modulusBytes() < oaep.minimumModulusBytes()) {
        throw new InvalidKeyException("a " + cardKey.modulusBits() + "-bit key is too short for "
            + "OAEP with " + oaepSpec.getDigestAlgorithm());
      }
    } else if (params != null) {
      throw new InvalidAlgorithmParameterException("RSA/" + modeName + "/" + paddingName
          + " takes no parameters");
    }
    key = cardKey;
    mode = opmode;
    buffer = new byte[cardKey.modulusBytes()];
    buffered = 0;
    offered = 0;
  }

  @Override
  protected byte[] engineUpdate(byte[] input, int offset, int length) {
    if (platform != null) {
      return platform.update(input, offset, length);
    }
    keep(input, offset, length);
    return new byte[0];
  }

  @Override
  protected int engineUpdate(byte[] input, int offset, int length, byte[] output,
      int outputOffset) throws ShortBufferException {
    if (platform != null) {
      return platform.update(input, offset, length, output, outputOffset);
    }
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
  protected byte[] engineDoFinal(byte[] input, int offset, int length)
      throws IllegalBlockSizeException, BadPaddingException {
    if (platform != null) {
      return platform.doFinal(input, offset, length);
    }
    keep(input, offset, length);
    try {
      return finish();
    } finally {
      Arrays.fill(buffer, (byte) 0);
      buffered = 0;
      offered = 0;
    }
  }

  @Override
  protected int engineDoFinal(byte[] input, int offset, int length, byte[] output,
      int outputOffset) throws ShortBufferException, IllegalBlockSizeException,
      BadPaddingException {
    if (platform != null) {
      return platform.doFinal(input, offset, length, output, outputOffset);
    }
    if (output.length - outputOffset < engineGetOutputSize(length)) {
      throw new ShortBufferException("the output needs " + engineGetOutputSize(length)
          + " bytes");
    }
    byte[] result = engineDoFinal(input, offset, length);
    System.arraycopy(result, 0, output, outputOffset, result.length);
    return result.length;
  }

  private byte[] finish() throws IllegalBlockSizeException, BadPaddingException {
    int size = key.modulusBytes();
    int limit = mode == Cipher.ENCRYPT_MODE && padding == Padding.PKCS1 ? size - 11 : size;
    if (offered > limit) {
      throw new IllegalBlockSizeException("RSA/" + modeName + "/" + paddingName + " takes at "
          + "most " + limit + " bytes with a " + key.modulusBits() + "-bit key, not " + offered);
    }
    byte[] data = Arrays.copyOf(buffer, buffered);
    if (mode == Cipher.ENCRYPT_MODE) {
      return padding == Padding.PKCS1 ? refusedIfNull(key.signPkcs1(data))
          : refusedIfNull(key.transform(blockBelowModulus(data), false));
    }
    byte[] block = blockBelowModulus(data);
    switch (padding) {
      case PKCS1:
        byte[] message = key.decrypt(block, true);
        if (message == null) {
          throw new BadPaddingException("the card could not decrypt the block: not for this "
              + "key, or not PKCS #1 v1.5 (the reason is in the platform log)");
        }
        return message;
      case NONE:
        return refusedIfNull(key.decrypt(block, false));
      default:
        return oaep.decode(refusedIfNull(key.decrypt(block, false)));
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

  private byte[] refusedIfNull(byte[] result) {
    if (result == null) {
      throw new ProviderException("the card refused the operation with \"" + key.getAlias()
          + "\" (the reason is in the platform log)");
    }
    return result;
  }

  @Override
  protected byte[] engineWrap(Key keyToWrap) throws IllegalBlockSizeException,
      InvalidKeyException {
    if (platform == null) {
      throw new IllegalStateException("this cipher is not initialised for wrapping");
    }
    return platform.wrap(keyToWrap);
  }

  @Override
  protected Key engineUnwrap(byte[] wrapped, String algorithm, int type)
      throws InvalidKeyException, NoSuchAlgorithmException {
    if (platform != null) {
      return platform.unwrap(wrapped, algorithm, type);
    }
    if (type != Cipher.SECRET_KEY) {
      throw new InvalidKeyException("a card key unwraps secret keys only");
    }
    byte[] encoded = null;
    try {
      encoded = engineDoFinal(wrapped, 0, wrapped.length);
      return new SecretKeySpec(encoded, algorithm);
    } catch (IllegalBlockSizeException | BadPaddingException e) {
      throw new InvalidKeyException("the wrapped key could not be unwrapped", e);
    } finally {
      if (encoded != null) {
        Arrays.fill(encoded, (byte) 0);
      }
    }
  }

  @Override
  protected int engineGetBlockSize() {
    return platform != null ? platform.getBlockSize() : 0;
  }

  @Override
  protected int engineGetOutputSize(int inputLength) {
    if (platform != null) {
      return platform.getOutputSize(inputLength);
    }
    return key != null ? key.modulusBytes() : 0;
  }

  @Override
  protected byte[] engineGetIV() {
    return platform != null ? platform.getIV() : null;
  }

  @Override
  protected AlgorithmParameters engineGetParameters() {
    if (platform != null) {
      return platform.getParameters();
    }
    if (key == null || oaepSpec == null) {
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

  @Override
  protected int engineGetKeySize(Key key) throws InvalidKeyException {
    if (key instanceof RSAKey) {
      return ((RSAKey) key).getModulus().bitLength();
    }
    throw new InvalidKeyException("not an RSA key: " + (key == null ? "null" : key.getClass()));
  }
}
