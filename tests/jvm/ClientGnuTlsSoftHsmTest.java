package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.NetworkInterface;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HexFormat;
import java.util.List;
import javax.net.ssl.KeyManagerFactory;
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
    List<String> command = new ArrayList<>(List.of("gnutls-serv", "--http",
        "--require-client-cert", "--verify-client-cert", "--x509cafile", roots.toString(),
        "--x509certfile", serverKey.cert().toString(), "--x509keyfile",
        serverKey.key().toString(), "--priority", priority, "--port", String.valueOf(PORT)));
    try (Clients.Server server = new Clients.Server(command,
        line -> line.contains("listening on IPv4") && line.endsWith("done"))) {
      CardCalls.start();
      KeyManagerFactory keys = KeyManagerFactory.getInstance("PKIX");
      keys.init(ProviderFixture.cardKeyStore(), ProviderFixture.pin());
      // The page's text, without its HTML tags.
      String page = server.get(Clients.trustingOnly(serverKey.certificate(),
          keys.getKeyManagers(), null), PORT).replaceAll("<[^>]*>", "");
      CardCalls.expect("a JDK client's handshake with gnutls-serv, " + protocol, 1);
      assertTrue(page.contains("Protocol version:" + protocol), page);
      // The page shows the client certificate that the server verified, its serial number as
      // the bytes of its encoding.
      String serial = HexFormat.of().formatHex(
          Clients.certificate(CLIENT).getSerialNumber().toByteArray());
      assertTrue(page.contains("Serial Number (hex): " + serial + "\n"),
          serial + " in:\n" + page);
      server.awaitLine(line -> line.contains("The certificate is trusted."));
    }
  }
}
