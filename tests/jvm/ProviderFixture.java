package org.qorv.test;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyFactory;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Security;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.Base64;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;
import org.junit.jupiter.api.Named;
import org.qorv.provider.CardPrivateKey;
import org.qorv.provider.QorvProvider;

/**
 * What the provider's tests share: the provider installed first of all (so that delayed
 * provider selection is what gives other keys to the platform), the card KeyStore on the
 * provisioned token, and the same key pairs in software from the files OpenSSL made.
 */
final class ProviderFixture {
  static final Provider PROVIDER = installFirst();

  private ProviderFixture() {}

  private static Provider installFirst() {
    Provider provider = new QorvProvider();
    Security.insertProviderAt(provider, 1);
    return provider;
  }

  static char[] pin() {
    return Token.pin().toCharArray();
  }

  static KeyStore cardKeyStore() throws Exception {
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE, PROVIDER);
    keyStore.load(null, pin());
    return keyStore;
  }

  /** The token's RSA key entries, smallest first. */
  static List<Token.StoredObject> rsaKeys() {
    return Token.objects().stream().filter(o -> o.kind().equals("rsa"))
        .sorted((a, b) -> Integer.compare(a.bits(), b.bits())).toList();
  }

  /** One of each key size, for parameterised tests. */
  static Stream<Named<Token.StoredObject>> keySizes() {
    return rsaKeys().stream().filter(o -> !o.label().equals("self"))
        .map(o -> Named.of(o.label() + " (" + o.bits() + " bits)", o));
  }

  static CardPrivateKey cardKey(Token.StoredObject key) throws Exception {
    return (CardPrivateKey) cardKeyStore().getKey(key.label(), pin());
  }

  static PrivateKey softwareKey(Token.StoredObject key) throws Exception {
    String pem = Files.readString(key.keyFile(), StandardCharsets.US_ASCII);
    String base64 = pem.replaceAll("-----[A-Z ]+-----", "").replaceAll("\\s", "");
    return KeyFactory.getInstance("RSA", "SunRsaSign")
        .generatePrivate(new PKCS8EncodedKeySpec(Base64.getDecoder().decode(base64)));
  }

  static X509Certificate certificate(Path der) throws Exception {
    try (InputStream in = Files.newInputStream(der)) {
      return (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(in);
    }
  }

  static X509Certificate certificate(byte[] der) throws Exception {
    return (X509Certificate) CertificateFactory.getInstance("X.509")
        .generateCertificate(new ByteArrayInputStream(der));
  }

  static RSAPublicKey publicKey(Token.StoredObject key) throws Exception {
    return (RSAPublicKey) certificate(key.certFile()).getPublicKey();
  }

  /** Runs a command to its end and gives its output; standard error goes with it. */
  static String run(List<String> command, byte[] input) throws IOException, InterruptedException {
    return run(command, input, Map.of());
  }

  /** The same, with more variables in its environment. */
  static String run(List<String> command, byte[] input, Map<String, String> environment)
      throws IOException, InterruptedException {
    ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
    builder.environment().putAll(environment);
    Process process = builder.start();
    try (OutputStream in = process.getOutputStream()) {
      in.write(input);
    }
    String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    int status = process.waitFor();
    if (status != 0) {
      throw new IOException(command.get(0) + " failed with " + status + ":\n" + output);
    }
    return output;
  }
}
