package org.qorv.bench;

import java.io.ByteArrayInputStream;
import java.io.InputStream;
import java.io.PrintWriter;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.SecureRandom;
import java.security.Security;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.util.ArrayList;
import java.util.Base64;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import javax.crypto.Cipher;
import javax.net.ssl.KeyManagerFactory;
import org.qorv.card.Card;
import org.qorv.demo.LoopbackTls;
import org.qorv.provider.QorvProvider;

/**
 * The natives and the provider on the virtual card of scripts/pcsc-card.sh: APDUs (counted by
 * the card relay) and milliseconds per call, with the card answering at once and with each
 * APDU 40 ms late; and the provider's load, listing and one TLS 1.3 handshake in APDUs.
 *
 * <pre>CardStackBench CARD_DIR OUT_TSV ROUNDS</pre>
 */
public final class CardStackBench {
  private static final int SLOW_APDU_MS = 40;

  private final Path dir;
  private final String pin;
  private final String label;
  private final X509Certificate cert;

  private CardStackBench(Path dir) throws Exception {
    this.dir = dir;
    pin = Files.readString(dir.resolve("user-pin"), StandardCharsets.UTF_8);
    String[] object = Files.readAllLines(dir.resolve("objects.tsv")).get(0).split("\t");
    label = object[1];
    try (InputStream in = Files.newInputStream(Path.of(object[3]))) {
      cert = (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(in);
    }
  }

  public static void main(String[] args) throws Exception {
    CardStackBench bench = new CardStackBench(Path.of(args[0]));
    int rounds = Integer.parseInt(args[2]);
    try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(Path.of(args[1])))) {
      out.println("what\tdelay_ms\tapdus\tms\trounds");
      for (int delay : new int[] {0, SLOW_APDU_MS}) {
        bench.command("delay " + delay);
        for (Map.Entry<String, Callable<?>> call : bench.natives().entrySet()) {
          bench.measure(out, call.getKey(), delay, delay == 0 ? rounds : 3, call.getValue());
        }
      }
      bench.command("delay 0");
      bench.provider(out);
    }
  }

  private Map<String, Callable<?>> natives() throws Exception {
    Card card = new Card();
    Cipher rsa = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    rsa.init(Cipher.ENCRYPT_MODE, cert.getPublicKey());
    byte[] ciphertext = rsa.doFinal("one block".getBytes(StandardCharsets.US_ASCII));
    byte[] digestInfo = TokenFiles.digestInfo();
    byte[] block = new byte[256];
    new SecureRandom().nextBytes(block);
    block[0] = 0;
    Map<String, Callable<?>> calls = new LinkedHashMap<>();
    calls.put("verifyPIN", () -> expect(card.verifyPIN(pin) == 0L));
    calls.put("decrypt PKCS #1", () -> expect(card.decrypt(label, ciphertext, pin, true).length > 0));
    calls.put("decrypt raw", () -> expect(card.decrypt(label, ciphertext, pin, false).length == 256));
    calls.put("encrypt PKCS #1", () -> expect(card.encrypt(label, digestInfo, pin, true).length == 256));
    calls.put("encrypt raw", () -> expect(recovers(block, card.encrypt(label, block, pin, false))));
    calls.put("getAliases", () -> expect(card.getAliases().length == 1));
    calls.put("getCertChain", () -> expect(card.getCertChain(label).length > 0));
    calls.put("getCardInfo", () -> expect(card.getCardInfo() != null));
    return calls;
  }

  private boolean recovers(byte[] block, byte[] signature) {
    RSAPublicKey key = (RSAPublicKey) cert.getPublicKey();
    return new BigInteger(1, signature).modPow(key.getPublicExponent(), key.getModulus())
        .equals(new BigInteger(1, block));
  }

  private static Object expect(boolean right) {
    if (!right) {
      throw new IllegalStateException("a wrong result");
    }
    return null;
  }

  /** One call to warm up, then `rounds` calls: APDUs per call and the median milliseconds. */
  private void measure(PrintWriter out, String what, int delay, int rounds, Callable<?> call)
      throws Exception {
    call.call();
    List<Double> ms = new ArrayList<>();
    long before = apdus();
    for (int i = 0; i < rounds; i++) {
      long start = System.nanoTime();
      call.call();
      ms.add((System.nanoTime() - start) / 1e6);
    }
    double apdus = (double) (apdus() - before) / rounds;
    Collections.sort(ms);
    double median = ms.get(ms.size() / 2);
    out.printf("%s\t%d\t%.1f\t%.1f\t%d%n", what, delay, apdus, median, rounds);
    System.out.printf("%-18s delay %2d ms: %5.1f APDUs, %8.1f ms%n", what, delay, apdus, median);
  }

  /** One call as it comes, uncached and unwarmed: its APDUs and milliseconds. */
  private void once(PrintWriter out, String what, Callable<?> call) throws Exception {
    long before = apdus();
    long start = System.nanoTime();
    call.call();
    double ms = (System.nanoTime() - start) / 1e6;
    long apdus = apdus() - before;
    out.printf("%s\t0\t%d\t%.1f\t1%n", what, apdus, ms);
    System.out.printf("%-18s: %d APDUs, %.1f ms%n", what, apdus, ms);
  }

  private void provider(PrintWriter out) throws Exception {
    Security.addProvider(new QorvProvider());
    KeyStore card = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
    measure(out, "provider: load", 0, 1, () -> {
      card.load(null, pin.toCharArray());
      return null;
    });
    // The listing after a fresh load: each alias's key entry and certificate, as a
    // KeyManagerFactory asks for them.
    card.load(null, pin.toCharArray());
    once(out, "provider: listing", () -> {
      for (String alias : Collections.list(card.aliases())) {
        expect(card.isKeyEntry(alias) && card.getCertificate(alias) != null);
      }
      return null;
    });
    char[] password = Base64.getEncoder().encodeToString(new SecureRandom().generateSeed(18))
        .toCharArray();
    KeyStore server = serverKeys(password);
    // The server names no issuer: the card's certificate comes from one that is not on the
    // card, and its one key is the client's.
    try (LoopbackTls tls = new LoopbackTls(server, password, "server", "TLSv1.3", null)) {
      measure(out, "provider: TLS 1.3 handshake", 0, 1, () -> {
        card.load(null, pin.toCharArray());
        KeyManagerFactory keys = KeyManagerFactory.getInstance("PKIX");
        keys.init(card, pin.toCharArray());
        LoopbackTls.Result result = tls.handshake(tls.clientContext(keys.getKeyManagers()));
        return expect(result.client().equals(cert));
      });
    }
  }

  /** The loopback server's EC key, made by keytool with a password of its own. */
  private KeyStore serverKeys(char[] password) throws Exception {
    Path store = Files.createTempFile(dir, "tls-server", ".p12");
    Files.delete(store);
    ProcessBuilder keytool = new ProcessBuilder(Path.of(System.getProperty("java.home"), "bin",
        "keytool").toString(), "-genkeypair", "-alias", "server", "-keyalg", "EC", "-groupname",
        "secp256r1", "-dname", "CN=localhost", "-validity", "2", "-storetype", "PKCS12",
        "-keystore", store.toString(), "-storepass:env", "SERVER_STORE_PASSWORD")
        .redirectErrorStream(true);
    keytool.environment().put("SERVER_STORE_PASSWORD", new String(password));
    Process process = keytool.start();
    process.getInputStream().readAllBytes();
    if (process.waitFor() != 0) {
      throw new IllegalStateException("keytool failed");
    }
    KeyStore keys = KeyStore.getInstance("PKCS12");
    keys.load(new ByteArrayInputStream(Files.readAllBytes(store)), password);
    Files.delete(store);
    return keys;
  }

  private void command(String command) throws Exception {
    CardRelay.command(dir, command);
  }

  private long apdus() throws Exception {
    return CardRelay.apdus(dir);
  }
}
