package org.qorv.test;

import java.util.List;

/**
 * What the card was asked to do since the last {@link #start}, counted from the library's log
 * (every process that loads the library appends to the same file, so a keytool or jarsigner run
 * counts too): card calls (each opens the module: "engine_init: ", or opens a held session),
 * logins ("engine_login: "), private-key operations (the encrypt and decrypt natives, each one
 * card call with a login, and the held session's signatures, decryptions and EC agreements) and reads of the
 * labels (one per keystore load: the alias listing, or a held session's open, which reads them
 * with the keys and certificates). The JVM tests and the provider's benchmark
 * count with it; it needs the library's debug lines (no log floor).
 */
public record CardCalls(int calls, int logins, int privateKeyOperations, int labelReads) {
  /** Forgets what the card did so far. */
  public static void start() {
    Log.mark();
  }

  /** What the card did since {@link #start}. */
  public static CardCalls sinceStart() {
    List<String> card = Log.lines(Log.CARD);
    List<String> bridge = Log.lines(Log.BRIDGE);
    int heldOpens = count(bridge, "D native_held_session: open");
    return new CardCalls(count(card, "D engine_init: ") + heldOpens,
        count(card, "D engine_login: "),
        count(bridge, "D native_encrypt") + count(bridge, "D native_decrypt")
            + count(bridge, "D native_held_session: sign")
            + count(bridge, "D native_held_session: decrypt")
            + count(bridge, "D native_held_session: derive"),
        count(card, "D qorv_pkcs11_get_all_aliases: Enter ") + heldOpens);
  }

  /**
   * Asserts (without a test framework, since the benchmark counts with this class too) that
   * {@code use} made exactly {@code privateKeyOperations} private-key operations
   * since {@link #start}, and shows what it cost.
   */
  public static CardCalls expect(String use, int privateKeyOperations) {
    return expect(use, privateKeyOperations, -1);
  }

  /** The same, and that it read the labels {@code labelReads} times (-1: not asserted). */
  public static CardCalls expect(String use, int privateKeyOperations, int labelReads) {
    CardCalls seen = sinceStart();
    System.out.printf("card calls of %s: %s%n", use, seen);
    if (seen.privateKeyOperations() != privateKeyOperations
        || (labelReads >= 0 && seen.labelReads() != labelReads)) {
      throw new AssertionError(String.format("%s: expected %d private-key operations%s, saw %s",
          use, privateKeyOperations, labelReads < 0 ? "" : " and " + labelReads + " label reads",
          seen));
    }
    return seen;
  }

  private static int count(List<String> lines, String line) {
    return (int) lines.stream().filter(line::equals).count();
  }
}
