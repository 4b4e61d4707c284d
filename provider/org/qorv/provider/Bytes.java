package org.qorv.provider;

import java.math.BigInteger;
import java.util.Arrays;

/** Small byte helpers the encodings share. */
final class Bytes {
  private Bytes() {}

  static byte[] fromHex(String hex) {
    byte[] bytes = new byte[hex.length() / 2];
    for (int i = 0; i < bytes.length; i++) {
      bytes[i] = (byte) Integer.parseInt(hex.substring(2 * i, 2 * i + 2), 16);
    }
    return bytes;
  }

  static byte[] concat(byte[] a, byte[] b) {
    byte[] joined = new byte[a.length + b.length];
    System.arraycopy(a, 0, joined, 0, a.length);
    System.arraycopy(b, 0, joined, a.length, b.length);
    return joined;
  }

  /** {@code data} with zeros in front up to {@code length} bytes; unchanged if not shorter. */
  static byte[] leftPad(byte[] data, int length) {
    if (data.length >= length) {
      return data;
    }
    byte[] padded = new byte[length];
    System.arraycopy(data, 0, padded, length - data.length, data.length);
    return padded;
  }

  /** The PKCS #1 v1.5 signature block of {@code data}: 00 01 FF..FF 00 data, {@code length} long. */
  static byte[] pkcs1SignatureBlock(byte[] data, int length) {
    byte[] block = new byte[length];
    Arrays.fill(block, 2, length - data.length - 1, (byte) 0xFF);
    block[1] = 1;
    System.arraycopy(data, 0, block, length - data.length, data.length);
    return block;
  }

  /** Whether the big-endian number in {@code block} is below {@code modulus}. */
  static boolean below(byte[] block, BigInteger modulus) {
    return new BigInteger(1, block).compareTo(modulus) < 0;
  }

  /** -1 when {@code value} (0 to 2^31 - 1) is zero, else 0, without a branch. */
  static int zeroMask(int value) {
    return ~((value | -value) >> 31);
  }

  /** -1 when {@code a < b} (both 0 to 2^30), else 0, without a branch. */
  static int lessMask(int a, int b) {
    return (a - b) >> 31;
  }
}
