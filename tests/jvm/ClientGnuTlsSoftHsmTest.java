package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.NetworkInterface;
import java.nio.file.Path;
import java.util.Collections;
import java.util.List;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * The JDK client with the card's key against GnuTLS's gnutls-serv, which requires the client
 * certificate and verifies it. gnutls-serv binds every address, so the test runs in a network
 * namespace of its own that has only loopback (in_loopback_namespace.sh).
 */
class ClientGnuTlsSoftHsmTest {
  private static final String CLIENT = "k2048";
  // The namespace is this test's alone: any port is free in it.
  private static final int PORT = 5556;

  @TempDir static Path dir;
  private static Clients.ServerKey serverKey;
  private static Path roots;

  @BeforeAll
  static void onlyLoopbackAndTheServersKey() throws Exception {
    for (NetworkInterface network : Collections.list(NetworkInterface.getNetworkInterfaces())) {
      assertTrue(network.isLoopback(), "not in a loopback-only namespace: " + network);
    }
    serverKey = Clients.serverKey(dir);
    roots = Clients.pemFile(dir, "roots.pem", "root");
  }

  @ParameterizedTest(name = "{0}")
  @CsvSource({"TLS1.3, NORMAL", "TLS1.2, NORMAL:-VERS-ALL:+VERS-TLS1.2"})
  void theJdkClientSignsInToGnuTls(String protocol, String priority) throws Exception {
    try (Clients.Server server = Clients.gnuTlsServer(List.of("--http",
        "--require-client-cert", "--verify-client-cert", "--x509cafile", roots.toString(),
        "--x509certfile", serverKey.cert().toString(), "--x509keyfile",
        serverKey.key().toString(), "--priority", priority, "--port", String.valueOf(PORT)))) {
      CardCalls.start();
      String page = Clients.gnuTlsPage(server, serverKey, PORT);
      CardCalls.expect("a JDK client's handshake with gnutls-serv, " + protocol, 1);
      assertTrue(page.contains("Protocol version:" + protocol), page);
      assertTrue(Clients.gnuTlsPageShows(page, CLIENT), CLIENT + "'s certificate in:\n" + page);
      server.awaitLine(line -> line.contains("The certificate is trusted."));
    }
  }
}
