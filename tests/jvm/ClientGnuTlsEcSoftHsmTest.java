package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.NetworkInterface;
import java.nio.file.Path;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The JDK client with the card's EC keys against GnuTLS's gnutls-serv, which requires the
 * client certificate, verifies it, and takes one signature scheme alone (its priority string).
 * gnutls-serv binds every address, so the test runs in a network namespace of its own that has
 * only loopback (in_loopback_namespace.sh).
 */
class ClientGnuTlsEcSoftHsmTest {
  // The namespace is this test's alone: any port is free in it.
  private static final int PORT = 5556;

  @TempDir static Path dir;

  @BeforeAll
  static void onlyLoopback() throws Exception {
    for (NetworkInterface network : Collections.list(NetworkInterface.getNetworkInterfaces())) {
      assertTrue(network.isLoopback(), "not in a loopback-only namespace: " + network);
    }
  }

  static List<EcHandshake> handshakes() {
    return EcHandshake.CLIENT_AUTHENTICATION;
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("handshakes")
  void theJdkClientSignsInToGnuTls(EcHandshake handshake) throws Exception {
    // The server's own key is on the card key's curve, so that in TLS 1.3 the one scheme
    // serves its signature too.
    Clients.ServerKey serverKey = Clients.serverKey(dir, "server-" + handshake.curve(),
        handshake.curve(), handshake.digest());
    String version = handshake.tls13() ? "TLS1.3" : "TLS1.2";
    String priority = "NORMAL:-VERS-ALL:+VERS-" + version
        + (handshake.tls13() ? "" : ":-KX-ALL:+ECDHE-ECDSA") + ":-SIGN-ALL:+SIGN-"
        + handshake.gnuTlsSignature();
    try (Clients.Server server = Clients.gnuTlsServer(List.of("--http",
        "--require-client-cert", "--verify-client-cert", "--x509cafile",
        Clients.pemFile(dir, handshake.anchor() + ".pem", handshake.anchor()).toString(),
        "--x509certfile", serverKey.cert().toString(), "--x509keyfile",
        serverKey.key().toString(), "--priority", priority, "--port", String.valueOf(PORT)))) {
      CardCalls.start();
      String page = Clients.gnuTlsPage(server, serverKey, PORT);
      CardCalls.expect("a JDK client's handshake with gnutls-serv, " + handshake, 1, 1);
      assertTrue(page.contains("Protocol version:" + version + "\n"), page);
      assertTrue(Clients.gnuTlsPageShows(page, handshake.label()),
          handshake.label() + "'s certificate in:\n" + page);
      // The server's log of the session, in its order.
      server.awaitLine(line -> line.contains("The certificate is trusted."));
      if (!handshake.tls13()) {
        assertEquals("- Key Exchange: ECDHE-ECDSA",
            server.awaitLine(line -> line.startsWith("- Key Exchange: ")), server.output());
      }
      assertEquals("- Client Signature: " + handshake.gnuTlsSignature(),
          server.awaitLine(line -> line.startsWith("- Client Signature: ")), server.output());
    }
  }
}
