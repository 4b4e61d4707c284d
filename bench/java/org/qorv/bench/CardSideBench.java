package org.qorv.bench;

import java.io.InputStream;
import java.io.PrintWriter;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.Callable;
import javax.crypto.Cipher;
import org.qorv.provider.QorvProvider;

/**
 * One side, the provider on its held session or the JDK's SunPKCS11 (over the card's PKCS #11
 * module, PKCS11_MODULE), on the virtual card of scripts/pcsc-card.sh, with each APDU DELAY_MS
 * late; APDUs counted by the card relay:
 *
 * <pre>CardSideBench provider|sunpkcs11 CARD_DIR PKCS11_MODULE DELAY_MS OUT_TSV ROUNDS</pre>
 *
 * From the JVM's first card call on: the provider's start, the load with the PIN, the listing
 * of the card's one key label (keytool -list -alias: its key entry, certificate and chain) and
 * the first SHA256withRSA signature, once each; then ROUNDS further signatures and ROUNDS
 * decryptions (APDUs per call, the median ms); then the card pulled out and put back, and the
 * next signature, and one more through a new Signature object: their APDUs, or the failure
 * each met. Appends side, delay_ms, step, apdus, ms,
 * rounds and the result to OUT_TSV.
 */
public final class CardSideBench {
  private final String side;
  private final Path dir;
  private final int delay;
  private final PrintWriter out;

  private CardSideBench(String side, Path dir, int delay, PrintWriter out) {
    this.side = side;
    this.dir = dir;
    this.delay = delay;
    this.out = out;
  }

  public static void main(String[] args) throws Exception {
    if (!args[0].equals("provider") && !args[0].equals("sunpkcs11")) {
      throw new IllegalArgumentException("provider or sunpkcs11, not " + args[0]);
    }
    Path dir = Path.of(args[1]);
    int delay = Integer.parseInt(args[3]);
    try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(Path.of(args[4]),
        StandardOpenOption.CREATE, StandardOpenOption.APPEND))) {
      CardRelay.command(dir, "delay " + delay);
      try {
        new CardSideBench(args[0], dir, delay, out).run(args[2], Integer.parseInt(args[5]));
      } finally {
        CardRelay.command(dir, "insert");
        CardRelay.command(dir, "delay 0");
      }
    }
  }

  private void run(String module, int rounds) throws Exception {
    char[] pin = readPin();
    String[] object = Files.readAllLines(dir.resolve("objects.tsv")).get(0).split("\t");
    String label = object[1];
    X509Certificate cert;
    try (InputStream in = Files.newInputStream(Path.of(object[3]))) {
      cert = (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(in);
    }
    boolean provider = side.equals("provider");
    Provider[] started = new Provider[1];
    once("start", () -> started[0] = SideBySideBench.started(side, module));
    KeyStore store = KeyStore.getInstance(provider ? QorvProvider.KEYSTORE_TYPE : "PKCS11",
        started[0]);
    once("load", () -> {
      store.load(null, pin);
      return null;
    });
    once("listing", () -> {
      expect(store.containsAlias(label) && store.isKeyEntry(label)
          && store.getCertificate(label) != null && store.getCertificateChain(label) != null);
      return null;
    });
    byte[] message = TokenFiles.secretMessage();
    Signature signer = Signature.getInstance("SHA256withRSA", started[0]);
    PrivateKey[] key = new PrivateKey[1];
    Callable<Object> sign = () -> {
      signer.initSign(key[0]);
      signer.update(message);
      return expect(verifies(cert, message, signer.sign()));
    };
    once("first-signature", () -> {
      key[0] = (PrivateKey) store.getKey(label, provider ? pin : null);
      return sign.call();
    });
    repeated("signature", rounds, sign);
    Cipher encryptor = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    encryptor.init(Cipher.ENCRYPT_MODE, cert.getPublicKey());
    byte[] ciphertext = encryptor.doFinal(message);
    try {
      Cipher decryptor = Cipher.getInstance("RSA/ECB/PKCS1Padding", started[0]);
      repeated("decryption", rounds, () -> {
        decryptor.init(Cipher.DECRYPT_MODE, key[0]);
        return expect(Arrays.equals(decryptor.doFinal(ciphertext), message));
      });
    } catch (GeneralSecurityException refused) {
      failed("decryption", refused);
    }
    CardRelay.command(dir, "remove");
    CardRelay.command(dir, "insert");
    attempt("signature-after-reinsert", sign);
    // An application that meets the failure asks for a new Signature object.
    attempt("new-signature-after-reinsert", () -> {
      Signature again = Signature.getInstance("SHA256withRSA", started[0]);
      again.initSign(key[0]);
      again.update(message);
      return expect(verifies(cert, message, again.sign()));
    });
    Arrays.fill(pin, '\0');
  }

  // The PIN as characters, never as a String.
  private char[] readPin() throws Exception {
    byte[] bytes = Files.readAllBytes(dir.resolve("user-pin"));
    CharBuffer decoded = StandardCharsets.UTF_8.decode(ByteBuffer.wrap(bytes));
    char[] pin = new char[decoded.remaining()];
    decoded.get(pin);
    Arrays.fill(bytes, (byte) 0);
    Arrays.fill(decoded.array(), '\0');
    return pin;
  }

  private static boolean verifies(X509Certificate cert, byte[] message, byte[] signature)
      throws Exception {
    Signature verifier = Signature.getInstance("SHA256withRSA", "SunRsaSign");
    verifier.initVerify(cert.getPublicKey());
    verifier.update(message);
    return verifier.verify(signature);
  }

  private static Object expect(boolean right) {
    if (!right) {
      throw new IllegalStateException("a wrong result");
    }
    return null;
  }

  private void once(String step, Callable<?> call) throws Exception {
    long before = CardRelay.apdus(dir);
    long start = System.nanoTime();
    call.call();
    double ms = (System.nanoTime() - start) / 1e6;
    write(step, CardRelay.apdus(dir) - before, ms, 1, "works");
  }

  private void attempt(String step, Callable<?> call) throws Exception {
    try {
      once(step, call);
    } catch (Exception failure) {
      failed(step, failure);
    }
  }

  private void repeated(String step, int rounds, Callable<?> call) throws Exception {
    List<Double> ms = new ArrayList<>();
    long before = CardRelay.apdus(dir);
    for (int i = 0; i < rounds; i++) {
      long start = System.nanoTime();
      call.call();
      ms.add((System.nanoTime() - start) / 1e6);
    }
    double apdus = (double) (CardRelay.apdus(dir) - before) / rounds;
    Collections.sort(ms);
    write(step, apdus, ms.get(ms.size() / 2), rounds, "works");
  }

  private void failed(String step, Throwable failure) {
    StringBuilder what = new StringBuilder();
    for (Throwable t = failure; t != null; t = t.getCause()) {
      what.append(what.length() == 0 ? "" : ", caused by ").append(t.getClass().getSimpleName())
          .append(t.getMessage() == null ? "" : ": " + t.getMessage());
    }
    String result = "fails: " + what.toString().replaceAll("[\t\r\n]+", " ");
    out.printf("%s\t%d\t%s\t\t\t1\t%s%n", side, delay, step, result);
    System.out.printf("%-9s delay %2d ms %-25s %s%n", side, delay, step, result);
  }

  private void write(String step, double apdus, double ms, int rounds, String result) {
    out.printf("%s\t%d\t%s\t%.1f\t%.1f\t%d\t%s%n", side, delay, step, apdus, ms, rounds, result);
    System.out.printf("%-9s delay %2d ms %-25s %6.1f APDUs %9.1f ms (%d)%n", side, delay, step,
        apdus, ms, rounds);
  }
}
