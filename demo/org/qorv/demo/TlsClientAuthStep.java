package org.qorv.demo;

import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.Security;
import java.security.cert.X509Certificate;
import java.util.Arrays;
import javax.net.ssl.KeyManagerFactory;
import org.qorv.provider.QorvProvider;

/**
 * The demo's step "TLS client authentication with the card": a TLS 1.3 server on loopback that
 * requires a client certificate, and a client that signs in with the card's key through the
 * provider's KeyStore and the JDK's own key manager.
 */
final class TlsClientAuthStep {
  static final String TITLE = "TLS client authentication with the card";

  private TlsClientAuthStep() {}

  /** Runs the step with the card key {@code alias}; says in one line if it fails. */
  static void run(char[] pin, String alias, Path serverStore, Path serverPasswordFile) {
    char[] serverPassword = null;
    try {
      Security.addProvider(new QorvProvider());
      KeyStore card = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
      card.load(null, pin);
      if (!card.isKeyEntry(alias)) {
        throw new IllegalStateException("the card holds no private key for \"" + alias + "\"");
      }
      X509Certificate cardCert = (X509Certificate) card.getCertificate(alias);
      serverPassword = new String(Files.readAllBytes(serverPasswordFile), StandardCharsets.UTF_8)
          .trim().toCharArray();
      KeyStore serverKeys = KeyStore.getInstance("PKCS12");
      try (InputStream in = Files.newInputStream(serverStore)) {
        serverKeys.load(in, serverPassword);
      }
      KeyManagerFactory clientKeys = KeyManagerFactory.getInstance("PKIX");
      clientKeys.init(card, pin);
      // The server names the card certificate's issuer when it knows it, so the client picks
      // this key; an issuer that is not on the card stays unnamed, and the server takes any.
      try (LoopbackTls server = new LoopbackTls(serverKeys, serverPassword, "server", "TLSv1.3",
          knownIssuer(card, cardCert))) {
        LoopbackTls.Result result = server.handshake(server.clientContext(
            clientKeys.getKeyManagers()));
        System.out.println("  protocol        : " + result.protocol());
        System.out.println("  cipher suite    : " + result.cipherSuite());
        System.out.println("  client, as the server saw it: "
            + result.client().getSubjectX500Principal());
        System.out.println("  " + (Arrays.equals(result.client().getEncoded(),
            cardCert.getEncoded()) ? "ok, the server saw the card's certificate \"" + alias + "\""
            : "FAILED: the server saw another certificate than \"" + alias + "\""));
      }
    } catch (Exception e) {
      System.out.println("  " + TITLE + " FAILED: " + e);
    } finally {
      if (serverPassword != null) {
        Arrays.fill(serverPassword, '\0');
      }
    }
  }

  // The issuer of the card's certificate from its chain on the card: the next certificate, or
  // the certificate itself when it is self-signed; null when the card does not hold it.
  private static X509Certificate knownIssuer(KeyStore card, X509Certificate cert)
      throws java.security.KeyStoreException {
    java.security.cert.Certificate[] chain = card.getCertificateChain(card.getCertificateAlias(
        cert));
    if (chain.length > 1) {
      return (X509Certificate) chain[1];
    }
    return cert.getIssuerX500Principal().equals(cert.getSubjectX500Principal()) ? cert : null;
  }
}
