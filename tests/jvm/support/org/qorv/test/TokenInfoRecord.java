package org.qorv.test;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;

/**
 * The module's 204-byte CK_TOKEN_INFO record, packed, in the platform's byte order, as
 * TokenDouble.setTokenInfo takes it. A fresh record is all zeros.
 */
public final class TokenInfoRecord {
  public static final int LABEL = 0;
  public static final int MANUFACTURER_ID = 32;
  public static final int MODEL = 64;
  public static final int SERIAL_NUMBER = 80;
  public static final int UTC_TIME = 188;

  private final ByteBuffer bytes = ByteBuffer.allocate(204).order(ByteOrder.nativeOrder());

  /** Puts the text at offset, blank-filled (or cut) to width bytes. */
  public TokenInfoRecord text(int offset, int width, byte[] value) {
    for (int i = 0; i < width; i++) {
      bytes.put(offset + i, i < value.length ? value[i] : (byte) ' ');
    }
    return this;
  }

  /** Sets one of the eleven numbers: index 0 is flags, 10 is ulFreePrivateMemory. */
  public TokenInfoRecord number(int index, long value) {
    bytes.putLong(96 + 8 * index, value);
    return this;
  }

  public TokenInfoRecord versions(int hwMajor, int hwMinor, int fwMajor, int fwMinor) {
    bytes.put(184, (byte) hwMajor).put(185, (byte) hwMinor);
    bytes.put(186, (byte) fwMajor).put(187, (byte) fwMinor);
    return this;
  }

  public byte[] array() {
    return bytes.array();
  }
}
