package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import org.junit.jupiter.api.Test;

/** A short soak: a few hundred mixed calls leave no descriptor behind and little memory. */
class SoakSoftHsmTest {
  private static final int CALLS = 300;
  private static final int INTERVAL = 100;
  // Far above what the library may keep (nothing); room for the JVM's own heap and JIT growth.
  private static final long MEMORY_GROWTH_BOUND_KIB = 96 * 1024;

  @Test
  void descriptorsStayAndMemoryStaysBounded() {
    List<Soak.Sample> samples = Soak.run(new CardWorkload(), CALLS, INTERVAL, System.out);
    // The first interval warms the JVM and the module up; growth counts from its end.
    Soak.Sample warm = samples.get(1);
    Soak.Sample last = samples.get(samples.size() - 1);
    assertEquals(0, last.wrong(), "calls with a wrong result");
    assertTrue(last.openFds() <= warm.openFds(),
        "open descriptors grew from " + warm.openFds() + " to " + last.openFds());
    if (!underAddressSanitizer()) {
      assertTrue(last.residentKiB() - warm.residentKiB() <= MEMORY_GROWTH_BOUND_KIB,
          "resident memory grew from " + warm.residentKiB() + " to " + last.residentKiB()
              + " KiB");
    }
  }

  // ASan keeps freed memory in quarantine (256 MB by default) instead of reusing it, so there
  // resident memory grows whatever the library does; the unit tests' leak check covers the
  // library's memory in that build.
  private static boolean underAddressSanitizer() {
    String preload = System.getenv("LD_PRELOAD");
    return preload != null && preload.contains("asan");
  }
}
