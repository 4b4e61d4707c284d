package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.security.KeyStore;
import java.security.cert.PKIXBuilderParameters;
import java.security.UnrecoverableEntryException;
import java.security.UnrecoverableKeyException;
import java.security.cert.CertificateException;
import java.security.cert.X509Certificate;
import java.util.Arrays;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import javax.net.ssl.CertPathTrustManagerParameters;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.KeyStoreBuilderParameters;
import javax.net.ssl.TrustManagerFactory;
import javax.net.ssl.X509KeyManager;
import javax.net.ssl.X509TrustManager;
import org.junit.jupiter.api.Test;

/**
 * The card KeyStore on a token with RSA and EC keys, certificates without keys that the card
 * marks trusted and others it does not, a CA of each kind and a key its trusted CA issued.
 */
class ProviderEcSoftHsmTest {
  private static final Set<String> TRUSTED = Set.of("pinned", "anchor");
  // Each self-signed: trusted, it would vouch for itself.
  private static final List<String> NOT_TRUSTED =
      List.of("rsa", "p256", "p384", "k1", "loose", "root");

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
    for (String label : NOT_TRUSTED) {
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
  void aKeyTheProviderCannotUseIsNamedWithItsTypeAndFailsNoKeyManager() throws Exception {
    ProviderFixture.PROVIDER_LOG.clear();
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    KeyManagerFactory factory = KeyManagerFactory.getInstance("PKIX");
    factory.init(new KeyStoreBuilderParameters(KeyStore.Builder.newInstance(keyStore,
        new KeyStore.PasswordProtection(ProviderFixture.pin()))));
    X509KeyManager keys = (X509KeyManager) factory.getKeyManagers()[0];
    // The PKIX key manager's aliases name the builder and the entry: "1.0.rsa".
    assertTrue(keys.chooseClientAlias(new String[] {"RSA"}, null, null).endsWith(".rsa"));
    assertNull(keys.chooseClientAlias(new String[] {"EC"}, null, null));
    for (String label : List.of("p256", "p384", "k1", "leaf")) {
      assertFalse(keyStore.isKeyEntry(label), label);
      assertNull(keyStore.getKey(label, ProviderFixture.pin()), label);
      UnrecoverableKeyException refused = assertThrows(UnrecoverableKeyException.class,
          () -> keyStore.getEntry(label, new KeyStore.PasswordProtection(ProviderFixture.pin())));
      assertTrue(refused.getMessage().contains("type EC (the card's key: CKK_EC)"),
          refused.getMessage());
      long warnings = ProviderFixture.PROVIDER_LOG.stream()
          .filter(line -> line.startsWith("WARNING") && line.contains("\"" + label + "\"")
              && line.contains("CKK_EC"))
          .count();
      assertEquals(1, warnings, label + ": " + ProviderFixture.PROVIDER_LOG);
    }
  }
}
