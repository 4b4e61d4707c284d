package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;

/**
 * Eight threads that mix every call of Card at once: each call must still get its own right
 * result, although each one initialises and finalises the module.
 */
class ConcurrencySoftHsmTest {
  private static final int THREADS = 8;
  private static final int ROTATIONS_PER_THREAD = 3;

  @Test
  void everyCallOfEveryThreadGetsItsResult() throws Exception {
    CardWorkload workload = new CardWorkload();
    int callsPerThread = ROTATIONS_PER_THREAD * workload.rotation();
    List<String> wrong = Threads.problems(THREADS, first -> {
      // each thread starts at another point of the rotation
      List<String> problems = new ArrayList<>();
      for (int i = first; i < first + callsPerThread; i++) {
        String problem = workload.call(i);
        if (problem != null) {
          problems.add("thread " + first + ", call " + i + ": " + problem);
        }
      }
      return problems;
    });
    assertEquals(List.of(), wrong);
  }
}
