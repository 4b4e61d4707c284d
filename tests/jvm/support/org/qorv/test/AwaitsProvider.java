package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

/**
 * The one switch for what today's provider cannot pass yet: with QORV_AWAITS_PROVIDER=1 in the
 * environment the tests that need it run and the card calls of each client are asserted;
 * without it those tests are skipped with their reason, and the counts are shown, not asserted.
 */
public final class AwaitsProvider {
  public static final String SWITCH = "QORV_AWAITS_PROVIDER";

  private AwaitsProvider() {}

  public static boolean on() {
    return "1".equals(System.getenv(SWITCH));
  }

  /** Skips the rest of a test unless the switch is on; the reason names what it fails on. */
  public static void assume(String reason) {
    assumeTrue(on(), "awaits the provider (" + SWITCH + "=1): " + reason);
  }

  /**
   * Shows what {@code use} cost on the card since {@link CardCalls#start} and, with the switch
   * on, asserts that it made exactly {@code privateKeyOperations} private-key operations.
   */
  public static CardCalls expect(String use, int privateKeyOperations) {
    return expect(use, privateKeyOperations, -1);
  }

  /** The same, and that it read the labels {@code labelReads} times (-1: not asserted). */
  public static CardCalls expect(String use, int privateKeyOperations, int labelReads) {
    CardCalls seen = CardCalls.sinceStart();
    System.out.printf("card calls of %s: %s; expected %d private-key operations%s%s%n", use,
        seen, privateKeyOperations, labelReads < 0 ? "" : ", " + labelReads + " label reads",
        on() ? "" : " (not asserted: " + SWITCH + " is not 1)");
    if (on()) {
      assertEquals(privateKeyOperations, seen.privateKeyOperations(),
          "private-key operations of " + use + ": " + seen);
      if (labelReads >= 0) {
        assertEquals(labelReads, seen.labelReads(), "label reads of " + use + ": " + seen);
      }
    }
    return seen;
  }
}
