package org.qorv.bench;

import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.PublicKey;
import java.security.Signature;
import java.util.Arrays;
import java.util.concurrent.Callable;
import javax.crypto.Cipher;
import org.qorv.card.Card;

/**
 * The six Card calls through JNI against the library's C functions called straight (CPath),
 * alternately, on the token that SOFTHSM2_CONF names; decrypt also with the 4096-bit key, whose
 * 512-byte block makes the native write 512 lines of its own.
 *
 * <pre>CardBench TOKEN_DIR EXTRA_CERTS OUT_TSV SECONDS_PER_CALL</pre>
 */
public final class CardBench {
  private static final String LABEL = "k2048";
  /** The JNI path within 5 % of the C path. */
  private static final double JNI_TARGET = 1.05;

  private CardBench() {}

  public static void main(String[] args) throws Exception {
    TokenFiles token = new TokenFiles(Path.of(args[0]));
    String certs = args[1];
    double seconds = Double.parseDouble(args[3]);
    Card card = new Card();
    TokenFiles.Entry key = token.key(2048);
    PublicKey publicKey = TokenFiles.publicKey(key);
    byte[] certificate = Files.readAllBytes(key.certFile());
    Cipher encryptor = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    encryptor.init(Cipher.ENCRYPT_MODE, publicKey);
    byte[] ciphertext = encryptor.doFinal(TokenFiles.secretMessage());
    TokenFiles.Entry key4096 = token.key(4096);
    Cipher encryptor4096 = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    encryptor4096.init(Cipher.ENCRYPT_MODE, TokenFiles.publicKey(key4096));
    byte[] ciphertext4096 = encryptor4096.doFinal(TokenFiles.secretMessage());
    byte[] block = TokenFiles.digestInfo();
    String pin = TokenFiles.PIN;

    try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(Path.of(args[2])))) {
      out.println("call\tcerts\tjni_ms\tc_ms\tratio\tratio_p25\tratio_p75\trounds");
      measure(out, certs, seconds, "verifyPIN", CPath.PIN, new byte[0], 0,
          () -> card.verifyPIN(pin), r -> (Long) r == 0);
      measure(out, certs, seconds, "encrypt", CPath.ENCRYPT, block, 256,
          () -> card.encrypt(LABEL, block, pin, true), r -> {
            Signature verifier = Signature.getInstance("NONEwithRSA");
            verifier.initVerify(publicKey);
            verifier.update(block);
            return verifier.verify((byte[]) r);
          });
      measure(out, certs, seconds, "decrypt", CPath.DECRYPT, ciphertext, 256,
          () -> card.decrypt(LABEL, ciphertext, pin, true),
          r -> Arrays.equals((byte[]) r, TokenFiles.secretMessage()));
      measure(out, certs, seconds, "decrypt-4096", key4096.label(), CPath.DECRYPT, ciphertext4096,
          512, () -> card.decrypt(key4096.label(), ciphertext4096, pin, true),
          r -> Arrays.equals((byte[]) r, TokenFiles.secretMessage()));
      measure(out, certs, seconds, "getCertChain", CPath.CERT, new byte[0], 0,
          () -> card.getCertChain(LABEL), r -> Arrays.equals((byte[]) r, certificate));
      measure(out, certs, seconds, "getAliases", CPath.ALIASES, new byte[0], 0,
          card::getAliases, r -> ((String[]) r).length == token.entries.size());
      measure(out, certs, seconds, "getCardInfo", CPath.TOKEN_INFO, new byte[0], 0,
          card::getCardInfo, r -> r != null);
    }
  }

  /** Whether a call's result is right. */
  private interface Judge {
    boolean ok(Object result) throws Exception;
  }

  private static boolean check(boolean ok, String what) {
    if (!ok) {
      throw new IllegalStateException(what);
    }
    return true;
  }

  /**
   * Checks one JNI call, times it against the C path and writes one line; the last timed call's
   * result is checked again.
   */
  private static void measure(PrintWriter out, String certs, double seconds, String call, int op,
      byte[] data, int outCapacity, Callable<Object> jni, Judge judge) throws Exception {
    measure(out, certs, seconds, call, LABEL, op, data, outCapacity, jni, judge);
  }

  private static void measure(PrintWriter out, String certs, double seconds, String call,
      String label, int op, byte[] data, int outCapacity, Callable<Object> jni, Judge judge)
      throws Exception {
    check(judge.ok(jni.call()), call + " gave a wrong result");
    CPath.prepare(label.getBytes(StandardCharsets.UTF_8),
        TokenFiles.PIN.getBytes(StandardCharsets.UTF_8), data, true, outCapacity);
    check(CPath.call(op) == 0, call + ": the C path failed");
    Object[] last = new Object[1];
    Callable<?> timed = () -> last[0] = jni.call();
    Callable<?> c = () -> CPath.call(op);
    Rounds.Pair r = Rounds.pair(timed, c, seconds);
    check(judge.ok(last[0]) && CPath.call(op) == 0, call + " went wrong while timed");
    out.printf("%s\t%s\t%.4f\t%.4f\t%.4f\t%.4f\t%.4f\t%d%n", call, certs, r.aMs(), r.bMs(),
        r.ratio(), r.ratioP25(), r.ratioP75(), r.rounds());
    System.out.printf("%-13s certs %-4s JNI %8.3f ms  C %8.3f ms  ratio %.3f  (%d rounds)  %s%n",
        call, certs, r.aMs(), r.bMs(), r.ratio(), r.rounds(),
        r.ratio() <= JNI_TARGET ? "met" : "MISSED the 5 % target");
  }
}
