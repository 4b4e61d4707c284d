package org.qorv.test;

import java.io.IOException;
import java.io.PrintStream;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

/**
 * Many mixed calls from one JVM, with the process's resident memory and open file descriptors
 * sampled at fixed intervals.
 *
 * <p>As a program: {@code Soak [calls [interval]]}, 10000 and 1000 by default, against the
 * token that QORV_TOKEN_DIR and QORV_TOKEN_PIN_HEX name; it exits with 1 if any call gave a
 * wrong result.
 */
public final class Soak {
  /** The state after a number of calls. */
  public record Sample(int calls, long residentKiB, long openFds, int wrong) {}

  private Soak() {}

  public static void main(String[] args) {
    int calls = args.length > 0 ? Integer.parseInt(args[0]) : 10000;
    int interval = args.length > 1 ? Integer.parseInt(args[1]) : 1000;
    List<Sample> samples = run(new CardWorkload(), calls, interval, System.out);
    System.exit(samples.get(samples.size() - 1).wrong() == 0 ? 0 : 1);
  }

  /** Makes the calls, prints a line per sample, and returns the samples (the first at 0). */
  static List<Sample> run(CardWorkload workload, int calls, int interval, PrintStream out) {
    List<Sample> samples = new ArrayList<>();
    int wrong = 0;
    out.printf("%8s %12s %8s %6s%n", "calls", "rss_kib", "fds", "wrong");
    for (int i = 0; i <= calls; i++) {
      if (i % interval == 0) {
        Sample sample = new Sample(i, residentKiB(), openFds(), wrong);
        samples.add(sample);
        out.printf("%8d %12d %8d %6d%n", sample.calls(), sample.residentKiB(), sample.openFds(),
            sample.wrong());
      }
      if (i < calls) {
        String problem = workload.call(i);
        if (problem != null) {
          wrong++;
          out.println("call " + i + ": " + problem);
        }
      }
    }
    return samples;
  }

  static long residentKiB() {
    try {
      for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
        if (line.startsWith("VmRSS:")) {
          return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
      }
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
    throw new IllegalStateException("no VmRSS in /proc/self/status");
  }

  static long openFds() {
    try (Stream<Path> fds = Files.list(Path.of("/proc/self/fd"))) {
      return fds.count();
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }
}
