package org.qorv.test;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;

/** Callers on threads of their own, let go together, and what each of them found wrong. */
public final class Threads {
  /** The work of one thread, numbered from 0: the problems it found, none when all was right. */
  public interface Caller {
    List<String> call(int thread) throws Exception;
  }

  private Threads() {}

  /** Runs {@code caller} on {@code count} threads at once; the problems of all, in thread order. */
  public static List<String> problems(int count, Caller caller) throws Exception {
    CountDownLatch start = new CountDownLatch(1);
    ExecutorService pool = Executors.newFixedThreadPool(count);
    try {
      List<Future<List<String>>> threads = new ArrayList<>();
      for (int t = 0; t < count; t++) {
        final int thread = t;
        threads.add(pool.submit(() -> {
          start.await();
          return caller.call(thread);
        }));
      }
      start.countDown();
      List<String> wrong = new ArrayList<>();
      for (Future<List<String>> thread : threads) {
        wrong.addAll(thread.get());
      }
      return wrong;
    } finally {
      pool.shutdown();
    }
  }
}
