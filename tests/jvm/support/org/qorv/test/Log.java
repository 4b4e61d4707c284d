package org.qorv.test;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The lines the log stand-in has written to the file named by QORV_LOG_FILE, each
 * "<letter>/<tag>: <text>".
 */
public final class Log {
  /** The tag of the Java bridge's lines (jni/). */
  public static final String BRIDGE = "qorv-jni:";
  /** The tag of the card operations' and the engine's lines (card/, engine/). */
  public static final String CARD = "QORV-PKCS11";

  private static long mark = 0;

  private Log() {}

  /** Forgets the lines written so far. */
  public static synchronized void mark() {
    mark = read().length;
  }

  /** The lines written since the last mark. */
  public static synchronized List<String> lines() {
    String text = new String(bytes(), StandardCharsets.UTF_8);
    return text.isEmpty() ? List.of() : List.of(text.split("\n"));
  }

  /** The bytes written since the last mark, as the file holds them. */
  public static synchronized byte[] bytes() {
    byte[] all = read();
    int from = (int) Math.min(mark, all.length);
    return Arrays.copyOfRange(all, from, all.length);
  }

  /** The lines of one tag written since the last mark, each "<letter> <text>". */
  public static List<String> lines(String tag) {
    String infix = "/" + tag + ": ";
    List<String> picked = new ArrayList<>();
    for (String line : lines()) {
      if (line.startsWith(infix, 1)) {
        picked.add(line.charAt(0) + " " + line.substring(1 + infix.length()));
      }
    }
    return picked;
  }

  private static byte[] read() {
    String file = System.getenv("QORV_LOG_FILE");
    if (file == null || file.isEmpty()) {
      throw new IllegalStateException("QORV_LOG_FILE is not set");
    }
    try {
      return Files.readAllBytes(Path.of(file));
    } catch (NoSuchFileException e) {
      return new byte[0];
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }
}
