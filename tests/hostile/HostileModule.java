package org.qorv.test;

import java.nio.charset.StandardCharsets;
import java.util.List;

/**
 * The hostile module that the shipped library reaches through the forwarding stand-in
 * (tests/hostile): which case of its row it plays, and what a caller left it in. The module is
 * the token double behind a PKCS #11 face; its natives, and the double's (TokenDouble), live
 * in the module itself, which QORV_HOSTILE_JNI names.
 */
public final class HostileModule {
  static {
    System.load(System.getenv("QORV_HOSTILE_JNI"));
    start();
  }

  /**
   * The module's state. leaks counts the C_Finalize calls that found a session of the caller
   * open or its login held; cases is the number of cases of the row.
   */
  public record Status(
      boolean initialized, long sessions, boolean loggedIn, long leaks, long calls, long cases) {}

  private HostileModule() {}

  public static Status status() {
    return new Status(TokenDouble.initialized(), TokenDouble.openSessions(),
        TokenDouble.loggedIn(), TokenDouble.leftToFinalize(), TokenDouble.calls().length,
        cases());
  }

  /** The PIN of the module's token. */
  public static String pin() {
    return new String(TokenDouble.tokenPin(), StandardCharsets.UTF_8);
  }

  /** The module's rows, one a line, each line its row's name and then what it must give. */
  public static List<String> rowsDescribed() {
    return List.of(rows().split("\n"));
  }

  /** The names of the module's rows, in its order. */
  public static List<String> rowNames() {
    return rowsDescribed().stream().map(line -> line.split("\t", -1)[0]).toList();
  }

  /**
   * Makes the token afresh for case index of the row, from the next call on: a case's scripts
   * and one-shot lies start again.
   */
  public static native void select(int index);

  private static native void start();

  private static native long cases();

  private static native String rows();
}
