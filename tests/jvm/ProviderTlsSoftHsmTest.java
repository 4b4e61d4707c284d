package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Path;
import java.security.KeyStore;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import java.util.concurrent.atomic.AtomicInteger;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.KeyStoreBuilderParameters;
import javax.security.auth.callback.PasswordCallback;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.qorv.demo.LoopbackTls;
import org.qorv.provider.QorvProvider;

/**
 * TLS client authentication with the card's key: a JDK server on loopback that needs a client
 * certificate (the demo's LoopbackTls), and a client whose KeyManagerFactory (PKIX) has the card
 * KeyStore.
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
    ProviderFixture.ServerKeys server = ProviderFixture.serverKeys(dir);
    serverKeys = server.store();
    serverPassword = server.password();
  }

  /** Every handshake, or those that QORV_TLS_HANDSHAKES names (comma-separated). */
  static Stream<Arguments> handshakes() {
    String named = System.getenv("QORV_TLS_HANDSHAKES");
    List<Handshake> chosen = named == null ? List.of(Handshake.values())
        : Stream.of(named.split(",")).map(Handshake::valueOf).toList();
    List<Arguments> all = new ArrayList<>();
    ProviderFixture.keySizes().forEach(key -> {
      for (Handshake handshake : chosen) {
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
    X509Certificate issuer = issuerOnTheToken(cardCert);
    KeyManagerFactory clientKeys = KeyManagerFactory.getInstance("PKIX");
    clientKeys.init(ProviderFixture.cardKeyStore(), ProviderFixture.pin());
    try (LoopbackTls server = new LoopbackTls(serverKeys, serverPassword, "server",
        handshake.protocol, issuer,
        handshake.refused == null ? null : new RefusingAlgorithms(handshake.refused))) {
      LoopbackTls.Result result = server.handshake(
          server.clientContext(clientKeys.getKeyManagers()));
      assertEquals(handshake.protocol, result.protocol());
      assertArrayEquals(cardCert.getEncoded(), result.client().getEncoded());
      assertEquals(1, server.clientChecks(), "the server checked the client's chain once");
    }
  }

  /** The protections a KeyStore.Builder may hold: the PIN, or a handler asked for it. */
  enum Protection { PASSWORD, CALLBACK }

  /**
   * The JSSE guide's pattern: KeyStoreBuilderParameters over KeyStore.Builder.newInstance. The
   * key manager asks its builder for a KeyStore twice a handshake; the card is read once, and
   * a handler is asked for the PIN once.
   */
  @ParameterizedTest(name = "{0}")
  @EnumSource(Protection.class)
  @Timeout(value = 120, unit = TimeUnit.SECONDS)
  void aKeyStoreBuilderHandshakesWithOneLoadOfTheCard(Protection kind) throws Exception {
    AtomicInteger asked = new AtomicInteger();
    KeyStore.ProtectionParameter protection = kind == Protection.PASSWORD
        ? new KeyStore.PasswordProtection(ProviderFixture.pin())
        : new KeyStore.CallbackHandlerProtection(callbacks -> {
          asked.incrementAndGet();
          ((PasswordCallback) callbacks[0]).setPassword(ProviderFixture.pin());
        });
    KeyStore.Builder builder = KeyStore.Builder.newInstance(QorvProvider.KEYSTORE_TYPE, null,
        protection);
    KeyManagerFactory clientKeys = KeyManagerFactory.getInstance("PKIX");
    clientKeys.init(new KeyStoreBuilderParameters(builder));
    Token.StoredObject key = ProviderFixture.keySizes().findFirst().orElseThrow().getPayload();
    X509Certificate cardCert = ProviderFixture.certificate(key.certFile());
    X509Certificate issuer = issuerOnTheToken(cardCert);
    Log.mark();
    try (LoopbackTls server = new LoopbackTls(serverKeys, serverPassword, "server", "TLSv1.3",
        issuer)) {
      for (int handshake = 1; handshake <= 2; handshake++) {
        LoopbackTls.Result result = server.handshake(
            server.clientContext(clientKeys.getKeyManagers()));
        assertArrayEquals(cardCert.getEncoded(), result.client().getEncoded());
        ProviderFixture.CardCalls calls = ProviderFixture.cardCalls();
        assertEquals(1, calls.listings(), "the card's keys listed once, handshake " + handshake);
        assertEquals(1, calls.aliasLists(), "the labels read once, handshake " + handshake);
        assertEquals(handshake, calls.signatures(), "one signature a handshake");
        // per call, each signature logs in; the held session logged in once, at the load
        assertEquals(ProviderFixture.held() ? 1 : 1 + handshake, calls.loginsAccepted());
      }
    }
    assertEquals(kind == Protection.CALLBACK ? 1 : 0, asked.get(), "the PIN asked for once");
  }

  /**
   * The certificate on the token that issued {@code cardCert} (itself when it is self-signed):
   * the server names it, so that the client offers that key.
   */
  private static X509Certificate issuerOnTheToken(X509Certificate cardCert) throws Exception {
    X509Certificate issuer = null;
    for (Token.StoredObject o : Token.objects()) {
      X509Certificate c = ProviderFixture.certificate(o.certFile());
      if (c.getSubjectX500Principal().equals(cardCert.getIssuerX500Principal())) {
        issuer = c;
      }
    }
    return issuer;
  }
}
