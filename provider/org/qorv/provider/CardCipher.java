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
import java.util.Arrays;
import java.util.Locale;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import javax.crypto.CipherSpi;
import javax.crypto.IllegalBlockSizeException;
import javax.crypto.NoSuchPaddingException;
import javax.crypto.ShortBufferException;
import javax.crypto.spec.OAEPParameterSpec;
import javax.crypto.spec.SecretKeySpec;

/**
 * RSA with the card's private key: decryption (the card's raw decryption, with PKCS #1 v1.5 or
 * OAEP padding removed here) and the private-key transformation in ENCRYPT_MODE (PKCS #1 v1.5
 * signature padding or raw), which is what a TLS stack asks of a key it cannot use itself.
 * Any other key goes to the platform's RSA cipher.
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
public final class CardCipher extends CipherSpi {
  private enum Padding { NONE, PKCS1, OAEP }

  /** The paddings this cipher takes, as the provider's SupportedPaddings attribute. */
  static final String SUPPORTED_PADDINGS = supportedPaddings();
  // The JDK's parameters of a TLS RSA premaster secret, which no public API names.
  private static final String TLS_PREMASTER_PARAMETERS =
      "sun.security.internal.spec.TlsRsaPremasterSecretParameterSpec";
  private static final String TLS_PREMASTER = "TlsRsaPremasterSecret";

  private String modeName = "ECB";
  private String paddingName = "PKCS1Padding";
  private Padding padding = Padding.PKCS1;
  // The digest an OAEPWith<digest>AndMGF1Padding name gives; null for OAEPPadding and the OID.
  private Hashes namedDigest;

  private CardPrivateKey key;
  private int mode;
  private Oaep oaep;
  private OAEPParameterSpec oaepSpec;
  private boolean tlsPremaster;
  private SecureRandom random;
  private byte[] buffer;
  private int buffered;
  private long offered;
  private Cipher platform;

  /** RSA, PKCS #1 v1.5 padding unless the transformation names another. */
  public CardCipher() {}

  /** The cipher of the OAEP OID: OAEP, with the parameters given at init or SHA-1's. */
  static CardCipher oaep() {
    CardCipher cipher = new CardCipher();
    cipher.padding = Padding.OAEP;
    cipher.paddingName = "OAEPPadding";
    return cipher;
  }

  @Override
  protected void engineSetMode(String name) throws NoSuchAlgorithmException {
    if (!name.equalsIgnoreCase("ECB") && !name.equalsIgnoreCase("NONE")) {
      throw new NoSuchAlgorithmException("RSA takes the mode ECB or NONE, not " + name);
    }
    modeName = name;
  }

  @Override
  protected void engineSetPadding(String name) throws NoSuchPaddingException {
    String upper = name.toUpperCase(Locale.ROOT);
    Hashes digest = oaepDigestOf(upper);
    if (upper.equals("NOPADDING")) {
      padding = Padding.NONE;
    } else if (upper.equals("PKCS1PADDING")) {
      padding = Padding.PKCS1;
    } else if (upper.equals("OAEPPADDING") || digest != null) {
      padding = Padding.OAEP;
      namedDigest = digest;
    } else {
      throw new NoSuchPaddingException("RSA here takes NoPadding, PKCS1Padding, OAEPPadding or "
          + "OAEPWith<digest>AndMGF1Padding with SHA-1 to SHA-512, not " + name);
    }
    paddingName = name;
  }

  // The digest of "OAEPWITH<digest>ANDMGF1PADDING", or null for any other name.
  private static Hashes oaepDigestOf(String upperName) {
    String prefix = "OAEPWITH";
    String suffix = "ANDMGF1PADDING";
    if (!upperName.startsWith(prefix) || !upperName.endsWith(suffix)
        || upperName.length() <= prefix.length() + suffix.length()) {
      return null;
    }
    String digest = upperName.substring(prefix.length(), upperName.length() - suffix.length());
    Hashes hash = Hashes.named(digest);
    return hash != null && (digest.equals(hash.standardName) || digest.equals(hash.name()))
        ? hash : null;
  }

  private static String supportedPaddings() {
    StringBuilder names = new StringBuilder("NOPADDING|PKCS1PADDING|OAEPPADDING");
    for (Hashes hash : Hashes.values()) {
      names.append("|OAEPWITH").append(hash.standardName).append("ANDMGF1PADDING");
      names.append("|OAEPWITH").append(hash.name()).append("ANDMGF1PADDING");
    }
    return names.toString();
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
      this.random = random;
    } else if (key == null) {
      throw new InvalidKeyException("no key given");
    } else if (key instanceof CardKey) {
      throw new InvalidKeyException("an RSA cipher cannot use the card's " + key.getAlgorithm()
          + " key \"" + ((CardKey) key).getAlias() + "\"");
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
    if (decrypting) {
      cardKey.checkDecrypting();
    } else {
      cardKey.checkSigning();
    }
    tlsPremaster = false;
    if (padding == Padding.PKCS1 && decrypting && params != null
        && params.getClass().getName().equals(TLS_PREMASTER_PARAMETERS)) {
      // Its versions are in a package the JDK does not export; the JDK's own TLS server
      // checks them itself after a DECRYPT_MODE doFinal through any provider but its own.
      tlsPremaster = true;
      params = null;
    }
    if (padding == Padding.OAEP) {
      if (!decrypting) {
        throw new InvalidKeyException("OAEP encryption is done with the public key");
      }
      if (params == null) {
        params = namedDigest == null ? OAEPParameterSpec.DEFAULT
            : PlatformOaep.named(paddingName, namedDigest, cardKey.getModulus());
      }
      oaep = Oaep.of(params);
      oaepSpec = (OAEPParameterSpec) params;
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
      throw new IllegalBlockSizeException("RSA/" + modeName + "/" + paddingName + " takes at "
          + "most " + limit + " bytes with a " + key.modulusBits() + "-bit key, not " + offered);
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
    if (tlsPremaster && algorithm.equals(TLS_PREMASTER)) {
      return premasterSecret(wrapped);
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
