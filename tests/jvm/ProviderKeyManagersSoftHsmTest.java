package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyPairGenerator;
import java.security.KeyStore;
import java.security.interfaces.RSAPrivateCrtKey;
import java.util.Base64;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.KeyManagerFactory;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import org.qorv.demo.LoopbackTls;

/**
 * The JDK's key managers over a token whose certificates carry no KeyUsage and whose one
 * signing key sits among keys they cannot use: one that may only decrypt, one that may neither
 * sign nor decrypt, two under one label, a 4097-bit one, one whose label holds a NUL byte and
 * one whose label is not UTF-8. SoftHSM2 gives its objects in an order of its own each run;
 * both key managers init, and client authentication uses the signing key.
 */
class ProviderKeyManagersSoftHsmTest {
  private static KeyStore serverKeys;
  private static char[] serverPassword;

  @BeforeAll
  static void makeTheObjectsAndTheServersKey(@TempDir Path dir) throws Exception {
    Map<String, Token.StoredObject> stored = new HashMap<>();
    Token.objects().forEach(o -> stored.put(o.label(), o));
    KeyPairGenerator generator = KeyPairGenerator.getInstance("RSA", "SunRsaSign");
    generator.initialize(4097);  // OpenSSL makes no key of an odd size
    RSAPrivateCrtKey big = (RSAPrivateCrtKey) generator.generateKeyPair().getPrivate();
    Path bigKey = dir.resolve("big.key.pem");
    Files.writeString(bigKey, "-----BEGIN PRIVATE KEY-----\n"
        + Base64.getMimeEncoder().encodeToString(big.getEncoded())
        + "\n-----END PRIVATE KEY-----\n");
    Path bigCert = dir.resolve("big.der");
    ProviderFixture.run(List.of("openssl", "req", "-x509", "-key", bigKey.toString(), "-outform",
        "DER", "-out", bigCert.toString(), "-subj", "/CN=qorv 4097", "-days", "2"), new byte[0]);
    try (TokenEdit edit = new TokenEdit()) {
      edit.forbidSigning("dec");
      edit.forbidSigning("inert");
      edit.forbidDecrypting("inert");
      edit.addCertificate(Bytes.utf8("twin"), Files.readAllBytes(stored.get("dec").certFile()));
      edit.addPrivateKey("twin", stored.get("dec"), false);
      edit.addPrivateKey("twin", stored.get("inert"), false);
      edit.addCertificate(Bytes.utf8("big"), Files.readAllBytes(bigCert));
      edit.addPrivateKey(Bytes.utf8("big"), big, false);
      edit.addCertificate(Bytes.utf8("nul"), Files.readAllBytes(stored.get("dec").certFile()));
      edit.addPrivateKey("nul\0x", stored.get("dec"), false);
      edit.addPrivateKey(new byte[] {'k', (byte) 0xFF}, big, false);
    }
    ProviderFixture.ServerKeys server = ProviderFixture.serverKeys(dir);
    serverKeys = server.store();
    serverPassword = server.password();
  }

  @ParameterizedTest(name = "{0}")
  @ValueSource(strings = {"SunX509", "PKIX"})
  @Timeout(value = 120, unit = TimeUnit.SECONDS)
  void clientAuthenticationUsesTheKeyThatMaySign(String algorithm) throws Exception {
    KeyStore card = ProviderFixture.cardKeyStore();
    for (String label : List.of("dec", "inert", "twin", "big", "nul")) {
      assertFalse(card.isKeyEntry(label), label);
      assertFalse(card.isCertificateEntry(label), label);
    }
    KeyManagerFactory keys = KeyManagerFactory.getInstance(algorithm);
    keys.init(card, ProviderFixture.pin());
    Token.StoredObject signer = Token.objects().stream()
        .filter(o -> o.label().equals("signer")).findFirst().orElseThrow();
    for (String protocol : List.of("TLSv1.3", "TLSv1.2")) {
      try (LoopbackTls server = new LoopbackTls(serverKeys, serverPassword, "server", protocol,
          null)) {
        LoopbackTls.Result result = server.handshake(server.clientContext(
            keys.getKeyManagers()));
        assertArrayEquals(Files.readAllBytes(signer.certFile()), result.client().getEncoded(),
            algorithm + ", " + protocol);
      }
    }
    assertTrue(ProviderFixture.PROVIDER_LOG.stream().anyMatch(t -> t.contains("\"twin\"")));
  }
}
