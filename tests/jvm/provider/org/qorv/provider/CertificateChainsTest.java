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
    List<String> command = new ArrayList<>(List.of("openssl"));
    command.addAll(List.of(arguments));
    Process p = new ProcessBuilder(command).directory(dir.toFile()).redirectErrorStream(true)
        .start();
    String output = new String(p.getInputStream().readAllBytes());
    if (p.waitFor() != 0) {
      throw new IOException(String.join(" ", command) + ":\n" + output);
    }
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

  @Test
  void duplicatesAppearOnceAndAMissingIssuerEndsTheChain() {
    assertEquals(List.of("leaf", "aByB", "rootB"),
        chain("leaf", "aByB", "aByB", "leaf", "rootB", "rootB"));
    assertEquals(List.of("aByB"), chain("aByB", "rootA", "leaf"));
  }
}
