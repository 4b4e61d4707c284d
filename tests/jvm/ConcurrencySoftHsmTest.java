package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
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
    CountDownLatch start = new CountDownLatch(1);
    ExecutorService pool = Executors.newFixedThreadPool(THREADS);
    List<Future<List<String>>> threads = new ArrayList<>();
    for (int t = 0; t < THREADS; t++) {
      final int first = t;  // each thread starts at another point of the rotation
      Callable<List<String>> caller = () -> {
        start.await();
        List<String> wrong = new ArrayList<>();
        for (int i = first; i < first + callsPerThread; i++) {
          String problem = workload.call(i);
          if (problem != null) {
            wrong.add("thread " + first + ", call " + i + ": " + problem);
          }
        }
        return wrong;
      };
      threads.add(pool.submit(caller));
    }
    start.countDown();
    List<String> wrong = new ArrayList<>();
    for (Future<List<String>> thread : threads) {
      wrong.addAll(thread.get());
    }
    pool.shutdown();
    assertEquals(List.of(), wrong);
  }
}
