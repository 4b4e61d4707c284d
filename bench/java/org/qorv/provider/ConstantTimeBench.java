package org.qorv.provider;

import java.io.PrintWriter;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyFactory;
import java.security.MessageDigest;
import java.security.SecureRandom;
import java.security.Security;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.AlgorithmParameterSpec;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.RSAPublicKeySpec;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.SplittableRandom;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import javax.crypto.spec.OAEPParameterSpec;
import javax.crypto.spec.PSource;
import org.qorv.card.Card;
import org.qorv.card.CardKeys;

/**
 * Whether the decryption's time tells where a block is wrong, as dudect asks it: one
 * operation on blocks of two classes, drawn at random call by call, each call timed, and the
 * two time distributions compared with Welch's t-test; |t| above 4.5 says they differ.
 *
 * <pre>
 * ConstantTimeBench OUT_TSV CALLS [OPERATION]
 * </pre>
 *
 * The operations, on 512-byte blocks (a 4096-bit key): the PKCS #1 v1.5 unpadding and the OAEP
 * decoding alone; the TLS premaster unwrap (UNWRAP_MODE with the JDK's
 * TlsRsaPremasterSecretParameterSpec, which needs
 * --add-exports=java.base/sun.security.internal.spec=ALL-UNNAMED); DECRYPT_MODE with PKCS #1
 * v1.5 and with OAEP, as the JDK's TLS server uses it for a provider not its own, the refusal
 * caught as that server catches it. Each compares one block with itself (the measurement's own
 * spread), then with blocks that differ only in where they are wrong, and DECRYPT_MODE's
 * refusals with a result as well. The ciphers run over a card of the benchmark's own whose raw
 * decryption hands back the block prepared for the ciphertext, so the times are the provider's
 * alone (a card's raw decryption does the same work whatever the padding holds). Each pair gets
 * CALLS calls after a warm-up on all the operation's blocks; t is taken over the calls at or
 * below the 90th percentile of both classes together, which drops the collector's and the
 * machine's interruptions. OPERATION, a part of an operation's name, runs only the operations
 * that have it.
 */
public final class ConstantTimeBench {
  static final double BOUND = 4.5;
  private static final int BLOCK_BYTES = 512;
  private static final int MESSAGE_BYTES = Pkcs1.PREMASTER_BYTES;
  private static final double CROP = 0.90;
  private static final int COPIES = 16;
  private static final double WARMUP_SECONDS = 2.0;
  private static final double PAIR_WARMUP_SECONDS = 0.2;
  private static final String PREMASTER_PARAMETERS =
      "sun.security.internal.spec.TlsRsaPremasterSecretParameterSpec";
  private static final int TLS12 = 0x0303;

  private ConstantTimeBench() {}

  /** One call on one block; a refusal is part of the call, caught as a TLS server catches it. */
  private interface Operation {
    void run(byte[] block) throws Exception;
  }

  /** The blocks of one operation, by what is wrong in each. */
  private record Subject(String name, Operation operation, Map<String, byte[]> blocks) {}

  /** Two classes' calls (those below the crop), their mean times and Welch's t. */
  private record Row(String subject, String a, String b, int callsA, int callsB, double meanA,
      double meanB, double t) {}

  public static void main(String[] args) throws Exception {
    Path tsv = Path.of(args[0]);
    int calls = Integer.parseInt(args[1]);
    Security.insertProviderAt(new QorvProvider(), 1);
    List<Row> rows = new ArrayList<>();
    for (Subject subject : subjects()) {
      if (args.length > 2 && !subject.name().contains(args[2])) {
        continue;
      }
      List<String> names = new ArrayList<>(subject.blocks().keySet());
      warmUp(subject.operation(), subject.blocks().values().toArray(new byte[0][]),
          new byte[BLOCK_BYTES], new SplittableRandom(), WARMUP_SECONDS);
      for (String other : names) {
        Row row = compare(subject, names.get(0), other, calls);
        System.out.printf("%s: %s %.1f ns, %s %.1f ns, t = %.2f%n", row.subject(), row.a(),
            row.meanA(), row.b(), row.meanB(), row.t());
        rows.add(row);
      }
    }
    try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(tsv, StandardCharsets.UTF_8))) {
      out.println("operation\ta\tb\tcalls_a\tcalls_b\tmean_ns_a\tmean_ns_b\tt\tbound");
      for (Row r : rows) {
        out.printf("%s\t%s\t%s\t%d\t%d\t%.1f\t%.1f\t%.2f\t%.1f%n", r.subject(), r.a(), r.b(),
            r.callsA(), r.callsB(), r.meanA(), r.meanB(), r.t(), BOUND);
      }
    }
  }

  private static List<Subject> subjects() throws Exception {
    SecureRandom random = new SecureRandom();
    Map<String, byte[]> pkcs1 = pkcs1Blocks(random);
    Map<String, byte[]> oaep = oaepBlocks(random);
    BlockCard card = new BlockCard();
    CardPrivateKey key = card.key(random);
    Map<String, byte[]> pkcs1Ciphertexts = card.ciphertexts(pkcs1, random);
    Map<String, byte[]> oaepCiphertexts = card.ciphertexts(oaep, random);

    Oaep decoder = Oaep.of(OAEP);
    Cipher unwrap = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    unwrap.init(Cipher.UNWRAP_MODE, key, premasterParameters(), random);
    Cipher pkcs1Decrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    pkcs1Decrypt.init(Cipher.DECRYPT_MODE, key);
    Cipher oaepDecrypt = Cipher.getInstance("RSA/ECB/OAEPPadding");
    oaepDecrypt.init(Cipher.DECRYPT_MODE, key, OAEP);

    // Each compares its first block with itself (the measurement's own spread, nothing to
    // tell), then with each of the others.
    return List.of(
        new Subject("PKCS #1 v1.5 unpadding", Pkcs1::unpad, only(pkcs1, "no zero byte",
            "a zero at byte 2", "a zero at byte 9", "first byte 01", "second byte 01")),
        new Subject("OAEP decoding", decoder::decode, only(oaep, "first byte 01",
            "label hash wrong", "a stray byte in the zeros", "no separator")),
        new Subject("TLS premaster unwrap", c -> unwrap.unwrap(c, "TlsRsaPremasterSecret",
            Cipher.SECRET_KEY), only(pkcs1Ciphertexts, "right", "first byte 01", "no zero byte",
            "a zero at byte 9", "a 47-byte message")),
        new Subject("DECRYPT_MODE, PKCS #1 v1.5", c -> decryptCaught(pkcs1Decrypt, c),
            only(pkcs1Ciphertexts, "no zero byte", "a zero at byte 9", "first byte 01",
                "right")),
        new Subject("DECRYPT_MODE, OAEP", c -> decryptCaught(oaepDecrypt, c),
            only(oaepCiphertexts, "first byte 01", "label hash wrong", "no separator",
                "right")));
  }

  // As the JDK's TLS server calls it: doFinal in a try, the refusal caught and the next step
  // the same either way.
  private static void decryptCaught(Cipher cipher, byte[] ciphertext) throws Exception {
    try {
      cipher.doFinal(ciphertext);
    } catch (BadPaddingException e) {
      // the same next step either way
    }
  }

  private static Map<String, byte[]> only(Map<String, byte[]> blocks, String... names) {
    Map<String, byte[]> chosen = new LinkedHashMap<>();
    for (String name : names) {
      chosen.put(name, blocks.get(name));
    }
    return chosen;
  }

  // The JIT compiles what it has seen run: every block of the subject, results and refusals
  // alike, so that no path is left to a later recompilation.
  private static void warmUp(Operation operation, byte[][] blocks, byte[] block,
      SplittableRandom draw, double seconds) throws Exception {
    long end = System.nanoTime() + (long) (seconds * 1e9);
    while (System.nanoTime() < end) {
      System.arraycopy(blocks[draw.nextInt(blocks.length)], 0, block, 0, BLOCK_BYTES);
      operation.run(block);
    }
  }

  private static Row compare(Subject subject, String a, String b, int calls)
      throws Exception {
    // Each call's block is copied into the same array first, from one of many copies of its
    // kind laid out alternately with the other kind's, so that where an array lies in memory
    // does not tell the kinds apart.
    byte[][][] copies = new byte[2][COPIES][];
    for (int copy = 0; copy < COPIES; copy++) {
      copies[0][copy] = subject.blocks().get(a).clone();
      copies[1][copy] = subject.blocks().get(b).clone();
    }
    byte[] block = new byte[BLOCK_BYTES];
    SplittableRandom draw = new SplittableRandom();
    warmUp(subject.operation(), new byte[][] {copies[0][0], copies[1][0]}, block, draw,
        PAIR_WARMUP_SECONDS);
    Samples[] samples = {new Samples(), new Samples()};
    for (int call = 0; call < calls; call++) {
      int which = draw.nextInt(2);
      System.arraycopy(copies[which][draw.nextInt(COPIES)], 0, block, 0, BLOCK_BYTES);
      long start = System.nanoTime();
      subject.operation().run(block);
      samples[which].add(System.nanoTime() - start);
    }
    double crop = Samples.pooledPercentile(samples[0], samples[1], CROP);
    double[] ma = samples[0].moments(crop);
    double[] mb = samples[1].moments(crop);
    double t = (ma[1] - mb[1]) / Math.sqrt(ma[2] / ma[0] + mb[2] / mb[0]);
    return new Row(subject.name(), a, b, (int) ma[0], (int) mb[0], ma[1], mb[1], t);
  }

  /** Call times in nanoseconds, as they came. */
  private static final class Samples {
    long[] values = new long[1 << 16];
    int size;

    void add(long value) {
      if (size == values.length) {
        values = Arrays.copyOf(values, size * 2);
      }
      values[size++] = value;
    }

    static double pooledPercentile(Samples a, Samples b, double fraction) {
      long[] all = Arrays.copyOf(a.values, a.size + b.size);
      System.arraycopy(b.values, 0, all, a.size, b.size);
      Arrays.sort(all);
      return all[(int) (fraction * (all.length - 1))];
    }

    // count, mean and sample variance of the values at or below crop
    private double[] moments(double crop) {
      double n = 0;
      double mean = 0;
      double m2 = 0;
      for (int i = 0; i < size; i++) {
        if (values[i] > crop) {
          continue;
        }
        n++;
        double delta = values[i] - mean;
        mean += delta / n;
        m2 += delta * (values[i] - mean);
      }
      return new double[] {n, mean, m2 / (n - 1)};
    }
  }

  // PKCS #1 v1.5 encryption blocks of a 48-byte message (a TLS premaster secret's length),
  // right and wrong at one place each.
  private static Map<String, byte[]> pkcs1Blocks(SecureRandom random) {
    byte[] right = new byte[BLOCK_BYTES];
    right[1] = 2;
    int separator = BLOCK_BYTES - MESSAGE_BYTES - 1;
    for (int i = 2; i < BLOCK_BYTES; i++) {
      right[i] = (byte) (1 + random.nextInt(255));
    }
    right[separator] = 0;
    Map<String, byte[]> blocks = new LinkedHashMap<>();
    blocks.put("right", right);
    blocks.put("no zero byte", changed(right, separator, 0x5A));
    blocks.put("a zero at byte 2", changed(right, 2, 0));
    blocks.put("a zero at byte 9", changed(right, 9, 0));
    blocks.put("first byte 01", changed(right, 0, 1));
    blocks.put("second byte 01", changed(right, 1, 1));
    byte[] shorter = changed(right, separator, 0x5A);
    shorter[separator + 1] = 0;
    blocks.put("a 47-byte message", shorter);
    return blocks;
  }

  private static byte[] changed(byte[] block, int at, int value) {
    byte[] copy = block.clone();
    copy[at] = (byte) value;
    return copy;
  }

  private static final OAEPParameterSpec OAEP = new OAEPParameterSpec("SHA-256", "MGF1",
      MGF1ParameterSpec.SHA256, PSource.PSpecified.DEFAULT);

  // OAEP blocks (SHA-256, MGF1 with SHA-256, the empty label) of a 48-byte message, right and
  // wrong at one place each; each is masked as a sender masks it, so that only that place is off.
  private static Map<String, byte[]> oaepBlocks(SecureRandom random) throws Exception {
    int hLen = Hashes.SHA256.length();
    byte[] labelHash = MessageDigest.getInstance("SHA-256").digest();
    byte[] message = new byte[MESSAGE_BYTES];
    for (int i = 0; i < MESSAGE_BYTES; i++) {
      message[i] = (byte) (2 + random.nextInt(254));  // no 01: without its separator, no message
    }
    byte[] db = new byte[BLOCK_BYTES - hLen - 1];
    System.arraycopy(labelHash, 0, db, 0, hLen);
    db[db.length - MESSAGE_BYTES - 1] = 1;
    System.arraycopy(message, 0, db, db.length - MESSAGE_BYTES, MESSAGE_BYTES);
    byte[] seed = new byte[hLen];
    random.nextBytes(seed);
    Map<String, byte[]> blocks = new LinkedHashMap<>();
    blocks.put("right", oaepBlock(0, seed, db));
    blocks.put("first byte 01", oaepBlock(1, seed, db));
    blocks.put("label hash wrong", oaepBlock(0, seed, changed(db, 3, db[3] ^ 0x40)));
    blocks.put("a stray byte in the zeros", oaepBlock(0, seed, changed(db, hLen + 2, 0x11)));
    blocks.put("no separator", oaepBlock(0, seed, changed(db, db.length - MESSAGE_BYTES - 1, 0)));
    return blocks;
  }

  private static byte[] oaepBlock(int first, byte[] seed, byte[] db) {
    byte[] maskedDb = db.clone();
    byte[] maskedSeed = seed.clone();
    Mgf1.mask(Hashes.SHA256, maskedSeed.clone(), maskedDb);
    Mgf1.mask(Hashes.SHA256, maskedDb, maskedSeed);
    byte[] em = new byte[BLOCK_BYTES];
    em[0] = (byte) first;
    System.arraycopy(maskedSeed, 0, em, 1, seed.length);
    System.arraycopy(maskedDb, 0, em, 1 + seed.length, maskedDb.length);
    return em;
  }

  private static AlgorithmParameterSpec premasterParameters() throws Exception {
    return (AlgorithmParameterSpec) Class.forName(PREMASTER_PARAMETERS)
        .getConstructor(int.class, int.class).newInstance(TLS12, TLS12);
  }

  /**
   * A card whose raw decryption hands back the block prepared for the ciphertext, told by its
   * last byte; every ciphertext is below the modulus and alike in its leading bytes, so that
   * the provider's check of it costs the same for each. Each block is kept in many copies, laid
   * out alternately with the other blocks' and handed out in turn, so that where a block lies in
   * memory does not tell it apart.
   */
  private static final class BlockCard extends Card {
    private final List<byte[]> prepared = new ArrayList<>();
    private byte[][][] copies;
    private int turn;

    CardPrivateKey key(SecureRandom random) throws Exception {
      BigInteger modulus = BigInteger.ONE.shiftLeft(BLOCK_BYTES * 8 - 1).setBit(0);
      RSAPublicKey publicKey = (RSAPublicKey) KeyFactory.getInstance("RSA")
          .generatePublic(new RSAPublicKeySpec(modulus, BigInteger.valueOf(65537)));
      char[] pin = new char[8];
      for (int i = 0; i < pin.length; i++) {
        pin[i] = (char) ('0' + random.nextInt(10));
      }
      return new CardPrivateKey(this, "bench", publicKey, new PinGroup(), pin, null,
          CardKeys.DECRYPT, (decrypt, padding, data) -> decrypt("bench", data, null, padding));
    }

    Map<String, byte[]> ciphertexts(Map<String, byte[]> blocks, SecureRandom random) {
      byte[] common = new byte[BLOCK_BYTES];
      random.nextBytes(common);
      common[0] = 0x10;
      Map<String, byte[]> ciphertexts = new LinkedHashMap<>();
      for (Map.Entry<String, byte[]> block : blocks.entrySet()) {
        byte[] ciphertext = common.clone();
        ciphertext[BLOCK_BYTES - 1] = (byte) prepared.size();
        prepared.add(block.getValue());
        ciphertexts.put(block.getKey(), ciphertext);
      }
      copies = new byte[prepared.size()][COPIES][];
      for (int copy = 0; copy < COPIES; copy++) {
        for (int i = 0; i < prepared.size(); i++) {
          copies[i][copy] = prepared.get(i).clone();
        }
      }
      return ciphertexts;
    }

    @Override
    public byte[] decrypt(String alias, byte[] data, String pin, boolean padding) {
      turn = (turn + 1) % COPIES;
      return copies[data[data.length - 1] & 0xFF][turn].clone();
    }
  }
}
