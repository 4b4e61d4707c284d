package org.qorv.test;

import java.util.List;

/**
 * The hostile module that the shipped library reaches through the forwarding stand-in
 * (tests/hostile): what a caller left it in, and which case of its row it plays. Its natives
 * live in the library that QORV_HOSTILE_JNI names, which links the module itself.
 */
public final class HostileModule {
  static {
    System.load(System.getenv("QORV_HOSTILE_JNI"));
  }

  /**
   * The module's state. leaks counts the C_Finalize calls that found a session of the caller
   * open or its login held; cases is the number of cases of the row.
   */
  public record Status(
      boolean initialized, long sessions, boolean loggedIn, long leaks, long calls, long cases) {}

  private HostileModule() {}

  public static Status status() {
    long[] v = values();
    return new Status(v[0] != 0, v[1], v[2] != 0, v[3], v[4], v[5]);
  }

  /** The names of the module's rows, in its order. */
  public static List<String> rowNames() {
    return List.of(rows().split("\n"));
  }

  /** Plays case index of the row from the next call on, and arms its one-shot lie again. */
  public static native void select(int index);

  private static native long[] values();

  private static native String rows();
}
