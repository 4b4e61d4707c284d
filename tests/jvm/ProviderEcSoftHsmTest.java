package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;

import java.io.ByteArrayOutputStream;
import java.io.NotSerializableException;
import java.io.ObjectOutputStream;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.security.InvalidKeyException;
import java.security.Key;
import java.security.KeyFactory;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.KeyStore;
import java.net.Socket;
import java.nio.file.Path;
import java.security.KeyStoreException;
import java.security.Principal;
import java.security.NoSuchAlgorithmException;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.security.Security;
import java.security.Signature;
import java.security.SignatureException;
import java.security.cert.Certificate;
import java.security.cert.PKIXBuilderParameters;
import java.security.interfaces.ECKey;
import java.security.interfaces.ECPrivateKey;
import java.security.interfaces.ECPublicKey;
import java.security.spec.ECGenParameterSpec;
import java.security.spec.ECParameterSpec;
import java.security.spec.ECPoint;
import java.security.spec.X509EncodedKeySpec;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import javax.crypto.KeyAgreement;
import javax.crypto.SecretKey;
import javax.security.auth.Destroyable;
import org.bouncycastle.asn1.x509.AlgorithmIdentifier;
import org.bouncycastle.asn1.x509.SubjectPublicKeyInfo;
import org.bouncycastle.cert.X509CertificateHolder;
import org.bouncycastle.cert.jcajce.JcaX509CertificateConverter;
import org.bouncycastle.cms.CMSAlgorithm;
import org.bouncycastle.cms.CMSEnvelopedData;
import org.bouncycastle.cms.CMSEnvelopedDataGenerator;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.RecipientInformation;
import org.bouncycastle.cms.jcajce.JceCMSContentEncryptorBuilder;
import org.bouncycastle.cms.jcajce.JceKeyAgreeEnvelopedRecipient;
import org.bouncycastle.cms.jcajce.JceKeyAgreeRecipientInfoGenerator;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import org.qorv.demo.LoopbackTls;
import org.qorv.provider.QorvProvider;
import java.security.UnrecoverableEntryException;
import java.security.UnrecoverableKeyException;
import java.security.cert.CertificateException;
import java.security.cert.X509Certificate;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import javax.net.ssl.CertPathTrustManagerParameters;
import javax.net.ssl.KeyManager;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.KeyStoreBuilderParameters;
import javax.net.ssl.SSLContext;
import javax.net.ssl.TrustManagerFactory;
import javax.net.ssl.X509ExtendedKeyManager;
import javax.net.ssl.X509KeyManager;
import javax.net.ssl.X509TrustManager;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;

/**
 * The card KeyStore on a token with RSA and EC keys, certificates without keys that the card
 * marks trusted and others it does not, a CA of each kind and a key its trusted CA issued.
 */
class ProviderEcSoftHsmTest {
  private static final Set<String> TRUSTED = Set.of("pinned", "anchor");
  // Each self-signed: trusted, it would vouch for itself.
  private static final List<String> NOT_TRUSTED =
      List.of("rsa", "p256", "p384", "p521", "bp256", "k1", "loose", "root");

  // The trust manager of the certificate entries alone, as docs/provider.md shows it.
  private static X509TrustManager trustManager(KeyStore keyStore) throws Exception {
    TrustManagerFactory factory = TrustManagerFactory.getInstance("PKIX");
    PKIXBuilderParameters parameters = new PKIXBuilderParameters(keyStore, null);
    parameters.setRevocationEnabled(false);  // the test CAs publish no revocation lists
    factory.init(new CertPathTrustManagerParameters(parameters));
    return (X509TrustManager) factory.getTrustManagers()[0];
  }

  private static Set<String> anchors(KeyStore keyStore, X509TrustManager trust)
      throws Exception {
    Set<String> anchors = new TreeSet<>();
    for (X509Certificate issuer : trust.getAcceptedIssuers()) {
      anchors.add(keyStore.getCertificateAlias(issuer));
    }
    return anchors;
  }

  @Test
  void onlyCertificatesWithoutKeysThatTheCardMarksTrustedAreTrustAnchors() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    X509TrustManager trust = trustManager(keyStore);
    assertEquals(new TreeSet<>(TRUSTED), anchors(keyStore, trust));
    for (String label : NOT_TRUSTED) {
      assertNotNull(keyStore.getCertificate(label), label + ": still there to build chains");
      assertFalse(keyStore.isCertificateEntry(label), label);
      X509Certificate own = (X509Certificate) keyStore.getCertificate(label);
      assertThrows(CertificateException.class,
          () -> trust.checkClientTrusted(new X509Certificate[] {own}, "EC"), label);
    }
    assertFalse(keyStore.isCertificateEntry("leaf"), "the trusted CA issued it; its key is here");
    for (String label : TRUSTED) {
      assertTrue(keyStore.isCertificateEntry(label), label);
      assertInstanceOf(KeyStore.TrustedCertificateEntry.class, keyStore.getEntry(label, null));
    }
  }

  @Test
  void theKeyStoreGivenAloneAddsOnlyTheKeyEntriesOwnCertificatesByTheJdksRule()
      throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    TrustManagerFactory factory = TrustManagerFactory.getInstance("PKIX");
    factory.init(keyStore);
    Set<String> expected = new TreeSet<>(TRUSTED);
    for (String label : Collections.list(keyStore.aliases())) {
      if (keyStore.isKeyEntry(label)) {
        expected.add(label);  // the JDK takes each key entry's own certificate as well
      }
    }
    assertEquals(expected,
        anchors(keyStore, (X509TrustManager) factory.getTrustManagers()[0]));
  }

  @Test
  void aCertificateTheCardDoesNotMarkTrustedIsNoEntryButServesChains() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    for (String label : List.of("loose", "root")) {
      UnrecoverableEntryException refused = assertThrows(UnrecoverableEntryException.class,
          () -> keyStore.getEntry(label, null), label);
      assertTrue(refused.getMessage().contains("trusted"), refused.getMessage());
    }
    X509Certificate[] chain = Arrays.stream(keyStore.getCertificateChain("leaf"))
        .toArray(X509Certificate[]::new);
    assertEquals(keyStore.getCertificate("anchor"), chain[chain.length - 1]);
    trustManager(keyStore).checkClientTrusted(chain, "EC");
  }

  @Test
  void aCurveTheProviderCannotUseIsNamedWithItsTypeAndFailsNoKeyManager() throws Exception {
    ProviderFixture.PROVIDER_LOG.clear();
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    KeyManagerFactory factory = KeyManagerFactory.getInstance("PKIX");
    factory.init(new KeyStoreBuilderParameters(KeyStore.Builder.newInstance(keyStore,
        new KeyStore.PasswordProtection(ProviderFixture.pin()))));
    X509KeyManager keys = (X509KeyManager) factory.getKeyManagers()[0];
    // The PKIX key manager's aliases name the builder and the entry: "1.0.rsa".
    assertTrue(keys.chooseClientAlias(new String[] {"RSA"}, null, null).endsWith(".rsa"));
    String label = "k1";
    assertFalse(keyStore.isKeyEntry(label), label);
    assertNull(keyStore.getKey(label, ProviderFixture.pin()), label);
    UnrecoverableKeyException refused = assertThrows(UnrecoverableKeyException.class,
        () -> keyStore.getEntry(label, new KeyStore.PasswordProtection(ProviderFixture.pin())));
    assertTrue(refused.getMessage().contains("type EC (the card's key: CKK_EC)"),
        refused.getMessage());
    assertTrue(refused.getMessage().contains(SECP256K1_OID), refused.getMessage());
    long warnings = ProviderFixture.PROVIDER_LOG.stream()
        .filter(line -> line.startsWith("WARNING") && line.contains("\"" + label + "\"")
            && line.contains("CKK_EC") && line.contains(SECP256K1_OID))
        .count();
    assertEquals(1, warnings, label + ": " + ProviderFixture.PROVIDER_LOG);
  }

  // secp256k1, which neither the JDK nor the provider names.
  private static final String SECP256K1_OID = "1.3.132.0.10";

  /** The EC labels the provider serves, each with its curve's name as the JCA knows it. */
  private static final Map<String, String> SERVED = Map.of("p256", "secp256r1", "p384",
      "secp384r1", "p521", "secp521r1", "leaf", "secp256r1", "bp256", "brainpoolP256r1",
      "bp384", "brainpoolP384r1", "bp512", "brainpoolP512r1");

  private static final Provider BOUNCY_CASTLE = new BouncyCastleProvider();

  private static boolean brainpool(String label) {
    return label.startsWith("bp");
  }

  @Test
  void eachServedEcLabelIsAKeyEntryWhoseKeyIsTheCertificatesAndStaysOnTheCard()
      throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    for (String label : SERVED.keySet()) {
      assertTrue(keyStore.isKeyEntry(label), label);
      assertFalse(keyStore.isCertificateEntry(label), label);
      Key key = keyStore.getKey(label, ProviderFixture.pin());
      assertEquals("EC", key.getAlgorithm(), label);
      assertNull(key.getEncoded(), label);
      assertNull(key.getFormat(), label);
      assertFalse(key instanceof ECPrivateKey, label + ": the card keeps the private value");
      ECPublicKey certified = (ECPublicKey) keyStore.getCertificate(label).getPublicKey();
      assertEquals(certified.getParams(), ((ECKey) key).getParams(), label);
      KeyStore.PrivateKeyEntry entry = (KeyStore.PrivateKeyEntry) keyStore.getEntry(label,
          new KeyStore.PasswordProtection(ProviderFixture.pin()));
      assertEquals(keyStore.getCertificate(label), entry.getCertificate(), label);
      ObjectOutputStream out = new ObjectOutputStream(new ByteArrayOutputStream());
      assertThrows(NotSerializableException.class, () -> out.writeObject(key), label);
    }
    assertEquals(List.of("leaf", "anchor"), Arrays.stream(keyStore.getCertificateChain("leaf"))
        .map(cert -> alias(keyStore, cert)).toList());
  }

  private static String alias(KeyStore keyStore, Certificate cert) {
    try {
      return keyStore.getCertificateAlias(cert);
    } catch (KeyStoreException e) {
      throw new AssertionError(e);
    }
  }

  @Test
  void aDestroyedEcKeyIsRefusedAndClosesItsSession() throws Exception {
    Key key = ProviderFixture.cardKeyStore().getKey("p256", ProviderFixture.pin());
    ((Destroyable) key).destroy();
    assertTrue(((Destroyable) key).isDestroyed());
    assertThrows(IllegalStateException.class, () -> ((ECKey) key).getParams());
    Signature signer = Signature.getInstance("SHA256withECDSA");
    assertThrows(IllegalStateException.class, () -> signer.initSign((PrivateKey) key));
  }

  /** Every ECDSA signature name, DER and r||s, with the digest the verifier needs. */
  static Stream<Arguments> signatures() {
    List<Arguments> rows = new ArrayList<>();
    for (String label : List.of("p256", "p384", "p521", "bp256", "bp384", "bp512")) {
      for (String hash : List.of("SHA1", "SHA224", "SHA256", "SHA384", "SHA512", "SHA3-224",
          "SHA3-256", "SHA3-384", "SHA3-512")) {
        for (boolean p1363 : new boolean[] {false, true}) {
          rows.add(Arguments.of(label, hash, p1363));
        }
      }
    }
    return rows.stream();
  }

  // The verifier written elsewhere: SunEC on the NIST curves, BouncyCastle on brainpool (which
  // SunEC names but no longer computes on), by BouncyCastle's names.
  private static Signature verifier(String label, String hash, boolean p1363) throws Exception {
    if (brainpool(label)) {
      return Signature.getInstance(hash + (p1363 ? "withPLAIN-ECDSA" : "withECDSA"),
          BOUNCY_CASTLE);
    }
    return Signature.getInstance(hash + "withECDSA" + (p1363 ? "inP1363Format" : ""), "SunEC");
  }

  private static PublicKey verifyingKey(KeyStore keyStore, String label) throws Exception {
    PublicKey key = keyStore.getCertificate(label).getPublicKey();
    return brainpool(label) ? KeyFactory.getInstance("EC", BOUNCY_CASTLE)
        .generatePublic(new X509EncodedKeySpec(key.getEncoded())) : key;
  }

  @ParameterizedTest(name = "{0} {1} P1363 {2}")
  @MethodSource("signatures")
  void everyEcdsaSignatureVerifiesWithTheCertificatesKeyElsewhere(String label, String hash,
      boolean p1363) throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    PrivateKey key = (PrivateKey) keyStore.getKey(label, ProviderFixture.pin());
    String name = hash + "withECDSA" + (p1363 ? "inP1363Format" : "");
    byte[] message = ("signed by " + label + " with " + name).getBytes(StandardCharsets.UTF_8);
    CardCalls.start();
    Signature signer = Signature.getInstance(name);
    signer.initSign(key);
    signer.update(message);
    byte[] signature = signer.sign();
    CardCalls.expect(name + " on " + label, 1);
    assertEquals(ProviderFixture.PROVIDER, signer.getProvider());
    Signature verifier = verifier(label, hash, p1363);
    verifier.initVerify(verifyingKey(keyStore, label));
    verifier.update(message);
    assertTrue(verifier.verify(signature), name + " on " + label);
    if (p1363) {
      int orderBytes = (((ECKey) key).getParams().getOrder().bitLength() + 7) / 8;
      assertEquals(2 * orderBytes, signature.length);
    }
  }

  @Test
  void everyEcdsaNameAndOidOfSunEcIsServedUnderTheSameName() throws Exception {
    Provider sunEc = Security.getProvider("SunEC");
    List<String> names = new ArrayList<>();
    for (Provider.Service service : sunEc.getServices()) {
      if (service.getType().equals("Signature") && service.getAlgorithm().contains("ECDSA")) {
        names.add(service.getAlgorithm());
      }
    }
    assertTrue(names.size() > 10, names.toString());
    for (String name : names) {
      assertNotNull(ProviderFixture.PROVIDER.getService("Signature", name), name);
    }
    for (String oid : List.of("1.2.840.10045.4.1", "1.2.840.10045.4.3.1", "1.2.840.10045.4.3.2",
        "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.4", "2.16.840.1.101.3.4.3.9",
        "2.16.840.1.101.3.4.3.10", "2.16.840.1.101.3.4.3.11", "2.16.840.1.101.3.4.3.12")) {
      for (String asked : List.of(oid, "OID." + oid)) {
        assertEquals(sunEc.getService("Signature", asked).getAlgorithm(),
            ProviderFixture.PROVIDER.getService("Signature", asked).getAlgorithm(), asked);
      }
    }
    assertNotNull(ProviderFixture.PROVIDER.getService("KeyAgreement", "ECDH"));
  }

  /**
   * NONEwithECDSA signs the bytes given as the digest: SunEC's NONEwithECDSA verifies each,
   * a digest longer than the curve's order cut to its leftmost bytes as ECDSA does; more than
   * 64 bytes is refused, as SunEC refuses it, before the card is asked.
   */
  @ParameterizedTest(name = "{0}, {1} bytes, P1363 {2}")
  @CsvSource({"p256, 32, false", "p256, 64, true", "p384, 20, false", "p384, 64, false",
      "p521, 64, true", "p256, 1, false"})
  void noneWithEcdsaSignsTheDigestGivenAsEcdsaReadsIt(String label, int length, boolean p1363)
      throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    PrivateKey key = (PrivateKey) keyStore.getKey(label, ProviderFixture.pin());
    byte[] digest = new byte[length];
    new SecureRandom().nextBytes(digest);
    digest[0] |= (byte) 0x80;  // the leftmost bit counts
    String name = "NONEwithECDSA" + (p1363 ? "inP1363Format" : "");
    Signature signer = Signature.getInstance(name);
    signer.initSign(key);
    signer.update(digest);
    byte[] signature = signer.sign();
    Signature verifier = Signature.getInstance(name, "SunEC");
    verifier.initVerify(keyStore.getCertificate(label).getPublicKey());
    verifier.update(digest);
    assertTrue(verifier.verify(signature), label + ", " + length + " bytes");
  }

  @Test
  void noneWithEcdsaRefusesMoreThan64BytesWithoutAskingTheCard() throws Exception {
    PrivateKey key = (PrivateKey) ProviderFixture.cardKeyStore().getKey("p256",
        ProviderFixture.pin());
    Signature signer = Signature.getInstance("NONEwithECDSA");
    signer.initSign(key);
    signer.update(new byte[65]);
    CardCalls.start();
    assertThrows(SignatureException.class, signer::sign);
    CardCalls.expect("NONEwithECDSA of 65 bytes", 0);
  }

  @Test
  void verificationAndSoftwareKeysGoToThePlatform() throws Exception {
    KeyPairGenerator generator = KeyPairGenerator.getInstance("EC");
    generator.initialize(new ECGenParameterSpec("secp256r1"));
    KeyPair software = generator.generateKeyPair();
    Signature signer = Signature.getInstance("SHA256withECDSA");
    signer.initSign(software.getPrivate());
    signer.update(new byte[] {1, 2, 3});
    byte[] signature = signer.sign();
    assertFalse(signer.getProvider() instanceof QorvProvider, signer.getProvider().getName());
    Signature named = Signature.getInstance("SHA256withECDSA", ProviderFixture.PROVIDER);
    named.initVerify(software.getPublic());
    named.update(new byte[] {1, 2, 3});
    assertTrue(named.verify(signature));
    KeyAgreement agreement = KeyAgreement.getInstance("ECDH");
    agreement.init(software.getPrivate());
    assertFalse(agreement.getProvider() instanceof QorvProvider);
  }

  @Test
  void anRsaSignatureOrCipherRefusesTheEcKeyAndAnEcdsaSignatureTheRsaKey() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    PrivateKey ec = (PrivateKey) keyStore.getKey("p256", ProviderFixture.pin());
    PrivateKey rsa = (PrivateKey) keyStore.getKey("rsa", ProviderFixture.pin());
    assertThrows(InvalidKeyException.class,
        () -> Signature.getInstance("SHA256withRSA").initSign(ec));
    assertThrows(InvalidKeyException.class,
        () -> Signature.getInstance("SHA256withECDSA").initSign(rsa));
    assertThrows(InvalidKeyException.class,
        () -> KeyAgreement.getInstance("ECDH").init(rsa));
    assertThrows(InvalidKeyException.class, () -> javax.crypto.Cipher
        .getInstance("RSA/ECB/PKCS1Padding").init(javax.crypto.Cipher.DECRYPT_MODE, ec));
    // Named, the provider's services say which card key they cannot use.
    for (String name : List.of("SHA256withRSA", "NONEwithRSA", "RSASSA-PSS")) {
      InvalidKeyException named = assertThrows(InvalidKeyException.class,
          () -> Signature.getInstance(name, ProviderFixture.PROVIDER).initSign(ec));
      assertTrue(named.getMessage().contains("EC key \"p256\""), named.getMessage());
    }
    InvalidKeyException cipher = assertThrows(InvalidKeyException.class,
        () -> javax.crypto.Cipher.getInstance("RSA/ECB/PKCS1Padding", ProviderFixture.PROVIDER)
            .init(javax.crypto.Cipher.DECRYPT_MODE, ec));
    assertTrue(cipher.getMessage().contains("EC key \"p256\""), cipher.getMessage());
    for (String name : List.of("SHA256withECDSA", "NONEwithECDSAinP1363Format")) {
      InvalidKeyException named = assertThrows(InvalidKeyException.class,
          () -> Signature.getInstance(name, ProviderFixture.PROVIDER).initSign(rsa));
      assertTrue(named.getMessage().contains("RSA key \"rsa\""), named.getMessage());
    }
  }

  private static KeyPair peer(String label, String curve) throws Exception {
    KeyPairGenerator generator = brainpool(label)
        ? KeyPairGenerator.getInstance("EC", BOUNCY_CASTLE) : KeyPairGenerator.getInstance("EC");
    generator.initialize(new ECGenParameterSpec(curve));
    return generator.generateKeyPair();
  }

  @ParameterizedTest
  @ValueSource(strings = {"p256", "p384", "p521", "bp256", "bp384", "bp512"})
  void ecdhGivesTheSecretASoftwareAgreementGives(String label) throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    PrivateKey key = (PrivateKey) keyStore.getKey(label, ProviderFixture.pin());
    KeyPair peer = peer(label, SERVED.get(label));
    CardCalls.start();
    KeyAgreement card = KeyAgreement.getInstance("ECDH");
    card.init(key);
    assertEquals(ProviderFixture.PROVIDER, card.getProvider());
    assertNull(card.doPhase(peer.getPublic(), true));
    byte[] secret = card.generateSecret();
    card.doPhase(peer.getPublic(), true);
    SecretKey premaster = card.generateSecret("TlsPremasterSecret");
    CardCalls.expect("ECDH with " + label + ", twice", 2);
    KeyAgreement software = brainpool(label) ? KeyAgreement.getInstance("ECDH", BOUNCY_CASTLE)
        : KeyAgreement.getInstance("ECDH", "SunEC");
    software.init(peer.getPrivate());
    software.doPhase(verifyingKey(keyStore, label), true);
    byte[] expected = software.generateSecret();
    assertArrayEquals(expected, secret, label);
    assertArrayEquals(expected, premaster.getEncoded(), label);
    assertEquals("TlsPremasterSecret", premaster.getAlgorithm());
    assertThrows(IllegalStateException.class, card::generateSecret, "one secret a phase");
  }

  @Test
  void ecdhRefusesAPeerOffTheKeysCurveAndKeysItCannotMakeBeforeTheCard() throws Exception {
    PrivateKey key = (PrivateKey) ProviderFixture.cardKeyStore().getKey("p256",
        ProviderFixture.pin());
    ECPublicKey p384 = (ECPublicKey) peer("p384", "secp384r1").getPublic();
    ECPublicKey p256 = (ECPublicKey) peer("p256", "secp256r1").getPublic();
    ECPoint w = p256.getW();
    ECPublicKey offCurve = new ECPublicKey() {
      private static final long serialVersionUID = 1L;

      @Override
      public ECPoint getW() {
        return new ECPoint(w.getAffineX(), w.getAffineY().add(BigInteger.ONE));
      }

      @Override
      public ECParameterSpec getParams() {
        return p256.getParams();
      }

      @Override
      public String getAlgorithm() {
        return "EC";
      }

      @Override
      public String getFormat() {
        return null;
      }

      @Override
      public byte[] getEncoded() {
        return null;
      }
    };
    CardCalls.start();
    for (PublicKey refused : List.of(p384, offCurve,
        KeyPairGenerator.getInstance("RSA").generateKeyPair().getPublic())) {
      KeyAgreement agreement = KeyAgreement.getInstance("ECDH");
      agreement.init(key);
      assertThrows(InvalidKeyException.class, () -> agreement.doPhase(refused, true),
          refused.toString());
      assertThrows(IllegalStateException.class, agreement::generateSecret);
    }
    KeyAgreement agreement = KeyAgreement.getInstance("ECDH");
    agreement.init(key);
    agreement.doPhase(p256, true);
    assertThrows(NoSuchAlgorithmException.class, () -> agreement.generateSecret("AES"));
    CardCalls.expect("refused agreements", 0);
  }

  @Test
  void keyManagersPickAnEcKeyForAnEcOnlyRequest() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    for (String algorithm : List.of("PKIX", "SunX509")) {
      KeyManagerFactory factory = KeyManagerFactory.getInstance(algorithm);
      factory.init(keyStore, ProviderFixture.pin());
      X509KeyManager keys = (X509KeyManager) factory.getKeyManagers()[0];
      String alias = keys.chooseClientAlias(new String[] {"EC"}, null, null);
      assertNotNull(alias, algorithm);
      assertEquals("EC", keys.getCertificateChain(alias)[0].getPublicKey().getAlgorithm());
      PrivateKey key = keys.getPrivateKey(alias);
      assertInstanceOf(ECKey.class, key, algorithm);
      Signature signer = Signature.getInstance("SHA256withECDSA");
      signer.initSign(key);
      signer.update(new byte[] {4, 2});
      byte[] signature = signer.sign();
      // The PKIX key manager's aliases name the builder and the entry: "1.0.p256".
      String label = alias.substring(alias.lastIndexOf('.') + 1);
      Signature verifier = verifier(label, "SHA256", false);
      verifier.initVerify(verifyingKey(keyStore, label));
      verifier.update(new byte[] {4, 2});
      assertTrue(verifier.verify(signature), algorithm + ", " + alias);
    }
  }

  /**
   * A key manager of one key entry: the JDK's TLS server takes it for an EC request alone, so
   * that it signs with exactly that key.
   */
  private static X509KeyManager oneKey(String label, PrivateKey key, X509Certificate[] chain) {
    return new X509ExtendedKeyManager() {
      @Override
      public String[] getClientAliases(String keyType, Principal[] issuers) {
        return new String[] {label};
      }

      @Override
      public String chooseClientAlias(String[] keyTypes, Principal[] issuers, Socket socket) {
        return label;
      }

      @Override
      public String[] getServerAliases(String keyType, Principal[] issuers) {
        return new String[] {label};
      }

      @Override
      public String chooseServerAlias(String keyType, Principal[] issuers, Socket socket) {
        return "EC".equals(keyType) ? label : null;
      }

      @Override
      public X509Certificate[] getCertificateChain(String alias) {
        return chain;
      }

      @Override
      public PrivateKey getPrivateKey(String alias) {
        return key;
      }
    };
  }

  static Stream<Arguments> handshakes() {
    List<Arguments> rows = new ArrayList<>();
    for (String label : List.of("p256", "p384", "p521")) {
      for (String protocol : List.of("TLSv1.3", "TLSv1.2")) {
        rows.add(Arguments.of(label, protocol));
      }
    }
    return rows.stream();
  }

  /**
   * The JDK's TLS client authenticates with the card's EC key that the server asks for by its
   * issuer (each test key is self-signed), through a PKIX key manager over the card KeyStore:
   * one card signature a handshake.
   */
  @ParameterizedTest(name = "{0}, {1}")
  @MethodSource("handshakes")
  @Timeout(value = 120, unit = TimeUnit.SECONDS)
  void theJdksTlsClientSignsWithTheCardsEcKey(String label, String protocol,
      @TempDir Path dir) throws Exception {
    ProviderFixture.ServerKeys server = ProviderFixture.serverKeys(dir);
    KeyStore card = ProviderFixture.cardKeyStore();
    X509Certificate cardCert = (X509Certificate) card.getCertificate(label);
    KeyManagerFactory clientKeys = KeyManagerFactory.getInstance("PKIX");
    clientKeys.init(card, ProviderFixture.pin());
    try (LoopbackTls loopback = new LoopbackTls(server.store(), server.password(), "server",
        protocol, cardCert)) {
      SSLContext client = loopback.clientContext(clientKeys.getKeyManagers());
      CardCalls.start();
      LoopbackTls.Result result = loopback.handshake(client);
      CardCalls.expect("a JDK client's " + protocol + " handshake with " + label, 1);
      assertEquals(protocol, result.protocol());
      assertEquals(cardCert, result.client());
    }
  }

  /** The JDK's TLS server signs its handshake with the card's EC key: one card signature. */
  @ParameterizedTest(name = "{0}, {1}")
  @MethodSource("handshakes")
  @Timeout(value = 120, unit = TimeUnit.SECONDS)
  void theJdksTlsServerSignsWithTheCardsEcKey(String label, String protocol,
      @TempDir Path dir) throws Exception {
    ProviderFixture.ServerKeys software = ProviderFixture.serverKeys(dir);
    KeyStore card = ProviderFixture.cardKeyStore();
    X509Certificate cardCert = (X509Certificate) card.getCertificate(label);
    PrivateKey key = (PrivateKey) card.getKey(label, ProviderFixture.pin());
    KeyManagerFactory clientKeys = KeyManagerFactory.getInstance("PKIX");
    clientKeys.init(software.store(), software.password());
    try (LoopbackTls loopback = new LoopbackTls(
        new KeyManager[] {oneKey(label, key, new X509Certificate[] {cardCert})}, cardCert,
        protocol, null, null)) {
      SSLContext client = loopback.clientContext(clientKeys.getKeyManagers());
      CardCalls.start();
      LoopbackTls.Result result = loopback.handshake(client);
      CardCalls.expect("the JDK server's " + protocol + " handshake with " + label, 1);
      assertEquals(protocol, result.protocol());
      assertTrue(result.cipherSuite().contains("_ECDHE_ECDSA_") || protocol.equals("TLSv1.3"),
          result.cipherSuite());
    }
  }

  /**
   * BouncyCastle's recipient of a key that stays on the card: BouncyCastle 1.72 reads the
   * recipient key's algorithm (and curve) from its PKCS #8 encoding, which a card key has not;
   * the certificate's public key gives the same.
   */
  private static final class CardKeyRecipient extends JceKeyAgreeEnvelopedRecipient {
    private final X509Certificate certificate;

    CardKeyRecipient(PrivateKey key, X509Certificate certificate) {
      super(key);
      this.certificate = certificate;
    }

    @Override
    public AlgorithmIdentifier getPrivateKeyAlgorithmIdentifier() {
      return SubjectPublicKeyInfo.getInstance(certificate.getPublicKey().getEncoded())
          .getAlgorithm();
    }
  }

  static Stream<Arguments> envelopes() {
    return Stream.of(Arguments.of("p256", CMSAlgorithm.ECDH_SHA1KDF, CMSAlgorithm.AES128_WRAP),
        Arguments.of("p256", CMSAlgorithm.ECDH_SHA256KDF, CMSAlgorithm.AES256_WRAP),
        Arguments.of("p384", CMSAlgorithm.ECDH_SHA384KDF, CMSAlgorithm.AES192_WRAP),
        Arguments.of("p521", CMSAlgorithm.ECDH_SHA512KDF, CMSAlgorithm.AES256_WRAP),
        Arguments.of("bp256", CMSAlgorithm.ECDH_SHA224KDF, CMSAlgorithm.AES128_WRAP));
  }

  /**
   * BouncyCastle's CMS opens an EnvelopedData that it made to the card's EC certificate
   * (KeyAgreeRecipientInfo: ECDH with the X9.63 KDF, an AES key wrap), through the provider's
   * ECDH: one card agreement.
   */
  @ParameterizedTest(name = "{0}, {1}, {2}")
  @MethodSource("envelopes")
  void bouncyCastlesCmsOpensAnEnvelopeToTheCardsEcKey(String label,
      org.bouncycastle.asn1.ASN1ObjectIdentifier agreement,
      org.bouncycastle.asn1.ASN1ObjectIdentifier wrap) throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    X509Certificate cardCert = (X509Certificate) keyStore.getCertificate(label);
    KeyPair sender = peer(label, SERVED.get(label));
    byte[] message = ("sealed for " + label).getBytes(StandardCharsets.UTF_8);
    CMSEnvelopedDataGenerator generator = new CMSEnvelopedDataGenerator();
    JceKeyAgreeRecipientInfoGenerator recipient = new JceKeyAgreeRecipientInfoGenerator(
        agreement, sender.getPrivate(), sender.getPublic(), wrap).setProvider(BOUNCY_CASTLE);
    recipient.addRecipient(new JcaX509CertificateConverter().setProvider(BOUNCY_CASTLE)
        .getCertificate(new X509CertificateHolder(cardCert.getEncoded())));
    generator.addRecipientInfoGenerator(recipient);
    CMSEnvelopedData sealed = new CMSEnvelopedData(generator.generate(
        new CMSProcessableByteArray(message), new JceCMSContentEncryptorBuilder(
            CMSAlgorithm.AES128_CBC).setProvider(BOUNCY_CASTLE).build()).getEncoded());
    PrivateKey key = (PrivateKey) keyStore.getKey(label, ProviderFixture.pin());
    RecipientInformation only = sealed.getRecipientInfos().getRecipients().iterator().next();
    CardCalls.start();
    byte[] opened = only.getContent(new CardKeyRecipient(key, cardCert)
        .setProvider(ProviderFixture.PROVIDER).setContentProvider(BOUNCY_CASTLE));
    CardCalls.expect("BouncyCastle's EnvelopedData to " + label + ", " + agreement, 1);
    assertArrayEquals(message, opened);
  }

  /**
   * On the per-call natives, which make RSA operations only and read no marks of trust, an EC
   * key is no key entry (its reason given) and no certificate is a trusted certificate entry.
   */
  @Test
  void withoutTheHeldSessionNoEcKeyIsAnEntryAndNoCertificateIsTrusted() throws Exception {
    String property = "org.qorv.provider.heldSession";
    System.setProperty(property, "false");
    try {
      KeyStore keyStore = ProviderFixture.cardKeyStore();
      for (String label : Collections.list(keyStore.aliases())) {
        assertFalse(keyStore.isCertificateEntry(label), label);
        assertEquals(label.equals("rsa"), keyStore.isKeyEntry(label), label);
      }
      UnrecoverableKeyException refused = assertThrows(UnrecoverableKeyException.class,
          () -> keyStore.getKey("p256", ProviderFixture.pin()));
      assertTrue(refused.getMessage().contains("held card session only"), refused.getMessage());
      assertNotNull(keyStore.getCertificate("anchor"), "still there to build chains");
    } finally {
      System.clearProperty(property);
    }
  }
}
