package org.qorv.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Chains from certificates OpenSSL makes here: a CA pair that issue each other (a loop), a
 * certificate with a CA's name but another key, duplicates, and a missing issuer.
 */
class CertificateChainsTest {
  private static final Map<String, X509Certificate> CERTS = new HashMap<>();
  private static Path dir;

  @BeforeAll
  static void makeCertificates(@TempDir Path folder) throws Exception {
    dir = folder;
    for (String key : List.of("a", "b", "c", "leaf")) {
      openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key + ".key");
    }
    selfSigned("rootA", "a", "/CN=A");
    selfSigned("rootB", "b", "/CN=B");
    selfSigned("impostorA", "c", "/CN=A");  // the name of A with another key
    issued("aByB", "a", "/CN=A", "rootB", "b");  // A, issued by B
    issued("bByA", "b", "/CN=B", "rootA", "a");  // B, issued by A: with aByB, a loop
    issued("leaf", "leaf", "/CN=leaf", "rootA", "a");
  }

  private static void selfSigned(String name, String key, String subject) throws Exception {
    openssl("req", "-x509", "-new", "-key", key + ".key", "-subj", subject, "-days", "2",
        "-out", name + ".pem");
    CERTS.put(name, read(name));
  }

  private static void issued(String name, String key, String subject, String issuer,
      String issuerKey) throws Exception {
    openssl("req", "-new", "-key", key + ".key", "-subj", subject, "-out", name + ".csr");
    openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey",
        issuerKey + ".key", "-set_serial", String.valueOf(CERTS.size() + 2), "-days", "2",
        "-out", name + ".pem");
    CERTS.put(name, read(name));
  }

  private static X509Certificate read(String name) throws Exception {
    try (InputStream in = Files.newInputStream(dir.resolve(name + ".pem"))) {
      return (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(in);
    }
  }

  private static void openssl(String... arguments) throws IOException, InterruptedException {
    OpenSsl.run(dir, arguments);
  }

  private static List<String> chain(String leaf, String... pool) {
    List<X509Certificate> certs = new ArrayList<>();
    for (String name : pool) {
      certs.add(CERTS.get(name));
    }
    List<String> names = new ArrayList<>();
    for (X509Certificate cert : new CertificateChains().build(CERTS.get(leaf), certs)) {
      names.add(CERTS.entrySet().stream().filter(e -> e.getValue().equals(cert)).findFirst()
          .orElseThrow().getKey());
    }
    return names;
  }

  @Test
  void theChainEndsAtASelfSignedCertificate() {
    assertEquals(List.of("leaf", "rootA"), chain("leaf", "rootB", "rootA", "leaf"));
    assertEquals(List.of("rootA"), chain("rootA", "rootA", "leaf", "bByA"));
  }

  @Test
  void aLoopOfIssuersEndsWithoutRepeating() {
    assertEquals(List.of("leaf", "aByB", "bByA"), chain("leaf", "aByB", "bByA"));
    assertEquals(List.of("aByB", "bByA"), chain("aByB", "bByA", "aByB"));
  }

  @Test
  void aCertificateWithTheIssuersNameButAnotherKeyIsPassedOver() {
    assertEquals(List.of("leaf", "rootA"), chain("leaf", "impostorA", "rootA"));
    assertEquals(List.of("leaf"), chain("leaf", "impostorA"));
  }

  /**
   * Many certificates with the leaf's issuer as subject, none of which signed it (a card
   * stuffed to slow chain building down): the chain ends within the budget of checks, and the
   * next chain asks no pair again.
   */
  @Test
  void manyCertificatesWithOneSubjectCostABoundedNumberOfChecks() throws Exception {
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "other.key");
    List<X509Certificate> pool = new ArrayList<>();
    for (int i = 0; i < 100; i++) {
      openssl("req", "-x509", "-new", "-key", "other.key", "-subj", "/CN=A", "-days", "2",
          "-set_serial", String.valueOf(1000 + i), "-out", "many.pem");
      pool.add(read("many"));
    }
    pool.add(CERTS.get("rootA"));  // the real issuer, past the budget
    CertificateChains chains = new CertificateChains();
    assertEquals(List.of(CERTS.get("leaf")), chains.build(CERTS.get("leaf"), pool));
    assertEquals(CertificateChains.MAX_CHECKS, chains.checks());
    // Kept answers cost nothing: the next chains go on where the budget ended, and once every
    // pair has been checked (101 candidates, then the root's own signature) none is again.
    chains.build(CERTS.get("leaf"), pool);
    List<X509Certificate> full = List.of(CERTS.get("leaf"), CERTS.get("rootA"));
    assertEquals(full, chains.build(CERTS.get("leaf"), pool));
    assertEquals(101 + 1, chains.checks());
    assertEquals(full, chains.build(CERTS.get("leaf"), pool));
    assertEquals(101 + 1, chains.checks(), "no pair checked twice");
  }

  @Test
  void aChainEndsAtTheLengthBound() throws Exception {
    selfSigned("ca0", "a", "/CN=CA 0");
    List<X509Certificate> pool = new ArrayList<>(List.of(CERTS.get("ca0")));
    for (int i = 1; i <= CertificateChains.MAX_LENGTH + 1; i++) {
      issued("ca" + i, "b", "/CN=CA " + i, "ca" + (i - 1), i == 1 ? "a" : "b");
      pool.add(CERTS.get("ca" + i));
    }
    List<X509Certificate> chain = new CertificateChains().build(
        CERTS.get("ca" + (CertificateChains.MAX_LENGTH + 1)), pool);
    assertEquals(CertificateChains.MAX_LENGTH, chain.size());
    assertEquals(CERTS.get("ca2"), chain.get(chain.size() - 1));
  }

  @Test
  void duplicatesAppearOnceAndAMissingIssuerEndsTheChain() {
    assertEquals(List.of("leaf", "aByB", "rootB"),
        chain("leaf", "aByB", "aByB", "leaf", "rootB", "rootB"));
    assertEquals(List.of("aByB"), chain("aByB", "rootA", "leaf"));
  }
}
