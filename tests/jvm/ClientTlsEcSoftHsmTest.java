package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyFactory;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.SecureRandom;
import java.security.Security;
import java.security.cert.Certificate;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.ArrayList;
import java.util.Base64;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.logging.Level;
import java.util.logging.Logger;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import javax.net.ssl.KeyManager;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLParameters;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.jsse.provider.BouncyCastleJsseProvider;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Named;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * TLS with the card's EC keys. The JDK's and BouncyCastle's clients, with a PKIX key manager on
 * the card KeyStore, sign in with ECDSA to servers that require and verify the client
 * certificate and are held to one signature scheme: OpenSSL's s_server and the JDK's
 * SSLServerSocket. The JDK's server on a card EC key answers s_client, held to one scheme too,
 * which verifies it. Each handshake starts from a fresh load and needs one private-key
 * operation of the card.
 */
class ClientTlsEcSoftHsmTest {
  // BouncyCastle's JSSE logs the JDK's security properties it cannot read as warnings, which
  // the runner would take for the JVM's; the logger is kept so that its level stays.
  private static final Logger BOUNCY_CASTLE_LOG = Logger.getLogger("org.bouncycastle.jsse");

  @TempDir static Path dir;
  // The servers' own keys in software, by curve.
  private static final Map<String, Clients.ServerKey> SERVER_KEYS = new HashMap<>();

  @BeforeAll
  static void makeTheServersKeysAndInstallBouncyCastle() throws Exception {
    for (EcHandshake handshake : EcHandshake.CLIENT_AUTHENTICATION) {
      if (!SERVER_KEYS.containsKey(handshake.curve())) {
        SERVER_KEYS.put(handshake.curve(),
            Clients.serverKey(dir, "server-" + handshake.curve(), handshake.curve(),
                handshake.digest()));
      }
    }
    BOUNCY_CASTLE_LOG.setLevel(Level.SEVERE);
    // As an application that uses BouncyCastle installs it: after the platform's providers.
    Security.addProvider(new BouncyCastleProvider());
    Security.addProvider(new BouncyCastleJsseProvider());
  }

  static Stream<Arguments> clientsAndHandshakes() {
    return Stream.of(null, "BCJSSE").flatMap(jsse -> EcHandshake.CLIENT_AUTHENTICATION.stream()
        .map(handshake -> Arguments.of(Named.of(jsse == null ? "JDK" : "BouncyCastle", jsse),
            handshake)));
  }

  @ParameterizedTest(name = "{0} client, {1}")
  @MethodSource("clientsAndHandshakes")
  void aClientSignsInToOpenSsl(String jsse, EcHandshake handshake) throws Exception {
    Clients.ServerKey serverKey = SERVER_KEYS.get(handshake.curve());
    List<String> command = new ArrayList<>(List.of("openssl", "s_server", "-accept",
        "127.0.0.1:0", "-www", "-cert", serverKey.cert().toString(), "-key",
        serverKey.key().toString(), "-Verify", "4", "-verify_return_error", "-CAfile",
        anchorFile(handshake).toString(), "-client_sigalgs", handshake.scheme()));
    command.addAll(openSslProtocol(handshake));
    try (Clients.Server server = new Clients.Server(command,
        line -> line.startsWith("ACCEPT "))) {
      CardCalls.start();
      String page = server.get(Clients.trustingOnly(serverKey.certificate(),
          Clients.cardKeyManagers(jsse), jsse), port(server));
      CardCalls.expect((jsse == null ? "a JDK" : "a BouncyCastle") + " client's handshake with "
          + "s_server, " + handshake, 1, 1);
      assertTrue(page.contains("Protocol  : " + handshake.protocol() + "\n"), page);
      assertTrue(page.contains("Verify return code: 0 (ok)"), page);
      assertTrue(page.contains("Peer signature type: ECDSA\n"), page);
      assertTrue(page.contains("Peer signing digest: " + handshake.digest() + "\n"), page);
      if (!handshake.tls13()) {
        assertTrue(page.contains("Cipher    : " + handshake.openSslCipher() + "\n"), page);
      }
      assertArrayEquals(Clients.certificate(handshake.label()).getEncoded(),
          Clients.openSslClientCertificate(page));
    }
  }

  static List<EcHandshake> clientAuthentication() {
    return EcHandshake.CLIENT_AUTHENTICATION;
  }

  /**
   * The JDK's server checks the client's chain with PKIX against the one anchor, and takes no
   * other signature scheme than the handshake's: its CertificateRequest offers that one alone,
   * and a CertificateVerify by another fails the handshake.
   */
  @ParameterizedTest(name = "{0}")
  @MethodSource("clientAuthentication")
  void theJdkClientSignsInToTheJdkServer(EcHandshake handshake) throws Exception {
    Clients.ServerKey serverKey = SERVER_KEYS.get(handshake.curve());
    try (JdkServer server = new JdkServer(softwareKeyManagers(serverKey),
        Clients.trustManagers(Clients.certificate(handshake.anchor()), null),
        parameters -> holdTo(parameters, handshake))) {
      CardCalls.start();
      JdkServer.Served served = server.connect(Clients.trustingOnly(serverKey.certificate(),
          Clients.cardKeyManagers(null), null));
      CardCalls.expect("a JDK client's handshake with the JDK server, " + handshake, 1, 1);
      assertEquals(handshake.protocol(), served.protocol());
      if (!handshake.tls13()) {
        assertEquals(handshake.jdkSuite(), served.suite());
      }
      assertEquals(Clients.certificate(handshake.label()), served.client());
    }
  }

  static List<EcHandshake> serverHandshakes() {
    return EcHandshake.SERVER;
  }

  /**
   * The JDK's server with a PKIX key manager on the card KeyStore, which s_client, offering one
   * signature scheme, verifies against the card's certificate. Of the card's EC keys the key
   * manager takes the one whose certificate the scheme fits: on the scheme's curve, its own
   * signature among those the client takes, and not for clients alone.
   */
  @ParameterizedTest(name = "{0}")
  @MethodSource("serverHandshakes")
  void theJdkServerOnTheCardsEcKeyAnswersOpenSsl(EcHandshake handshake) throws Exception {
    CardCalls.start();
    KeyManager[] keys = Clients.cardKeyManagers(null);
    try (JdkServer server = new JdkServer(keys, null,
        parameters -> parameters.setProtocols(new String[] {handshake.protocol()}))) {
      List<String> command = new ArrayList<>(List.of("openssl", "s_client", "-connect",
          "127.0.0.1:" + server.port(), "-CAfile", anchorFile(handshake).toString(),
          "-verify_return_error", "-brief", "-ign_eof", "-sigalgs", handshake.scheme()));
      command.addAll(openSslProtocol(handshake));
      String client = server.answer(command);
      JdkServer.Served served = server.served();
      CardCalls.expect("the JDK server's handshake with s_client, " + handshake, 1, 1);
      assertTrue(client.contains("Verification: OK"), client);
      assertTrue(client.contains("Protocol version: " + handshake.protocol() + "\n"), client);
      assertTrue(client.contains("Signature type: ECDSA\n"), client);
      assertTrue(client.contains("Hash used: " + handshake.digest() + "\n"), client);
      assertTrue(client.contains(JdkServer.GREETING), client);
      assertEquals(handshake.protocol(), served.protocol());
      if (!handshake.tls13()) {
        assertEquals(handshake.jdkSuite(), served.suite());
      }
      assertEquals(Clients.certificate(handshake.label()), served.certificate());
    }
  }

  private static Path anchorFile(EcHandshake handshake) throws Exception {
    return Clients.pemFile(dir, handshake.anchor() + ".pem", handshake.anchor());
  }

  private static List<String> openSslProtocol(EcHandshake handshake) {
    return handshake.tls13() ? List.of("-tls1_3")
        : List.of("-tls1_2", "-cipher", handshake.openSslCipher());
  }

  private static int port(Clients.Server server) {
    return Integer.parseInt(server.readyLine.substring(server.readyLine.lastIndexOf(':') + 1));
  }

  private static void holdTo(SSLParameters parameters, EcHandshake handshake) {
    parameters.setProtocols(new String[] {handshake.protocol()});
    if (!handshake.tls13()) {
      parameters.setCipherSuites(new String[] {handshake.jdkSuite()});
    }
    // Every signature scheme but the handshake's, by its TLS name; the JCA names of signatures
    // stay permitted, for the certificates' own.
    parameters.setAlgorithmConstraints(new RefusingAlgorithms(Pattern.compile(
        "(?!" + Pattern.quote(handshake.scheme()) + "$)(ecdsa_|rsa_|dsa_|ed25519$|ed448$).*")));
  }

  /** PKIX key managers on the server's key in software, in a PKCS12 store in memory. */
  private static KeyManager[] softwareKeyManagers(Clients.ServerKey serverKey) throws Exception {
    byte[] der = Base64.getMimeDecoder().decode(
        Files.readString(serverKey.key()).replaceAll("-----[A-Z ]+-----", ""));
    PrivateKey key = KeyFactory.getInstance("EC").generatePrivate(new PKCS8EncodedKeySpec(der));
    byte[] random = new byte[18];
    new SecureRandom().nextBytes(random);
    char[] password = Base64.getEncoder().encodeToString(random).toCharArray();
    KeyStore store = KeyStore.getInstance("PKCS12");
    store.load(null, null);
    store.setKeyEntry("server", key, password, new Certificate[] {serverKey.certificate()});
    KeyManagerFactory keys = KeyManagerFactory.getInstance("PKIX");
    keys.init(store, password);
    return keys.getKeyManagers();
  }
}
