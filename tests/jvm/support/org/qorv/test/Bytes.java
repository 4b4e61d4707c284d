package org.qorv.test;

import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.Arrays;
import java.util.HexFormat;

/** The byte arrays that the JVM tests make: texts, RSA-shaped moduli, patterns, DigestInfos. */
public final class Bytes {
  // DER prefix of a DigestInfo with SHA-256, in which a PKCS #1 v1.5 signature wraps the hash.
  private static final byte[] SHA256_DIGEST_INFO_PREFIX =
      HexFormat.of().parseHex("3031300d060960864801650304020105000420");

  private Bytes() {}

  public static byte[] utf8(String text) {
    return text.getBytes(StandardCharsets.UTF_8);
  }

  public static byte[] ascii(String text) {
    return text.getBytes(StandardCharsets.US_ASCII);
  }

  /** One byte of each value, which may be given unsigned (0x80 to 0xFF). */
  public static byte[] of(int... values) {
    byte[] out = new byte[values.length];
    for (int i = 0; i < values.length; i++) {
      out[i] = (byte) values[i];
    }
    return out;
  }

  /** A modulus of the given length whose top bit is set. */
  public static byte[] modulus(int length) {
    byte[] modulus = new byte[length];
    Arrays.fill(modulus, (byte) 0x5B);
    modulus[0] = (byte) 0xC1;
    return modulus;
  }

  /** Bytes of every value, signed ones included. */
  public static byte[] pattern(int length) {
    byte[] bytes = new byte[length];
    for (int i = 0; i < length; i++) {
      bytes[i] = (byte) (i * 7 + 0x80);
    }
    return bytes;
  }

  /** One char per byte, of the byte's unsigned value: no decoding. */
  public static char[] widened(byte[] bytes, int from, int width) {
    char[] chars = new char[width];
    for (int i = 0; i < width; i++) {
      chars[i] = (char) (bytes[from + i] & 0xFF);
    }
    return chars;
  }

  public static char[] widened(byte[] bytes) {
    return widened(bytes, 0, bytes.length);
  }

  public static byte[] concat(byte[] a, byte[] b) {
    byte[] both = Arrays.copyOf(a, a.length + b.length);
    System.arraycopy(b, 0, both, a.length, b.length);
    return both;
  }

  /** The DER DigestInfo of the message's SHA-256 hash, as a PKCS #1 v1.5 signature holds it. */
  public static byte[] sha256DigestInfo(byte[] message) {
    try {
      return concat(SHA256_DIGEST_INFO_PREFIX, MessageDigest.getInstance("SHA-256").digest(message));
    } catch (NoSuchAlgorithmException e) {
      throw new IllegalStateException(e);
    }
  }
}
