package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.InputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.AlgorithmConstraints;
import java.security.AlgorithmParameters;
import java.security.CryptoPrimitive;
import java.security.Key;
import java.security.KeyStore;
import java.security.SecureRandom;
import java.security.cert.CertificateException;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLEngine;
import javax.net.ssl.SSLParameters;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSession;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManager;
import javax.net.ssl.X509ExtendedTrustManager;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * TLS client authentication with the card's key: a JDK server on loopback that needs a client
 * certificate, and a client whose KeyManagerFactory (PKIX) has the card KeyStore.
 */
class ProviderTlsSoftHsmTest {
  private static KeyStore serverKeys;
  private static char[] serverPassword;

  /** The protocol, and which RSA signatures the server takes from the client. */
  enum Handshake {
    TLS13_PSS("TLSv1.3", null),
    // The server refuses PSS, so the client signs with PKCS #1 v1.5.
    TLS12_PKCS1("TLSv1.2", Pattern.compile("(?i)RSASSA-PSS")),
    // The server refuses PKCS #1 v1.5 signatures, so the client signs with PSS.
    TLS12_PSS("TLSv1.2", Pattern.compile("(?i)(SHA\\d*|MD5)with(RSA|RSAandMGF1)"));

    final String protocol;
    final Pattern refused;

    Handshake(String protocol, Pattern refused) {
      this.protocol = protocol;
      this.refused = refused;
    }
  }

  @BeforeAll
  static void makeTheServersKey(@TempDir Path dir) throws Exception {
    byte[] random = new byte[18];
    new SecureRandom().nextBytes(random);
    serverPassword = Base64.getEncoder().encodeToString(random).toCharArray();
    Path store = dir.resolve("server.p12");
    ProviderFixture.run(List.of(Path.of(System.getProperty("java.home"), "bin", "keytool")
        .toString(), "-genkeypair", "-alias", "server", "-keyalg", "EC", "-groupname",
        "secp256r1", "-dname", "CN=localhost", "-validity", "2", "-storetype", "PKCS12",
        "-keystore", store.toString(), "-storepass:env", "SERVER_STORE_PASSWORD"), new byte[0],
        Map.of("SERVER_STORE_PASSWORD", new String(serverPassword)));
    serverKeys = KeyStore.getInstance("PKCS12");
    try (InputStream in = Files.newInputStream(store)) {
      serverKeys.load(in, serverPassword);
    }
  }

  static Stream<Arguments> handshakes() {
    List<Arguments> all = new ArrayList<>();
    ProviderFixture.keySizes().forEach(key -> {
      for (Handshake handshake : Handshake.values()) {
        all.add(Arguments.of(key, handshake));
      }
    });
    return all.stream();
  }

  @ParameterizedTest(name = "{0}, {1}")
  @MethodSource("handshakes")
  @Timeout(value = 120, unit = TimeUnit.SECONDS)
  void theServerSeesTheCardsCertificate(Token.StoredObject key, Handshake handshake)
      throws Exception {
    X509Certificate cardCert = ProviderFixture.certificate(key.certFile());
    // The server names the card certificate's issuer, so the client offers that key.
    X509Certificate issuer = null;
    for (Token.StoredObject o : Token.objects()) {
      X509Certificate c = ProviderFixture.certificate(o.certFile());
      if (c.getSubjectX500Principal().equals(cardCert.getIssuerX500Principal())) {
        issuer = c;
      }
    }
    Expecting serverTrust = new Expecting(cardCert, issuer);

    SSLContext server = SSLContext.getInstance("TLS");
    KeyManagerFactory serverKm = KeyManagerFactory.getInstance("PKIX");
    serverKm.init(serverKeys, serverPassword);
    server.init(serverKm.getKeyManagers(), new TrustManager[] {serverTrust}, null);
    SSLContext client = SSLContext.getInstance("TLS");
    KeyManagerFactory clientKm = KeyManagerFactory.getInstance("PKIX");
    clientKm.init(ProviderFixture.cardKeyStore(), ProviderFixture.pin());
    X509Certificate serverCert = (X509Certificate) serverKeys.getCertificate("server");
    client.init(clientKm.getKeyManagers(), new TrustManager[] {new Expecting(serverCert, null)},
        null);

    ExecutorService pool = Executors.newSingleThreadExecutor();
    try (SSLServerSocket listener = (SSLServerSocket) server.getServerSocketFactory()
        .createServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
      SSLParameters params = listener.getSSLParameters();
      params.setProtocols(new String[] {handshake.protocol});
      params.setNeedClientAuth(true);
      if (handshake.refused != null) {
        params.setAlgorithmConstraints(new Refusing(handshake.refused));
      }
      listener.setSSLParameters(params);
      Future<SSLSession> accepted = pool.submit(() -> {
        try (SSLSocket socket = (SSLSocket) listener.accept()) {
          socket.setSoTimeout(60_000);
          socket.getOutputStream().write(socket.getInputStream().read());
          return socket.getSession();
        }
      });
      try (SSLSocket socket = (SSLSocket) client.getSocketFactory()
          .createSocket(InetAddress.getLoopbackAddress(), listener.getLocalPort())) {
        socket.setSoTimeout(60_000);
        socket.setEnabledProtocols(new String[] {handshake.protocol});
        socket.getOutputStream().write(42);
        assertEquals(42, socket.getInputStream().read());
      }
      SSLSession session = accepted.get(60, TimeUnit.SECONDS);
      assertEquals(handshake.protocol, session.getProtocol());
      assertArrayEquals(cardCert.getEncoded(), session.getPeerCertificates()[0].getEncoded());
      assertEquals(cardCert.getSubjectX500Principal(), session.getPeerPrincipal());
      assertEquals(1, serverTrust.checked, "the server checked the client's chain once");
    } finally {
      pool.shutdownNow();
    }
  }

  /** Trusts exactly one certificate as the peer's, and names one issuer to the peer. */
  private static final class Expecting extends X509ExtendedTrustManager {
    private final X509Certificate peer;
    private final X509Certificate issuer;
    volatile int checked;

    Expecting(X509Certificate peer, X509Certificate issuer) {
      this.peer = peer;
      this.issuer = issuer;
    }

    private void check(X509Certificate[] chain) throws CertificateException {
      checked++;
      if (chain.length == 0 || !chain[0].equals(peer)) {
        throw new CertificateException("not the expected peer: "
            + (chain.length == 0 ? "no certificate" : chain[0].getSubjectX500Principal()));
      }
    }

    @Override
    public void checkClientTrusted(X509Certificate[] chain, String authType)
        throws CertificateException {
      check(chain);
    }

    @Override
    public void checkServerTrusted(X509Certificate[] chain, String authType)
        throws CertificateException {
      check(chain);
    }

    @Override
    public void checkClientTrusted(X509Certificate[] chain, String authType, Socket socket)
        throws CertificateException {
      check(chain);
    }

    @Override
    public void checkServerTrusted(X509Certificate[] chain, String authType, Socket socket)
        throws CertificateException {
      check(chain);
    }

    @Override
    public void checkClientTrusted(X509Certificate[] chain, String authType, SSLEngine engine)
        throws CertificateException {
      check(chain);
    }

    @Override
    public void checkServerTrusted(X509Certificate[] chain, String authType, SSLEngine engine)
        throws CertificateException {
      check(chain);
    }

    @Override
    public X509Certificate[] getAcceptedIssuers() {
      return issuer == null ? new X509Certificate[0] : new X509Certificate[] {issuer};
    }
  }

  /** Permits every algorithm but the names that match. */
  private record Refusing(Pattern refused) implements AlgorithmConstraints {
    @Override
    public boolean permits(Set<CryptoPrimitive> primitives, String algorithm,
        AlgorithmParameters parameters) {
      return !refused.matcher(algorithm).matches();
    }

    @Override
    public boolean permits(Set<CryptoPrimitive> primitives, Key key) {
      return true;
    }

    @Override
    public boolean permits(Set<CryptoPrimitive> primitives, String algorithm, Key key,
        AlgorithmParameters parameters) {
      return permits(primitives, algorithm, parameters);
    }
  }
}
