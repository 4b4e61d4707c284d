package org.qorv.bench;

/** The library's C functions called straight, with inputs converted once beforehand. */
final class CPath {
  static final int PIN = 0;
  static final int ENCRYPT = 1;
  static final int DECRYPT = 2;
  static final int CERT = 3;
  static final int ALIASES = 4;
  static final int TOKEN_INFO = 5;

  static {
    System.loadLibrary("qorv_bench_cpath");
  }

  private CPath() {}

  static native void prepare(byte[] label, byte[] pin, byte[] data, boolean padding,
      int outCapacity);

  /** One call; its result code, 0 on success. */
  static native int call(int op);

  /** The size of the last call's output: bytes, or labels for the aliases. */
  static native int outputSize();
}
