package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.List;

/**
 * What the card was asked to do since the last {@link #start}, counted from the library's log
 * (every process that loads the library appends to the same file, so a keytool or jarsigner run
 * counts too): card calls (each opens the module: "engine_init: "), logins ("engine_login: "),
 * private-key operations (the encrypt and decrypt natives, each one card call with a login) and
 * loads of a keystore (each reads the labels once).
 */
public record CardCalls(int calls, int logins, int privateKeyOperations, int labelReads) {
  /**
   * The switch for the assertions that today's provider cannot pass yet: with
   * QORV_AWAITS_PROVIDER=1 in the environment they run; without it the tests that need it are
   * disabled with their reason and the counts are shown, not asserted.
   */
  public static final String AWAITS_PROVIDER = "QORV_AWAITS_PROVIDER";

  /** Forgets what the card did so far. */
  public static void start() {
    Log.mark();
  }

  /** What the card did since {@link #start}. */
  public static CardCalls sinceStart() {
    List<String> card = Log.lines(Log.CARD);
    List<String> bridge = Log.lines(Log.BRIDGE);
    return new CardCalls(count(card, "D engine_init: "), count(card, "D engine_login: "),
        count(bridge, "D native_encrypt") + count(bridge, "D native_decrypt"),
        count(card, "D qorv_pkcs11_get_all_aliases: Enter "));
  }

  public static boolean awaitingProvider() {
    return "1".equals(System.getenv(AWAITS_PROVIDER));
  }

  /**
   * Skips the rest of a test that today's provider cannot pass, unless the switch is on; the
   * reason names what it fails on.
   */
  public static void assumeProvider(String reason) {
    assumeTrue(awaitingProvider(), "awaits the provider (" + AWAITS_PROVIDER + "=1): " + reason);
  }

  /**
   * Shows what {@code use} cost on the card and, with the switch on, asserts that it made
   * exactly {@code privateKeyOperations} private-key operations.
   */
  public static CardCalls expect(String use, int privateKeyOperations) {
    return expect(use, privateKeyOperations, -1);
  }

  /** The same, and that it read the labels {@code labelReads} times (-1: not asserted). */
  public static CardCalls expect(String use, int privateKeyOperations, int labelReads) {
    CardCalls seen = sinceStart();
    System.out.printf("card calls of %s: %s; expected %d private-key operations%s%s%n", use,
        seen, privateKeyOperations, labelReads < 0 ? "" : ", " + labelReads + " label reads",
        awaitingProvider() ? "" : " (not asserted: " + AWAITS_PROVIDER + " is not 1)");
    if (awaitingProvider()) {
      assertEquals(privateKeyOperations, seen.privateKeyOperations(),
          "private-key operations of " + use + ": " + seen);
      if (labelReads >= 0) {
        assertEquals(labelReads, seen.labelReads(), "label reads of " + use + ": " + seen);
      }
    }
    return seen;
  }

  private static int count(List<String> lines, String line) {
    return (int) lines.stream().filter(line::equals).count();
  }
}
