package org.qorv.bench;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.Callable;

/** Warm-up, then timed rounds; medians in milliseconds. */
final class Rounds {
  static final int MIN_ROUNDS = 25;
  static final int MAX_ROUNDS = 400;
  static final int MIN_WARMUP = 10;
  static final double WARMUP_SECONDS = 0.5;

  /** Medians of two calls timed alternately (a first, then b first), and of their ratios. */
  record Pair(double aMs, double bMs, double ratio, double ratioP25, double ratioP75,
      int rounds) {}

  /** The median of one call timed alone. */
  record Single(double ms, double p25, double p75, int rounds) {}

  /** Where the warm-up of steady() writes the median of each block of rounds of each call. */
  interface Series {
    void block(int call, int roundsSoFar, double medianMs);
  }

  static final int STEADY_MIN_BLOCKS = 5;
  static final int STEADY_MAX_BLOCKS = 60;
  static final int STEADY_SETTLED_BLOCKS = 3;
  static final double STEADY_SPREAD = 1.03;

  private Rounds() {}

  /**
   * Calls timed in turn (the order rotating each round), in blocks of rounds until, for every
   * call, the medians of the last blocks lie within STEADY_SPREAD of each other (or
   * STEADY_MAX_BLOCKS pass), then measured over another `measured` rounds: each call's median.
   * The last element of the result says whether the warm-up settled: its ms is 1 if so, else 0,
   * and its rounds the warm-up's rounds.
   */
  static List<Single> steady(List<Callable<?>> calls, int block, int measured, Series series)
      throws Exception {
    List<List<Double>> medians = new ArrayList<>();
    calls.forEach(c -> medians.add(new ArrayList<>()));
    int blocks = 0;
    while (blocks < STEADY_MIN_BLOCKS || (!allSettled(medians) && blocks < STEADY_MAX_BLOCKS)) {
      List<List<Double>> times = rotated(calls, block);
      blocks++;
      for (int i = 0; i < calls.size(); i++) {
        double median = percentile(times.get(i), 0.5);
        medians.get(i).add(median);
        series.block(i, blocks * block, median);
      }
    }
    List<Single> result = new ArrayList<>();
    for (List<Double> times : rotated(calls, measured)) {
      result.add(new Single(percentile(times, 0.5), percentile(times, 0.25),
          percentile(times, 0.75), times.size()));
    }
    result.add(new Single(allSettled(medians) ? 1 : 0, 0, 0, blocks * block));
    return result;
  }

  private static List<List<Double>> rotated(List<Callable<?>> calls, int rounds)
      throws Exception {
    List<List<Double>> times = new ArrayList<>();
    calls.forEach(c -> times.add(new ArrayList<>(rounds)));
    for (int r = 0; r < rounds; r++) {
      for (int k = 0; k < calls.size(); k++) {
        int i = (r + k) % calls.size();
        times.get(i).add(time(calls.get(i)));
      }
    }
    return times;
  }

  private static boolean allSettled(List<List<Double>> medians) {
    for (List<Double> m : medians) {
      if (m.size() < STEADY_SETTLED_BLOCKS) {
        return false;
      }
      List<Double> last = m.subList(m.size() - STEADY_SETTLED_BLOCKS, m.size());
      if (Collections.max(last) > STEADY_SPREAD * Collections.min(last)) {
        return false;
      }
    }
    return true;
  }

  static Pair pair(Callable<?> a, Callable<?> b, double seconds) throws Exception {
    long warmEnd = System.nanoTime() + (long) (WARMUP_SECONDS * 1e9);
    for (int i = 0; i < MIN_WARMUP || System.nanoTime() < warmEnd; i++) {
      a.call();
      b.call();
    }
    List<Double> as = new ArrayList<>();
    List<Double> bs = new ArrayList<>();
    List<Double> ratios = new ArrayList<>();
    long end = System.nanoTime() + (long) (seconds * 1e9);
    boolean aFirst = true;
    while (as.size() < MAX_ROUNDS && (as.size() < MIN_ROUNDS || System.nanoTime() < end)) {
      double ta;
      double tb;
      if (aFirst) {
        ta = time(a);
        tb = time(b);
      } else {
        tb = time(b);
        ta = time(a);
      }
      aFirst = !aFirst;
      as.add(ta);
      bs.add(tb);
      ratios.add(ta / tb);
    }
    double am = percentile(as, 0.5);
    double bm = percentile(bs, 0.5);
    return new Pair(am, bm, am / bm, percentile(ratios, 0.25), percentile(ratios, 0.75),
        as.size());
  }

  static Single single(Callable<?> a, double seconds) throws Exception {
    long warmEnd = System.nanoTime() + (long) (WARMUP_SECONDS * 1e9);
    for (int i = 0; i < MIN_WARMUP || System.nanoTime() < warmEnd; i++) {
      a.call();
    }
    List<Double> times = new ArrayList<>();
    long end = System.nanoTime() + (long) (seconds * 1e9);
    while (times.size() < MAX_ROUNDS && (times.size() < MIN_ROUNDS || System.nanoTime() < end)) {
      times.add(time(a));
    }
    return new Single(percentile(times, 0.5), percentile(times, 0.25), percentile(times, 0.75),
        times.size());
  }

  private static double time(Callable<?> call) throws Exception {
    long start = System.nanoTime();
    call.call();
    return (System.nanoTime() - start) / 1e6;
  }

  static double percentile(List<Double> values, double fraction) {
    double[] sorted = values.stream().mapToDouble(Double::doubleValue).toArray();
    Arrays.sort(sorted);
    double position = fraction * (sorted.length - 1);
    int below = (int) position;
    int above = Math.min(below + 1, sorted.length - 1);
    double weight = position - below;
    return sorted[below] * (1 - weight) + sorted[above] * weight;
  }
}
