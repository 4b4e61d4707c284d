package org.qorv.bench;

import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyFactory;
import java.security.KeyStore;
import java.security.MessageDigest;
import java.security.PrivateKey;
import java.security.SecureRandom;
import java.security.Security;
import java.security.Signature;
import java.security.cert.Certificate;
import java.security.cert.X509Certificate;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.Base64;
import java.util.concurrent.Callable;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import org.qorv.card.Card;
import org.qorv.demo.CardDemo;
import org.qorv.demo.LoopbackTls;
import org.qorv.provider.QorvProvider;

/**
 * The JCA provider: one TLS 1.3 handshake with client authentication by the card's key against
 * the same handshake with the same key pair in software (PKCS #12), and SHA256withRSA through
 * the provider against the same signature through Card.encrypt directly; alternately, on the
 * token SOFTHSM2_CONF names (keys k2048 and server).
 *
 * <pre>ProviderBench TOKEN_DIR OUT_TSV SECONDS_PER_CASE</pre>
 */
public final class ProviderBench {
  private static final String LABEL = "k2048";
  /** The provider's signature within 5 % of Card.encrypt's. */
  private static final double SIGNATURE_TARGET = 1.05;

  private ProviderBench() {}

  public static void main(String[] args) throws Exception {
    Path dir = Path.of(args[0]);
    double seconds = Double.parseDouble(args[2]);
    Security.addProvider(new QorvProvider());
    char[] pin = TokenFiles.PIN.toCharArray();
    KeyStore card = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
    card.load(null, pin);
    X509Certificate cert = (X509Certificate) card.getCertificate(LABEL);

    try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(Path.of(args[1])))) {
      out.println("case\tprovider_ms\tother_ms\tratio\tratio_p25\tratio_p75\trounds");
      handshakes(out, dir, card, pin, cert, seconds);
      signatures(out, card, pin, cert, seconds);
    }
  }

  private static void handshakes(PrintWriter out, Path dir, KeyStore card, char[] pin,
      X509Certificate cert, double seconds) throws Exception {
    char[] password = randomPassword();
    KeyStore server = inMemory("server", softwareKey(dir, "server"),
        card.getCertificate("server"), password);
    KeyStore software = inMemory(LABEL, softwareKey(dir, LABEL), cert, password);
    try (LoopbackTls tls = new LoopbackTls(server, password, "server", "TLSv1.3", cert)) {
      SSLContext withCard = tls.clientContext(keyManagers(card, pin));
      SSLContext withSoftware = tls.clientContext(keyManagers(software, password));
      Callable<?> cardHandshake = () -> checked(tls, tls.handshake(withCard), cert);
      Callable<?> softwareHandshake = () -> checked(tls, tls.handshake(withSoftware), cert);
      Rounds.Pair r = Rounds.pair(cardHandshake, softwareHandshake, seconds);
      write(out, "tls13-handshake", r, "card key against PKCS #12 key", Double.NaN);
    }
  }

  // Each handshake is a full one (the server checks the client's chain each time) with the card
  // certificate.
  private static Object checked(LoopbackTls tls, LoopbackTls.Result result, X509Certificate cert)
      throws Exception {
    if (!result.client().equals(cert) || !"TLSv1.3".equals(result.protocol())) {
      throw new IllegalStateException("the handshake went wrong: " + result);
    }
    return result;
  }

  private static void signatures(PrintWriter out, KeyStore card, char[] pin, X509Certificate cert,
      double seconds) throws Exception {
    PrivateKey key = (PrivateKey) card.getKey(LABEL, pin);
    Card direct = new Card();
    String pinText = TokenFiles.PIN;
    byte[] message = new byte[1024];
    new SecureRandom().nextBytes(message);
    Callable<byte[]> viaProvider = () -> {
      Signature signer = Signature.getInstance("SHA256withRSA");
      signer.initSign(key);
      signer.update(message);
      return signer.sign();
    };
    Callable<byte[]> viaCard = () -> {
      byte[] digest = MessageDigest.getInstance("SHA-256").digest(message);
      return direct.encrypt(LABEL, CardDemo.sha256DigestInfo(digest), pinText, true);
    };
    byte[] a = viaProvider.call();
    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(cert.getPublicKey());
    verifier.update(message);
    if (!verifier.verify(a) || !java.util.Arrays.equals(a, viaCard.call())) {
      throw new IllegalStateException("the two signatures differ or do not verify");
    }
    Rounds.Pair r = Rounds.pair(viaProvider, viaCard, seconds);
    write(out, "sha256withrsa", r, "provider against Card.encrypt", SIGNATURE_TARGET);
  }

  private static void write(PrintWriter out, String name, Rounds.Pair r, String what,
      double target) {
    out.printf("%s\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%d%n", name, r.aMs(), r.bMs(), r.ratio(),
        r.ratioP25(), r.ratioP75(), r.rounds());
    System.out.printf("%-16s %s: %8.3f ms against %8.3f ms, ratio %.3f (%d rounds)%s%n", name,
        what, r.aMs(), r.bMs(), r.ratio(), r.rounds(), Double.isNaN(target) ? ""
            : r.ratio() <= target ? "  met" : "  MISSED the 5 % target");
  }

  private static javax.net.ssl.KeyManager[] keyManagers(KeyStore store, char[] password)
      throws Exception {
    KeyManagerFactory factory = KeyManagerFactory.getInstance("PKIX");
    factory.init(store, password);
    return factory.getKeyManagers();
  }

  private static KeyStore inMemory(String alias, PrivateKey key, Certificate cert,
      char[] password) throws Exception {
    KeyStore store = KeyStore.getInstance("PKCS12");
    store.load(null, null);
    store.setKeyEntry(alias, key, password, new Certificate[] {cert});
    return store;
  }

  // The software half of a key pair the token holds: its PEM file, as objects.tsv names it.
  private static PrivateKey softwareKey(Path dir, String label) throws Exception {
    for (String line : Files.readAllLines(dir.resolve("objects.tsv"), StandardCharsets.UTF_8)) {
      String[] f = line.split("\t", -1);
      if (f[1].equals(label) && !f[4].isEmpty()) {
        String pem = Files.readString(Path.of(f[4]), StandardCharsets.US_ASCII);
        byte[] der = Base64.getMimeDecoder().decode(pem.replaceAll("-----[A-Z ]+-----", ""));
        return KeyFactory.getInstance("RSA").generatePrivate(new PKCS8EncodedKeySpec(der));
      }
    }
    throw new IllegalStateException("no key file for " + label + " in objects.tsv");
  }

  private static char[] randomPassword() {
    byte[] random = new byte[18];
    new SecureRandom().nextBytes(random);
    return Base64.getEncoder().encodeToString(random).toCharArray();
  }
}
