package org.qorv.provider;

import java.math.BigInteger;
import java.security.AlgorithmParameters;
import java.security.GeneralSecurityException;
import java.security.KeyFactory;
import java.security.NoSuchAlgorithmException;
import java.security.Provider;
import java.security.PublicKey;
import java.security.Security;
import java.security.spec.AlgorithmParameterSpec;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.RSAPublicKeySpec;
import java.util.Locale;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentMap;
import javax.crypto.Cipher;
import javax.crypto.NoSuchPaddingException;
import javax.crypto.spec.OAEPParameterSpec;
import javax.crypto.spec.PSource;

/**
 * What the platform means by {@code OAEPWith<digest>AndMGF1Padding}. The name leaves MGF1's
 * digest open, and platforms differ: the JDK's SunJCE takes SHA-1, BouncyCastle and Android's
 * Conscrypt the OAEP digest. A sender on this platform encrypts with what its first RSA provider
 * means, so that provider's Cipher of the same name is asked for its parameters, once per
 * provider and name; SHA-1 is taken only when no other provider tells.
 */
final class PlatformOaep {
  // Keyed by provider name and padding name. An empty answer stands for a provider that does
  // not offer the name, so that it is not asked again.
  private static final ConcurrentMap<String, MGF1ParameterSpec> ANSWERS =
      new ConcurrentHashMap<>();
  private static final MGF1ParameterSpec NOT_OFFERED = new MGF1ParameterSpec("not offered");
  private static final BigInteger PROBE_EXPONENT = BigInteger.valueOf(65537);

  private PlatformOaep() {}

  /**
   * The parameters of {@code padding} ("OAEPWithSHA-256AndMGF1Padding" and the like, naming
   * {@code digest}): that digest, MGF1 with the digest the platform's first other provider of
   * the name uses, the empty label. A provider that tells its parameters only once initialised
   * is initialised for encryption with {@code modulus}, the card key's (it encrypts nothing).
   */
  static OAEPParameterSpec named(String padding, Hashes digest, BigInteger modulus) {
    String transformation = "RSA/ECB/" + padding;
    for (Provider provider : Security.getProviders()) {
      if (provider instanceof QorvProvider) {
        continue;
      }
      String key = provider.getName() + "/" + padding.toUpperCase(Locale.ROOT);
      MGF1ParameterSpec answer = ANSWERS.get(key);
      if (answer == null) {
        answer = ask(provider, transformation, modulus);
        if (answer == null) {
          continue;  // offered, but it told nothing for this key: asked again with the next
        }
        ANSWERS.putIfAbsent(key, answer);
      }
      if (answer != NOT_OFFERED) {
        return spec(digest, answer);
      }
    }
    return spec(digest, MGF1ParameterSpec.SHA1);
  }

  private static OAEPParameterSpec spec(Hashes digest, MGF1ParameterSpec mgf) {
    return new OAEPParameterSpec(digest.standardName, "MGF1", mgf, PSource.PSpecified.DEFAULT);
  }

  // The MGF1 parameters of the provider's Cipher, NOT_OFFERED when it has none of that name, or
  // null when it has one that gave no MGF1 parameters.
  private static MGF1ParameterSpec ask(Provider provider, String transformation,
      BigInteger modulus) {
    Cipher cipher;
    try {
      cipher = Cipher.getInstance(transformation, provider);
    } catch (NoSuchAlgorithmException | NoSuchPaddingException e) {
      return NOT_OFFERED;
    }
    try {
      AlgorithmParameters parameters = cipher.getParameters();
      if (parameters == null) {
        cipher.init(Cipher.ENCRYPT_MODE, probeKey(modulus));
        parameters = cipher.getParameters();
      }
      if (parameters == null) {
        return null;
      }
      AlgorithmParameterSpec mgf = parameters.getParameterSpec(OAEPParameterSpec.class)
          .getMGFParameters();
      return mgf instanceof MGF1ParameterSpec ? (MGF1ParameterSpec) mgf : null;
    } catch (GeneralSecurityException | RuntimeException e) {
      return null;
    }
  }

  private static PublicKey probeKey(BigInteger modulus) throws GeneralSecurityException {
    return KeyFactory.getInstance("RSA").generatePublic(new RSAPublicKeySpec(modulus,
        PROBE_EXPONENT));
  }
}
