package org.qorv.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.math.BigInteger;
import java.security.AlgorithmParameters;
import java.security.Key;
import java.security.NoSuchAlgorithmException;
import java.security.Provider;
import java.security.SecureRandom;
import java.security.Security;
import java.security.spec.AlgorithmParameterSpec;
import java.security.spec.MGF1ParameterSpec;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import javax.crypto.Cipher;
import javax.crypto.CipherSpi;
import javax.crypto.spec.OAEPParameterSpec;
import javax.crypto.spec.PSource;
import org.junit.jupiter.api.Test;

/**
 * What an OAEPWith{digest}AndMGF1Padding name means: the MGF1 digest of the first other
 * installed provider that tells it, asked once, and SHA-1 when none does.
 */
class PlatformOaepTest {
  private static final String NAME = "OAEPWithSHA-384AndMGF1Padding";
  // A modulus of 2048 bits; the probe only initialises a cipher with it.
  private static final BigInteger MODULUS = new BigInteger(2048, new SecureRandom()).setBit(2047)
      .setBit(0);

  @Test
  void theFirstOtherProviderThatTellsGivesTheDigestOnceAndSha1IsTheLastResort()
      throws Exception {
    Telling silent = new Telling("SilentOaep", null);
    Telling sha512 = new Telling("Sha512Oaep", MGF1ParameterSpec.SHA512);
    Telling sha224 = new Telling("Sha224Oaep", MGF1ParameterSpec.SHA224);
    List<Provider> first = List.of(new QorvProvider(), silent, sha512, sha224);
    try {
      // This provider's own cipher comes first of all; one that tells nothing is passed by.
      for (int i = 0; i < first.size(); i++) {
        Security.insertProviderAt(first.get(i), 1 + i);
      }
      for (int i = 0; i < 3; i++) {
        OAEPParameterSpec spec = PlatformOaep.named(NAME, Hashes.SHA384, MODULUS);
        assertEquals("SHA-384", spec.getDigestAlgorithm());
        assertEquals("MGF1", spec.getMGFAlgorithm());
        assertEquals("SHA-512", ((MGF1ParameterSpec) spec.getMGFParameters())
            .getDigestAlgorithm());
        assertEquals(0, ((PSource.PSpecified) spec.getPSource()).getValue().length);
      }
      assertEquals(1, sha512.asked.get(), "the answer is kept");
      assertEquals(0, sha224.asked.get(), "only the first that tells is asked");
      int silentAsks = silent.asked.get();
      PlatformOaep.named(NAME, Hashes.SHA384, MODULUS);
      assertEquals(silentAsks + 1, silent.asked.get(),
          "one that told nothing for one key may tell for another: asked again");

      Security.removeProvider(sha512.getName());
      assertEquals("SHA-224", mgfDigest(PlatformOaep.named(NAME, Hashes.SHA384, MODULUS)),
          "the next that tells, once the first is gone");
    } finally {
      for (Provider provider : first) {
        Security.removeProvider(provider.getName());
      }
    }
    // SunJCE's meaning, now first again.
    assertEquals("SHA-1", mgfDigest(PlatformOaep.named(NAME, Hashes.SHA384, MODULUS)));

    Provider sunJce = Security.getProvider("SunJCE");
    int position = Arrays.asList(Security.getProviders()).indexOf(sunJce) + 1;
    Security.removeProvider("SunJCE");
    try {
      assertEquals("SHA-1", mgfDigest(PlatformOaep.named("OAEPWithSHA-256AndMGF1Padding",
          Hashes.SHA256, MODULUS)), "no provider of the name: SHA-1");
    } finally {
      Security.insertProviderAt(sunJce, position);
    }
  }

  private static String mgfDigest(OAEPParameterSpec spec) {
    return ((MGF1ParameterSpec) spec.getMGFParameters()).getDigestAlgorithm();
  }

  /**
   * A provider whose RSA cipher tells, once initialised, OAEP parameters with {@code mgf}, or
   * none when it is null; it counts the ciphers made.
   */
  private static final class Telling extends Provider {
    private static final long serialVersionUID = 1L;
    final AtomicInteger asked = new AtomicInteger();

    Telling(String name, MGF1ParameterSpec mgf) {
      super(name, "1", "tells OAEP parameters");
      putService(new Service(this, "Cipher", "RSA", TellingCipher.class.getName(),
          Collections.emptyList(), Collections.emptyMap()) {
        @Override
        public Object newInstance(Object parameter) {
          asked.incrementAndGet();
          return new TellingCipher(mgf);
        }
      });
    }
  }

  private static final class TellingCipher extends CipherSpi {
    private final MGF1ParameterSpec mgf;
    private boolean initialised;

    TellingCipher(MGF1ParameterSpec mgf) {
      this.mgf = mgf;
    }

    @Override
    protected void engineSetMode(String mode) {}

    @Override
    protected void engineSetPadding(String padding) {}

    @Override
    protected void engineInit(int mode, Key key, SecureRandom random) {
      initialised = true;
    }

    @Override
    protected void engineInit(int mode, Key key, AlgorithmParameterSpec spec,
        SecureRandom random) {
      initialised = true;
    }

    @Override
    protected void engineInit(int mode, Key key, AlgorithmParameters params,
        SecureRandom random) {
      initialised = true;
    }

    @Override
    protected AlgorithmParameters engineGetParameters() {
      if (!initialised || mgf == null) {
        return null;
      }
      try {
        AlgorithmParameters parameters = AlgorithmParameters.getInstance("OAEP", "SunJCE");
        parameters.init(new OAEPParameterSpec("SHA-384", "MGF1", mgf,
            PSource.PSpecified.DEFAULT));
        return parameters;
      } catch (NoSuchAlgorithmException | java.security.NoSuchProviderException
          | java.security.spec.InvalidParameterSpecException e) {
        throw new IllegalStateException(e);
      }
    }

    @Override
    protected int engineGetBlockSize() {
      return 0;
    }

    @Override
    protected int engineGetOutputSize(int length) {
      return 0;
    }

    @Override
    protected byte[] engineGetIV() {
      return null;
    }

    @Override
    protected byte[] engineUpdate(byte[] input, int offset, int length) {
      throw new UnsupportedOperationException();
    }

    @Override
    protected int engineUpdate(byte[] input, int offset, int length, byte[] output,
        int outputOffset) {
      throw new UnsupportedOperationException();
    }

    @Override
    protected byte[] engineDoFinal(byte[] input, int offset, int length) {
      throw new UnsupportedOperationException();
    }

    @Override
    protected int engineDoFinal(byte[] input, int offset, int length, byte[] output,
        int outputOffset) {
      throw new UnsupportedOperationException();
    }
  }
}
