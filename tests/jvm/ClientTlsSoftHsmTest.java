package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.security.KeyStore;
import java.security.Security;
import java.util.ArrayList;
import java.util.List;
import java.util.logging.Level;
import java.util.logging.Logger;
import java.util.stream.Stream;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.KeyStoreBuilderParameters;
import javax.security.auth.callback.PasswordCallback;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.jsse.provider.BouncyCastleJsseProvider;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Named;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.qorv.provider.QorvProvider;

/**
 * TLS with the card's key against OpenSSL: the JDK's and BouncyCastle's clients sign in to
 * s_server, which requires and verifies the client certificate; the JDK's server on the card
 * key answers s_client, which verifies the server. Each handshake starts from a fresh load, and
 * needs one private-key operation.
 */
class ClientTlsSoftHsmTest {
  // Issued by sub under root, for client authentication.
  private static final String CLIENT = "k2048";
  // Self-signed, no extended key usage: the one key entry a TLS server may use.
  private static final String SERVER = "self";

  // BouncyCastle's JSSE logs the JDK's security properties it cannot read as warnings, which
  // the runner would take for the JVM's; the logger is kept so that its level stays.
  private static final Logger BOUNCY_CASTLE_LOG = Logger.getLogger("org.bouncycastle.jsse");

  private static final String TLS_DISABLED = "jdk.tls.disabledAlgorithms";

  @TempDir static Path dir;
  private static Clients.ServerKey serverKey;
  private static Path roots;

  @BeforeAll
  static void makeTheServersKeyAndInstallBouncyCastle() throws Exception {
    serverKey = Clients.serverKey(dir);
    roots = Clients.pemFile(dir, "roots.pem", "root");
    BOUNCY_CASTLE_LOG.setLevel(Level.SEVERE);
    // The JDK disables the RSA key exchange; a server that must still offer it (as some
    // deployments do) takes it off the list, here before any handshake of this JVM reads it.
    String disabled = Security.getProperty(TLS_DISABLED);
    Security.setProperty(TLS_DISABLED, disabled.replaceAll("TLS_RSA_\\*\\s*,?\\s*", ""));
    // As an application that uses BouncyCastle installs it: after the platform's providers.
    Security.addProvider(new BouncyCastleProvider());
    Security.addProvider(new BouncyCastleJsseProvider());
  }

  /**
   * What one OpenSSL side offers (its options), the protocol agreed, and what the other side
   * then sees: s_server the client's signature type, the JDK's server its cipher suite prefix.
   */
  record Offer(String name, List<String> options, String protocol, String seen) {
    @Override
    public String toString() {
      return name;
    }
  }

  // In TLS 1.2 s_server's list governs the chain's signatures too: ECDSA, for the CAs'.
  private static final Offer SERVER_TLS13 = new Offer("TLS 1.3", List.of("-tls1_3"), "TLSv1.3",
      "RSA-PSS");
  private static final List<Offer> SERVER_OFFERS = List.of(SERVER_TLS13,
      new Offer("TLS 1.2, PSS", List.of("-tls1_2", "-client_sigalgs",
          "rsa_pss_rsae_sha256:ECDSA+SHA256"), "TLSv1.2", "RSA-PSS"),
      new Offer("TLS 1.2, PKCS #1", List.of("-tls1_2", "-client_sigalgs",
          "RSA+SHA256:ECDSA+SHA256"), "TLSv1.2", "RSA"));

  static Stream<Arguments> clientsAndServerOffers() {
    return Stream.of(null, "BCJSSE").flatMap(jsse -> SERVER_OFFERS.stream()
        .map(offer -> Arguments.of(Named.of(jsse == null ? "JDK" : "BouncyCastle", jsse),
            offer)));
  }

  @ParameterizedTest(name = "{0} client, {1}")
  @MethodSource("clientsAndServerOffers")
  void aClientSignsInToOpenSsl(String jsse, Offer offer) throws Exception {
    try (Clients.Server server = openSslServer(offer)) {
      CardCalls.start();
      KeyManagerFactory keys = jsse == null ? KeyManagerFactory.getInstance("PKIX")
          : KeyManagerFactory.getInstance("PKIX", jsse);
      keys.init(ProviderFixture.cardKeyStore(), ProviderFixture.pin());
      String page = server.get(Clients.trustingOnly(serverKey.certificate(),
          keys.getKeyManagers(), jsse), port(server));
      CardCalls.expect((jsse == null ? "a JDK" : "a BouncyCastle") + " client's handshake with "
          + "s_server, " + offer, 1);
      assertSignedIn(page, offer);
    }
  }

  /** The JSSE guide's pattern for a token: a KeyStore.Builder under the key manager. */
  @Test
  void aKeyStoreBuilderWithThePinLoadsTheCardOncePerHandshake() throws Exception {
    CardCalls.start();
    signInWithBuilder(new KeyStore.PasswordProtection(ProviderFixture.pin()));
    CardCalls.expect("a handshake through KeyStore.Builder, PasswordProtection", 1, 1);
  }

  @Test
  void aKeyStoreBuilderWithACallbackAsksForThePinOnce() throws Exception {
    int[] asked = {0};
    CardCalls.start();
    signInWithBuilder(new KeyStore.CallbackHandlerProtection(callbacks -> {
      asked[0]++;
      ((PasswordCallback) callbacks[0]).setPassword(ProviderFixture.pin());
    }));
    CardCalls.expect("a handshake through KeyStore.Builder, CallbackHandlerProtection", 1, 1);
    assertEquals(1, asked[0], "times the PIN was asked for");
  }

  private static void signInWithBuilder(KeyStore.ProtectionParameter protection)
      throws Exception {
    KeyManagerFactory keys = KeyManagerFactory.getInstance("PKIX");
    keys.init(new KeyStoreBuilderParameters(
        KeyStore.Builder.newInstance(QorvProvider.KEYSTORE_TYPE, null, protection)));
    try (Clients.Server server = openSslServer(SERVER_TLS13)) {
      assertSignedIn(server.get(Clients.trustingOnly(serverKey.certificate(),
          keys.getKeyManagers(), null), port(server)), SERVER_TLS13);
    }
  }

  private static final List<Offer> CLIENT_OFFERS = List.of(
      new Offer("TLS 1.3", List.of("-tls1_3"), "TLSv1.3", "TLS_AES_"),
      new Offer("TLS 1.2, ECDHE-RSA", List.of("-tls1_2", "-cipher",
          "ECDHE-RSA-AES128-GCM-SHA256"), "TLSv1.2", "TLS_ECDHE_RSA_"),
      new Offer("TLS 1.2, TLS_RSA", List.of("-tls1_2", "-cipher", "AES128-GCM-SHA256"),
          "TLSv1.2", "TLS_RSA_"));

  static List<Offer> clientOffers() {
    return CLIENT_OFFERS;
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("clientOffers")
  void theJdkServerOnTheCardKeyAnswersOpenSsl(Offer ask) throws Exception {
    CardCalls.start();
    KeyManagerFactory keys = KeyManagerFactory.getInstance("PKIX");
    keys.init(ProviderFixture.cardKeyStore(), ProviderFixture.pin());
    try (JdkServer server = new JdkServer(keys.getKeyManagers())) {
      List<String> command = new ArrayList<>(List.of("openssl", "s_client", "-connect",
          "127.0.0.1:" + server.port(), "-CAfile",
          Clients.pemFile(dir, "server-roots.pem", SERVER).toString(), "-verify_return_error",
          "-brief", "-ign_eof"));
      command.addAll(ask.options());
      String client = server.answer(command);
      JdkServer.Served served = server.served();
      CardCalls.expect("the JDK server's handshake with s_client, " + ask, 1);
      assertTrue(client.contains("Verification: OK"), client);
      assertTrue(client.contains("Protocol version: " + ask.protocol()), client);
      assertTrue(client.contains(JdkServer.GREETING), client);
      assertEquals(ask.protocol(), served.protocol());
      assertTrue(served.suite().startsWith(ask.seen()), served.suite());
      assertEquals(Clients.certificate(SERVER), served.certificate());
    }
  }

  private static Clients.Server openSslServer(Offer offer) throws Exception {
    List<String> command = new ArrayList<>(List.of("openssl", "s_server", "-accept",
        "127.0.0.1:0", "-www", "-cert", serverKey.cert().toString(), "-key",
        serverKey.key().toString(), "-Verify", "4", "-verify_return_error", "-CAfile",
        roots.toString()));
    command.addAll(offer.options());
    return new Clients.Server(command, line -> line.startsWith("ACCEPT "));
  }

  private static int port(Clients.Server server) {
    return Integer.parseInt(server.readyLine.substring(server.readyLine.lastIndexOf(':') + 1));
  }

  // s_server's page: the session, the client's signature, then the client certificate it
  // verified, as text and PEM.
  private static void assertSignedIn(String page, Offer offer) throws Exception {
    assertTrue(page.contains("Protocol  : " + offer.protocol()), page);
    assertTrue(page.contains("Verify return code: 0 (ok)"), page);
    assertTrue(page.contains("Peer signature type: " + offer.seen() + "\n"), page);
    assertArrayEquals(Clients.certificate(CLIENT).getEncoded(),
        Clients.openSslClientCertificate(page));
  }
}
