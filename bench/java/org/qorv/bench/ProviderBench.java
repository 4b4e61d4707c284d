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
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.PKCS8EncodedKeySpec;
import java.security.spec.PSSParameterSpec;
import java.util.Arrays;
import java.util.Base64;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import javax.crypto.Cipher;
import javax.net.ssl.KeyManager;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import org.qorv.card.Card;
import org.qorv.demo.CardDemo;
import org.qorv.demo.LoopbackTls;
import org.qorv.provider.QorvProvider;
import org.qorv.test.CardCalls;

/**
 * The JCA provider, on the token SOFTHSM2_CONF names (its client key k2048), against a TLS
 * server whose key is in software (SERVER_DIR/server.key, server.pem):
 *
 * <pre>
 * ProviderBench count TOKEN_DIR LABELS SERVER_DIR OUT_TSV
 * ProviderBench time TOKEN_DIR LABELS SERVER_DIR OUT_TSV SECONDS
 * ProviderBench compare TOKEN_DIR SERVER_DIR OUT_TSV SECONDS
 * ProviderBench steady TOKEN_DIR SERVER_DIR OUT_TSV SERIES_TSV [ec]
 * </pre>
 *
 * count and time: what an application pays from a fresh load, on a token of LABELS key pairs:
 * the load, a listing (keytool -list's questions) and the first TLS 1.3 handshake with client
 * authentication through KeyManagerFactory("PKIX"); count gives each one's card calls, from the
 * library's log (QORV_LOG_FILE must name a file), time its milliseconds. compare, timed
 * alternately: the handshake with the card's key against the same key pair in software, both
 * held the same way (SunX509 holds the key it read at init, on both sides and on the server);
 * SHA256withRSA through the provider against Card.encrypt; a public-key check of a signature,
 * and a software RSASSA-PSS signature, against Card.encrypt. steady, in turn and in steady state
 * on the held session: the handshake with the card's key and with the key pair in software, and
 * the signature a TLS 1.3 CertificateVerify asks of each (RSASSA-PSS with k2048; with ec, the
 * key p256 and SHA256withECDSA, as ecdsa_secp256r1_sha256 signs).
 */
public final class ProviderBench {
  private static final String LABEL = "k2048";
  private static final String PROTOCOL = "TLSv1.3";

  private ProviderBench() {}

  public static void main(String[] args) throws Exception {
    Security.addProvider(new QorvProvider());
    Path token = Path.of(args[1]);
    switch (args[0]) {
      case "count" -> count(Integer.parseInt(args[2]), cases(token, Path.of(args[3])),
          Path.of(args[4]));
      case "time" -> time(Integer.parseInt(args[2]), cases(token, Path.of(args[3])),
          Path.of(args[4]), Double.parseDouble(args[5]));
      case "compare" -> compare(token, Path.of(args[2]), Path.of(args[3]),
          Double.parseDouble(args[4]));
      case "steady" -> steady(token, Path.of(args[2]), Path.of(args[3]), Path.of(args[4]),
          args.length > 5 && args[5].equals("ec") ? STEADY_EC : STEADY_RSA);
      default -> throw new IllegalArgumentException(
          "count, time, compare or steady, not " + args[0]);
    }
  }

  /** Each case from a fresh load, as an application meets the card. */
  private static Map<String, Callable<?>> cases(Path token, Path serverDir) throws Exception {
    char[] pin = TokenFiles.PIN.toCharArray();
    X509Certificate cert = certificate(token, LABEL);
    LoopbackTls tls = new LoopbackTls(sunX509(server(serverDir)), readCertificate(
        serverDir.resolve("server.pem")), PROTOCOL, cert, null);
    Map<String, Callable<?>> cases = new LinkedHashMap<>();
    cases.put("load", () -> loaded(pin));
    cases.put("listing", () -> {
      KeyStore card = loaded(pin);
      int keys = 0;
      for (String alias : Collections.list(card.aliases())) {
        keys += card.isKeyEntry(alias) ? 1 : 0;
        card.getCreationDate(alias);
        card.getCertificate(alias);
      }
      return keys;
    });
    cases.put("handshake", () -> {
      KeyManagerFactory keys = KeyManagerFactory.getInstance("PKIX");
      keys.init(loaded(pin), pin);
      return checked(tls.handshake(tls.clientContext(keys.getKeyManagers())), cert);
    });
    return cases;
  }

  private static KeyStore loaded(char[] pin) throws Exception {
    KeyStore card = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
    card.load(null, pin);
    return card;
  }

  private static void count(int labels, Map<String, Callable<?>> cases, Path tsv)
      throws Exception {
    try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(tsv))) {
      out.println("labels\tcase\tcalls\tlogins\tprivate_key_ops\tlabel_reads");
      for (Map.Entry<String, Callable<?>> c : cases.entrySet()) {
        CardCalls.start();
        c.getValue().call();
        CardCalls seen = CardCalls.sinceStart();
        out.printf("%d\t%s\t%d\t%d\t%d\t%d%n", labels, c.getKey(), seen.calls(), seen.logins(),
            seen.privateKeyOperations(), seen.labelReads());
        System.out.printf("%2d labels, %-9s %s%n", labels, c.getKey(), seen);
      }
    }
  }

  private static void time(int labels, Map<String, Callable<?>> cases, Path tsv, double seconds)
      throws Exception {
    try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(tsv))) {
      out.println("labels\tcase\tms\tp25\tp75\trounds");
      for (Map.Entry<String, Callable<?>> c : cases.entrySet()) {
        Rounds.Single r = Rounds.single(c.getValue(), seconds);
        out.printf("%d\t%s\t%.4f\t%.4f\t%.4f\t%d%n", labels, c.getKey(), r.ms(), r.p25(),
            r.p75(), r.rounds());
        System.out.printf("%2d labels, %-9s %9.3f ms (%d rounds)%n", labels, c.getKey(), r.ms(),
            r.rounds());
      }
    }
  }

  private static void compare(Path token, Path serverDir, Path tsv, double seconds)
      throws Exception {
    char[] pin = TokenFiles.PIN.toCharArray();
    KeyStore card = loaded(pin);
    X509Certificate cert = (X509Certificate) card.getCertificate(LABEL);
    try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(tsv))) {
      out.println("case\tprovider_ms\tother_ms\tratio\tratio_p25\tratio_p75\trounds");
      handshakes(out, token, serverDir, card, pin, cert, seconds);
      signatures(out, token, card, pin, cert, seconds);
    }
  }

  private static final int STEADY_BLOCK = 50;
  private static final int STEADY_MEASURED = 500;

  /**
   * The client key of a steady-state handshake, the signature its CertificateVerify asks for,
   * the provider of that signature in software, and the names of the four cases.
   */
  private record SteadyKey(String label, String algorithm, String signature, Signer signer,
      String software, String[] cases) {}

  /** One signature of {@code message} by {@code key} with {@code signer}. */
  private interface Signer {
    byte[] sign(Signature signer, PrivateKey key, byte[] message) throws Exception;
  }

  private static final SteadyKey STEADY_RSA = new SteadyKey(LABEL, "RSA", "RSASSA-PSS",
      ProviderBench::pss, "SunRsaSign",
      new String[] {"tls13-card", "tls13-software", "pss-held-session", "pss-software"});
  // ecdsa_secp256r1_sha256: SHA256withECDSA, DER-encoded.
  private static final SteadyKey STEADY_EC = new SteadyKey("p256", "EC", "SHA256withECDSA",
      ProviderBench::signed, "SunEC",
      new String[] {"tls13-card", "tls13-software", "ecdsa-held-session", "ecdsa-software"});

  private static void steady(Path token, Path serverDir, Path tsv, Path seriesTsv,
      SteadyKey kind) throws Exception {
    char[] pin = TokenFiles.PIN.toCharArray();
    KeyStore card = loaded(pin);
    String label = kind.label();
    X509Certificate cert = (X509Certificate) card.getCertificate(label);
    PrivateKey cardKey = (PrivateKey) card.getKey(label, pin);
    PrivateKey softwareKey = softwareKey(token, label, kind.algorithm());
    KeyStore software = inMemory(label, softwareKey, cert);
    byte[] message = new byte[130];
    new SecureRandom().nextBytes(message);
    try (LoopbackTls tls = new LoopbackTls(sunX509(server(serverDir)), readCertificate(
            serverDir.resolve("server.pem")), PROTOCOL, cert, null);
        PrintWriter out = new PrintWriter(Files.newBufferedWriter(tsv));
        PrintWriter series = new PrintWriter(Files.newBufferedWriter(seriesTsv))) {
      SSLContext withCard = tls.clientContext(sunX509(card, pin));
      SSLContext withSoftware = tls.clientContext(sunX509(software));
      String[] cases = kind.cases();
      String signature = kind.signature();
      List<Callable<?>> calls = List.of(() -> checked(tls.handshake(withCard), cert),
          () -> checked(tls.handshake(withSoftware), cert),
          () -> kind.signer().sign(Signature.getInstance(signature, QorvProvider.NAME), cardKey,
              message),
          () -> kind.signer().sign(Signature.getInstance(signature, kind.software()),
              softwareKey, message));
      series.println("case\trounds\tmedian_ms");
      List<Rounds.Single> r = Rounds.steady(calls, STEADY_BLOCK, STEADY_MEASURED,
          (i, rounds, median) -> series.printf("%s\t%d\t%.4f%n", cases[i], rounds, median));
      out.println("case\tms\tp25\tp75\trounds\twarmup_rounds\tsettled");
      Rounds.Single warmUp = r.get(calls.size());
      for (int i = 0; i < calls.size(); i++) {
        Rounds.Single c = r.get(i);
        out.printf("%s\t%.4f\t%.4f\t%.4f\t%d\t%d\t%s%n", cases[i], c.ms(), c.p25(),
            c.p75(), c.rounds(), warmUp.rounds(), warmUp.ms() > 0 ? "yes" : "no");
        System.out.printf("%-18s %8.3f ms (%d rounds after %d of warm-up)%n", cases[i],
            c.ms(), c.rounds(), warmUp.rounds());
      }
    }
  }

  // The signature of a TLS 1.3 CertificateVerify with an RSA key: RSASSA-PSS, SHA-256.
  private static byte[] pss(Signature signer, PrivateKey key, byte[] message) throws Exception {
    signer.setParameter(new PSSParameterSpec("SHA-256", "MGF1", MGF1ParameterSpec.SHA256, 32, 1));
    return signed(signer, key, message);
  }

  private static byte[] signed(Signature signer, PrivateKey key, byte[] message)
      throws Exception {
    signer.initSign(key);
    signer.update(message);
    return signer.sign();
  }

  private static void handshakes(PrintWriter out, Path token, Path serverDir, KeyStore card,
      char[] pin, X509Certificate cert, double seconds) throws Exception {
    KeyStore software = inMemory(LABEL, softwareKey(token, LABEL, "RSA"), cert);
    try (LoopbackTls tls = new LoopbackTls(sunX509(server(serverDir)), readCertificate(
        serverDir.resolve("server.pem")), PROTOCOL, cert, null)) {
      SSLContext withCard = tls.clientContext(sunX509(card, pin));
      SSLContext withSoftware = tls.clientContext(sunX509(software));
      Callable<?> cardHandshake = () -> checked(tls.handshake(withCard), cert);
      Callable<?> softwareHandshake = () -> checked(tls.handshake(withSoftware), cert);
      write(out, "tls13-handshake", Rounds.pair(cardHandshake, softwareHandshake, seconds),
          "card key against the key pair in software, SunX509 both");
    }
  }

  // Each handshake is a full one (the server checks the client's chain each time) with the card
  // certificate.
  private static Object checked(LoopbackTls.Result result, X509Certificate cert) {
    if (!result.client().equals(cert) || !PROTOCOL.equals(result.protocol())) {
      throw new IllegalStateException("the handshake went wrong: " + result);
    }
    return result;
  }

  private static void signatures(PrintWriter out, Path token, KeyStore card, char[] pin,
      X509Certificate cert, double seconds) throws Exception {
    // Card.encrypt logs in on its own, which the card refuses while the provider's held session
    // is logged in: the provider's share against it is measured on the provider's per-call path.
    QorvProvider.closeCardSession();
    System.setProperty("org.qorv.provider.heldSession", "false");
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
    byte[] digestInfo =
        CardDemo.sha256DigestInfo(MessageDigest.getInstance("SHA-256").digest(message));
    Callable<byte[]> viaCard = () -> direct.encrypt(LABEL, digestInfo, pinText, true);
    byte[] signature = viaProvider.call();
    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(cert.getPublicKey());
    verifier.update(message);
    if (!verifier.verify(signature) || !Arrays.equals(signature, viaCard.call())) {
      throw new IllegalStateException("the two signatures differ or do not verify");
    }
    write(out, "sha256withrsa", Rounds.pair(viaProvider, viaCard, seconds),
        "provider against Card.encrypt");

    // The check of a signature against the label's certificate: one public-key operation that
    // recovers the DigestInfo the card was given.
    Callable<Boolean> check = () -> {
      Cipher recover = Cipher.getInstance("RSA/ECB/PKCS1Padding", "SunJCE");
      recover.init(Cipher.DECRYPT_MODE, cert.getPublicKey());
      if (!Arrays.equals(digestInfo, recover.doFinal(signature))) {
        throw new IllegalStateException("the check refused a right signature");
      }
      return true;
    };
    write(out, "signature-check", Rounds.pair(check, viaCard, seconds),
        "public-key check against Card.encrypt");

    // The software side's CertificateVerify in TLS 1.3, against the card's raw transformation
    // that the provider's PSS signature makes.
    PrivateKey softwareKey = softwareKey(token, LABEL, "RSA");
    byte[] block = new byte[256];
    new SecureRandom().nextBytes(block);
    block[0] = 0;
    Callable<byte[]> softwarePss = () -> {
      Signature signer = Signature.getInstance("RSASSA-PSS", "SunRsaSign");
      signer.setParameter(new PSSParameterSpec("SHA-256", "MGF1", MGF1ParameterSpec.SHA256, 32,
          1));
      signer.initSign(softwareKey);
      signer.update(message, 0, 130);
      return signer.sign();
    };
    write(out, "software-pss", Rounds.pair(softwarePss,
        () -> direct.encrypt(LABEL, block, pinText, false), seconds),
        "software RSASSA-PSS against raw Card.encrypt");
  }

  private static void write(PrintWriter out, String name, Rounds.Pair r, String what) {
    out.printf("%s\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%d%n", name, r.aMs(), r.bMs(), r.ratio(),
        r.ratioP25(), r.ratioP75(), r.rounds());
    System.out.printf("%-16s %s: %8.3f ms against %8.3f ms, ratio %.3f (%d rounds)%n", name,
        what, r.aMs(), r.bMs(), r.ratio(), r.rounds());
  }

  // SunX509 reads each key at init and holds it; PKIX would read it from the store again at
  // every handshake, which for PKCS #12 is a key derivation and a decryption each time.
  private static KeyManager[] sunX509(KeyStore store, char[] password) throws Exception {
    KeyManagerFactory factory = KeyManagerFactory.getInstance("SunX509");
    factory.init(store, password);
    return factory.getKeyManagers();
  }

  private static KeyManager[] sunX509(KeyStore software) throws Exception {
    return sunX509(software, STORE_PASSWORD);
  }

  private static final char[] STORE_PASSWORD = randomPassword();

  /** The server's key pair, as OpenSSL wrote it, in a PKCS #12 store in memory. */
  private static KeyStore server(Path serverDir) throws Exception {
    return inMemory("server", pkcs8(serverDir.resolve("server.key"), "RSA"),
        readCertificate(serverDir.resolve("server.pem")));
  }

  private static KeyStore inMemory(String alias, PrivateKey key, X509Certificate cert)
      throws Exception {
    KeyStore store = KeyStore.getInstance("PKCS12");
    store.load(null, null);
    store.setKeyEntry(alias, key, STORE_PASSWORD, new Certificate[] {cert});
    return store;
  }

  private static X509Certificate readCertificate(Path file) throws Exception {
    try (var in = Files.newInputStream(file)) {
      return (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(in);
    }
  }

  private static X509Certificate certificate(Path token, String label) throws Exception {
    for (TokenFiles.Entry e : new TokenFiles(token).entries) {
      if (e.label().equals(label)) {
        return readCertificate(e.certFile());
      }
    }
    throw new IllegalStateException("no " + label + " in objects.tsv");
  }

  // The software half of a key pair the token holds: its PEM file, as objects.tsv names it.
  private static PrivateKey softwareKey(Path dir, String label, String algorithm)
      throws Exception {
    for (String line : Files.readAllLines(dir.resolve("objects.tsv"), StandardCharsets.UTF_8)) {
      String[] f = line.split("\t", -1);
      if (f[1].equals(label) && !f[4].isEmpty()) {
        return pkcs8(Path.of(f[4]), algorithm);
      }
    }
    throw new IllegalStateException("no key file for " + label + " in objects.tsv");
  }

  private static PrivateKey pkcs8(Path pemFile, String algorithm) throws Exception {
    String pem = Files.readString(pemFile, StandardCharsets.US_ASCII);
    byte[] der = Base64.getMimeDecoder().decode(pem.replaceAll("-----[A-Z ]+-----", ""));
    return KeyFactory.getInstance(algorithm).generatePrivate(new PKCS8EncodedKeySpec(der));
  }

  private static char[] randomPassword() {
    byte[] random = new byte[18];
    new SecureRandom().nextBytes(random);
    return Base64.getEncoder().encodeToString(random).toCharArray();
  }
}
