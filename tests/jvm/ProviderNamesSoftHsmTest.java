package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.security.AlgorithmParameters;
import java.security.Key;
import java.security.KeyStore;
import java.security.MessageDigest;
import java.security.PrivateKey;
import java.security.SecureRandom;
import java.security.Security;
import java.security.Signature;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.PSSParameterSpec;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import javax.crypto.spec.OAEPParameterSpec;
import javax.crypto.spec.PSource;
import javax.crypto.spec.SecretKeySpec;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManager;
import javax.net.ssl.X509TrustManager;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import sun.security.internal.spec.TlsRsaPremasterSecretParameterSpec;

/**
 * The names, OIDs and parameters that other providers and their clients ask for (BouncyCastle's
 * JSSE and CMS, the JDK's TLS server), each reaching the card's key.
 */
class ProviderNamesSoftHsmTest {
  private static final byte[] MESSAGE = "under another provider's names"
      .getBytes(StandardCharsets.UTF_8);
  private static PrivateKey key;
  private static RSAPublicKey publicKey;

  @BeforeAll
  static void theCardsKey() throws Exception {
    // The JDK's TLS server decodes an RSA key exchange only with TLS_RSA suites enabled.
    String disabled = Security.getProperty("jdk.tls.disabledAlgorithms");
    Security.setProperty("jdk.tls.disabledAlgorithms", disabled.replace("TLS_RSA_*,", ""));
    key = ProviderFixture.cardKeyStore().getKey("k2048", ProviderFixture.pin()) instanceof
        PrivateKey k ? k : null;
    publicKey = (RSAPublicKey) ProviderFixture.cardKeyStore().getCertificate("k2048")
        .getPublicKey();
  }

  private static PSSParameterSpec pss(String digest, int salt) {
    return new PSSParameterSpec(digest, "MGF1", new MGF1ParameterSpec(digest), salt, 1);
  }

  @Test
  void pssUnderBouncyCastlesNamesAndItsOidReachesTheCard() throws Exception {
    Map<String, String> names = Map.of("SHA256withRSAandMGF1", "SHA-256",
        "SHA384withRSAandMGF1", "SHA-384", "SHA512withRSAandMGF1", "SHA-512",
        "1.2.840.113549.1.1.10", "SHA-256", "OID.1.2.840.113549.1.1.10", "SHA-256");
    for (Map.Entry<String, String> name : names.entrySet()) {
      int saltLength = MessageDigest.getInstance(name.getValue()).getDigestLength();
      PSSParameterSpec spec = pss(name.getValue(), saltLength);
      // BouncyCastle's JSSE sets the parameters before the key; the OID takes them anyway.
      for (boolean parametersFirst : new boolean[] {true, false}) {
        Signature card = Signature.getInstance(name.getKey());
        if (parametersFirst) {
          card.setParameter(spec);
        }
        card.initSign(key);
        if (!parametersFirst && name.getKey().contains("1.1.10")) {
          card.setParameter(spec);
        }
        card.update(MESSAGE);
        byte[] signature = card.sign();
        assertSame(ProviderFixture.PROVIDER, card.getProvider(), name.getKey());
        Signature jdk = Signature.getInstance("RSASSA-PSS", "SunRsaSign");
        jdk.setParameter(spec);
        jdk.initVerify(publicKey);
        jdk.update(MESSAGE);
        assertTrue(jdk.verify(signature), name.getKey() + ", parameters first " + parametersFirst);
      }
    }
  }

  @Test
  void pkcs1SignaturesUnderTheirOidsEqualSunRsaSigns() throws Exception {
    Map<String, String> oids = Map.of("1.2.840.113549.1.1.5", "SHA1withRSA",
        "1.2.840.113549.1.1.14", "SHA224withRSA", "1.2.840.113549.1.1.11", "SHA256withRSA",
        "1.2.840.113549.1.1.12", "SHA384withRSA", "OID.1.2.840.113549.1.1.13", "SHA512withRSA");
    PrivateKey software = ProviderFixture.softwareKey(k2048());
    for (Map.Entry<String, String> oid : oids.entrySet()) {
      Signature card = Signature.getInstance(oid.getKey());
      card.initSign(key);
      card.update(MESSAGE);
      Signature jdk = Signature.getInstance(oid.getValue(), "SunRsaSign");
      jdk.initSign(software);
      jdk.update(MESSAGE);
      assertArrayEquals(jdk.sign(), card.sign(), oid.getKey());
    }
  }

  /** As a CMS recipient does it: the OAEP OID, with the parameters of the message. */
  @Test
  void oaepByItsOidTakesItsParametersAsASpecOrAsAlgorithmParameters() throws Exception {
    Key aes = new SecretKeySpec(MessageDigest.getInstance("SHA-256").digest(MESSAGE), "AES");
    List<OAEPParameterSpec> specs = List.of(OAEPParameterSpec.DEFAULT,
        new OAEPParameterSpec("SHA-256", "MGF1", MGF1ParameterSpec.SHA256,
            PSource.PSpecified.DEFAULT),
        new OAEPParameterSpec("SHA-512", "MGF1", MGF1ParameterSpec.SHA256,
            new PSource.PSpecified(MESSAGE)));
    for (OAEPParameterSpec spec : specs) {
      Cipher jdk = Cipher.getInstance("RSA/ECB/OAEPPadding", "SunJCE");
      jdk.init(Cipher.WRAP_MODE, publicKey, spec);
      byte[] wrapped = jdk.wrap(aes);
      byte[] encoded = jdk.getParameters().getEncoded();
      for (String name : List.of("1.2.840.113549.1.1.7", "OAEP")) {
        AlgorithmParameters parameters = AlgorithmParameters.getInstance(name,
            ProviderFixture.PROVIDER);
        parameters.init(encoded);
        Cipher byParameters = Cipher.getInstance("1.2.840.113549.1.1.7");
        byParameters.init(Cipher.UNWRAP_MODE, key, parameters);
        assertEquals(aes, byParameters.unwrap(wrapped, "AES", Cipher.SECRET_KEY),
            spec.getDigestAlgorithm() + " by " + name);
        assertSame(ProviderFixture.PROVIDER, byParameters.getProvider());
      }
      Cipher bySpec = Cipher.getInstance("OID.1.2.840.113549.1.1.7");
      bySpec.init(Cipher.DECRYPT_MODE, key, spec);
      assertArrayEquals(aes.getEncoded(), bySpec.doFinal(wrapped), spec.getDigestAlgorithm());
    }
    // With no parameters the OID means SHA-1 with MGF1 and SHA-1: a SHA-256 block fails.
    Cipher jdk = Cipher.getInstance("RSA/ECB/OAEPWithSHA-256AndMGF1Padding", "SunJCE");
    jdk.init(Cipher.ENCRYPT_MODE, publicKey);
    Cipher defaults = Cipher.getInstance("1.2.840.113549.1.1.7");
    defaults.init(Cipher.DECRYPT_MODE, key);
    byte[] sha256Block = jdk.doFinal(MESSAGE);
    assertThrows(BadPaddingException.class, () -> defaults.doFinal(sha256Block));
  }

  @Test
  void theProvidersDigestsAndParametersAreThePlatforms() throws Exception {
    for (String[] digest : new String[][] {{"SHA-1", "SHA", "SHA1", "1.3.14.3.2.26"},
        {"SHA-224", "SHA224", "2.16.840.1.101.3.4.2.4"},
        {"SHA-256", "SHA256", "2.16.840.1.101.3.4.2.1", "OID.2.16.840.1.101.3.4.2.1"},
        {"SHA-384", "SHA384", "2.16.840.1.101.3.4.2.2"},
        {"SHA-512", "SHA512", "2.16.840.1.101.3.4.2.3"}}) {
      byte[] expected = MessageDigest.getInstance(digest[0], "SUN").digest(MESSAGE);
      for (String name : digest) {
        MessageDigest ours = MessageDigest.getInstance(name, ProviderFixture.PROVIDER);
        ours.update(MESSAGE, 0, 5);
        MessageDigest copy = (MessageDigest) ours.clone();
        ours.update(MESSAGE, 5, MESSAGE.length - 5);
        assertArrayEquals(expected, ours.digest(), name);
        copy.update(MESSAGE, 5, MESSAGE.length - 5);
        assertArrayEquals(expected, copy.digest(), name + ", cloned");
      }
    }
    PSSParameterSpec spec = pss("SHA-384", 48);
    AlgorithmParameters platform = AlgorithmParameters.getInstance("RSASSA-PSS", "SunRsaSign");
    platform.init(spec);
    for (String name : List.of("RSASSA-PSS", "PSS", "1.2.840.113549.1.1.10")) {
      AlgorithmParameters ours = AlgorithmParameters.getInstance(name, ProviderFixture.PROVIDER);
      ours.init(spec);
      assertArrayEquals(platform.getEncoded(), ours.getEncoded(), name);
      AlgorithmParameters decoded = AlgorithmParameters.getInstance(name,
          ProviderFixture.PROVIDER);
      decoded.init(platform.getEncoded());
      PSSParameterSpec back = decoded.getParameterSpec(PSSParameterSpec.class);
      assertEquals("SHA-384", back.getDigestAlgorithm());
      assertEquals(48, back.getSaltLength());
    }
  }

  /**
   * The JDK's TLS server with a key of another provider, as its RSAKeyExchange does it: UNWRAP_MODE
   * with the TLS parameters, then (for any provider but its own) DECRYPT_MODE, whose
   * BadPaddingException its KeyUtil turns into a random secret. This provider's own unwrap of a
   * premaster secret never tells a bad block from a good one.
   */
  @Test
  void aTlsPremasterSecretUnwrapsAsTheJdksServerAsksAndBadBlocksGiveRandomSecrets()
      throws Exception {
    byte[] premaster = new byte[48];
    new SecureRandom().nextBytes(premaster);
    premaster[0] = 3;
    premaster[1] = 3;
    Cipher jdk = Cipher.getInstance("RSA/ECB/PKCS1Padding", "SunJCE");
    jdk.init(Cipher.ENCRYPT_MODE, publicKey);
    byte[] good = jdk.doFinal(premaster);
    byte[] shortSecret = jdk.doFinal(Arrays.copyOf(premaster, 47));
    Cipher raw = Cipher.getInstance("RSA/ECB/NoPadding", "SunJCE");
    raw.init(Cipher.ENCRYPT_MODE, publicKey);
    byte[] notPadded = new byte[256];
    Arrays.fill(notPadded, 1, 256, (byte) 0x33);
    byte[] bad = raw.doFinal(notPadded);

    TlsRsaPremasterSecretParameterSpec tls = new TlsRsaPremasterSecretParameterSpec(0x0303,
        0x0303);
    Cipher unwrapping = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    unwrapping.init(Cipher.UNWRAP_MODE, key, tls, new SecureRandom());
    assertSame(ProviderFixture.PROVIDER, unwrapping.getProvider());
    assertArrayEquals(premaster, unwrapping.unwrap(good, "TlsRsaPremasterSecret",
        Cipher.SECRET_KEY).getEncoded());
    Set<String> secrets = new HashSet<>();
    for (byte[] wrapped : List.of(shortSecret, bad, shortSecret, bad)) {
      byte[] secret = unwrapping.unwrap(wrapped, "TlsRsaPremasterSecret", Cipher.SECRET_KEY)
          .getEncoded();
      assertEquals(48, secret.length);
      assertTrue(secrets.add(Arrays.toString(secret)), "each a fresh random secret");
      assertNotEquals(Arrays.toString(premaster), Arrays.toString(secret));
    }
    // The JDK's fallback: DECRYPT_MODE gives the 48 bytes, or BadPaddingException.
    Cipher decrypting = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    decrypting.init(Cipher.DECRYPT_MODE, key);
    assertArrayEquals(premaster, decrypting.doFinal(good));
    assertEquals(47, decrypting.doFinal(shortSecret).length);
    BadPaddingException refusal = assertThrows(BadPaddingException.class,
        () -> decrypting.doFinal(bad));
    assertEquals("PKCS #1 v1.5 decryption failed", refusal.getMessage());
    // The server catches it: filling a stack trace would make the refusal microseconds dearer
    // than the 48 bytes, a time that tells the client its block was wrong.
    assertEquals(0, refusal.getStackTrace().length);
  }

  @Test
  void theJdksTlsServerDecodesAnRsaKeyExchangeWithTheCardsKey() throws Exception {
    KeyStore cardKeys = ProviderFixture.cardKeyStore();
    KeyManagerFactory keyManagers = KeyManagerFactory.getInstance("PKIX");
    keyManagers.init(cardKeys, ProviderFixture.pin());
    SSLContext server = SSLContext.getInstance("TLSv1.2");
    server.init(keyManagers.getKeyManagers(), null, null);
    Set<X509Certificate> cardCertificates = new HashSet<>();
    for (String alias : java.util.Collections.list(cardKeys.aliases())) {
      cardCertificates.add((X509Certificate) cardKeys.getCertificate(alias));
    }
    SSLContext client = SSLContext.getInstance("TLSv1.2");
    client.init(null, new TrustManager[] {new TrustingOnly(cardCertificates)}, null);
    String suite = "TLS_RSA_WITH_AES_128_GCM_SHA256";
    try (SSLServerSocket listener = (SSLServerSocket) server.getServerSocketFactory()
        .createServerSocket(0, 1, java.net.InetAddress.getLoopbackAddress())) {
      listener.setEnabledCipherSuites(new String[] {suite});
      Thread acceptor = new Thread(() -> {
        try (SSLSocket socket = (SSLSocket) listener.accept()) {
          socket.setSoTimeout(60_000);
          socket.getOutputStream().write(socket.getInputStream().read());
        } catch (java.io.IOException e) {
          // the client's side reports the failure
        }
      });
      acceptor.start();
      try (SSLSocket socket = (SSLSocket) client.getSocketFactory()
          .createSocket(java.net.InetAddress.getLoopbackAddress(), listener.getLocalPort())) {
        socket.setSoTimeout(60_000);
        socket.setEnabledCipherSuites(new String[] {suite});
        socket.getOutputStream().write(7);
        try (InputStream in = socket.getInputStream()) {
          assertEquals(7, in.read());
        }
        assertEquals(suite, socket.getSession().getCipherSuite());
        assertTrue(cardCertificates.contains(socket.getSession().getPeerCertificates()[0]));
      }
      acceptor.join(60_000);
    }
  }

  private static Token.StoredObject k2048() {
    return ProviderFixture.rsaKeys().stream().filter(o -> o.label().equals("k2048"))
        .findFirst().orElseThrow();
  }

  /** Trusts exactly the card's certificates. */
  private record TrustingOnly(Set<X509Certificate> trusted) implements X509TrustManager {
    @Override
    public void checkClientTrusted(X509Certificate[] chain, String authType) {
      throw new UnsupportedOperationException("a client only");
    }

    @Override
    public void checkServerTrusted(X509Certificate[] chain, String authType)
        throws java.security.cert.CertificateException {
      if (!trusted.contains(chain[0])) {
        throw new java.security.cert.CertificateException("not the card's certificate");
      }
    }

    @Override
    public X509Certificate[] getAcceptedIssuers() {
      return new X509Certificate[0];
    }
  }
}
