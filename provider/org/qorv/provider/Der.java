package org.qorv.provider;

import java.io.ByteArrayOutputStream;
import java.math.BigInteger;
import java.util.Arrays;

/**
 * The little DER the EC encodings need, read strictly: definite lengths in their shortest form,
 * no length past the end, and nothing left over where a caller says the input ends. Anything
 * else is a {@link Malformed} with the reason, which each caller turns into its own standard
 * exception.
 */
final class Der {
  static final int INTEGER = 0x02;
  static final int BIT_STRING = 0x03;
  static final int NULL = 0x05;
  static final int OID = 0x06;
  static final int PRINTABLE_STRING = 0x13;
  static final int SEQUENCE = 0x30;

  private Der() {}

  /** Why a DER input cannot be read. */
  static final class Malformed extends Exception {
    private static final long serialVersionUID = 1L;

    Malformed(String message) {
      super(message);
    }
  }

  /** Reads one element after another from a byte range. */
  static final class Reader {
    private final byte[] data;
    private int at;
    private final int end;

    Reader(byte[] data) {
      this(data, 0, data.length);
    }

    private Reader(byte[] data, int from, int end) {
      this.data = data;
      this.at = from;
      this.end = end;
    }

    boolean atEnd() {
      return at == end;
    }

    /** The next element's contents as bytes. */
    byte[] nextBytes(int tag, String what) throws Malformed {
      Reader contents = next(tag, what);
      return Arrays.copyOfRange(data, contents.at, contents.end);
    }

    /** The whole next element, tag and length included, whatever its tag. */
    byte[] nextElement(String what) throws Malformed {
      int start = at;
      if (atEnd()) {
        throw new Malformed(what + " is missing");
      }
      next(data[at] & 0xFF, what);
      return Arrays.copyOfRange(data, start, at);
    }

    /**
     * The next INTEGER, which must not be negative and must be minimal: no leading zero byte but
     * the one that keeps a high bit from making it negative.
     */
    BigInteger nextNonNegativeInteger(String what) throws Malformed {
      byte[] value = nextBytes(INTEGER, what);
      if (value.length == 0) {
        throw new Malformed(what + " is an INTEGER without contents");
      }
      if (value[0] < 0) {
        throw new Malformed(what + " is negative");
      }
      if (value.length > 1 && value[0] == 0 && value[1] >= 0) {
        throw new Malformed(what + " is not in its shortest form (a needless leading zero)");
      }
      return new BigInteger(1, value);
    }

    /** Fails unless every byte has been read. */
    void expectEnd(String what) throws Malformed {
      if (!atEnd()) {
        throw new Malformed((end - at) + " bytes follow " + what);
      }
    }

    /** The next element, which must carry {@code tag}: its contents, read on their own. */
    Reader next(int tag, String what) throws Malformed {
      if (atEnd()) {
        throw new Malformed(what + " is missing");
      }
      int found = data[at] & 0xFF;
      if (found != tag) {
        throw new Malformed(String.format("%s has the tag 0x%02x, not 0x%02x", what, found, tag));
      }
      int p = at + 1;
      if (p == end) {
        throw new Malformed(what + " has no length");
      }
      int first = data[p++] & 0xFF;
      long length = first;
      if (first == 0x80) {
        throw new Malformed(what + " has an indefinite length, which DER does not allow");
      } else if (first > 0x80) {
        int count = first & 0x7F;
        if (count > 3 || p + count > end) {
          throw new Malformed(what + " has a length of " + count + " bytes");
        }
        if ((data[p] & 0xFF) == 0) {
          throw new Malformed(what + "'s length is not in its shortest form");
        }
        length = 0;
        for (int i = 0; i < count; i++) {
          length = (length << 8) | (data[p++] & 0xFF);
        }
        if (length < 0x80) {
          throw new Malformed(what + "'s length is not in its shortest form");
        }
      }
      if (length > end - p) {
        throw new Malformed(what + " claims " + length + " bytes, " + (end - p) + " remain");
      }
      at = p + (int) length;
      return new Reader(data, p, at);
    }
  }

  /** A DER element: the tag, the shortest length, the contents. */
  static byte[] element(int tag, byte[] contents) {
    ByteArrayOutputStream out = new ByteArrayOutputStream(contents.length + 4);
    out.write(tag);
    int length = contents.length;
    if (length < 0x80) {
      out.write(length);
    } else {
      int count = length > 0xFFFF ? 3 : length > 0xFF ? 2 : 1;
      out.write(0x80 | count);
      for (int i = count - 1; i >= 0; i--) {
        out.write(length >>> (8 * i));
      }
    }
    out.write(contents, 0, length);
    return out.toByteArray();
  }

  /** A non-negative INTEGER in its shortest form. */
  static byte[] integer(BigInteger value) {
    return element(INTEGER, value.toByteArray());
  }

  /** The dotted form of an OBJECT IDENTIFIER's contents, or null when they are malformed. */
  static String oidText(byte[] contents) {
    if (contents.length == 0 || (contents[contents.length - 1] & 0x80) != 0) {
      return null;
    }
    StringBuilder text = new StringBuilder();
    BigInteger arc = BigInteger.ZERO;
    boolean startOfArc = true;
    for (byte b : contents) {
      if (startOfArc && (b & 0xFF) == 0x80) {
        return null;  // a leading 0x80 pads an arc: not the shortest form
      }
      arc = arc.shiftLeft(7).or(BigInteger.valueOf(b & 0x7F));
      startOfArc = (b & 0x80) == 0;
      if (!startOfArc) {
        continue;
      }
      if (text.length() == 0) {
        int first = arc.compareTo(BigInteger.valueOf(80)) >= 0 ? 2 : arc.intValue() / 40;
        text.append(first).append('.').append(arc.subtract(BigInteger.valueOf(40L * first)));
      } else {
        text.append('.').append(arc);
      }
      arc = BigInteger.ZERO;
    }
    return text.toString();
  }
}
