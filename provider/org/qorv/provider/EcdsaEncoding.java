package org.qorv.provider;

import java.math.BigInteger;
import java.security.SignatureException;
import java.util.Arrays;

/**
 * An ECDSA signature's two forms: r‖s, each as long as the curve's order (what a card's
 * CKM_ECDSA gives, and the JCA's "inP1363Format"), and the DER SEQUENCE of two INTEGERs that
 * "SHA256withECDSA" and X.509 carry. Both directions are strict, since a signature with two
 * encodings can be changed without its key: r and s must lie in [1, n-1], the DER must be the
 * one shortest encoding, and nothing may follow it.
 */
final class EcdsaEncoding {
  private EcdsaEncoding() {}

  /** The DER form of the r‖s signature {@code rs} on a curve of {@code order}. */
  static byte[] toDer(byte[] rs, BigInteger order) throws SignatureException {
    int half = orderBytes(order);
    if (rs.length != 2 * half) {
      throw new SignatureException("an r||s ECDSA signature on this curve has " + 2 * half
          + " bytes, not " + rs.length);
    }
    BigInteger r = new BigInteger(1, Arrays.copyOfRange(rs, 0, half));
    BigInteger s = new BigInteger(1, Arrays.copyOfRange(rs, half, rs.length));
    checkRange(r, "r", order);
    checkRange(s, "s", order);
    return Der.element(Der.SEQUENCE, Bytes.concat(Der.integer(r), Der.integer(s)));
  }

  /** The r‖s form of the DER signature {@code der} on a curve of {@code order}. */
  static byte[] toP1363(byte[] der, BigInteger order) throws SignatureException {
    BigInteger r;
    BigInteger s;
    try {
      Der.Reader outer = new Der.Reader(der);
      Der.Reader pair = outer.next(Der.SEQUENCE, "the ECDSA signature");
      outer.expectEnd("the ECDSA signature");
      r = pair.nextNonNegativeInteger("r");
      s = pair.nextNonNegativeInteger("s");
      pair.expectEnd("s in the ECDSA signature");
    } catch (Der.Malformed e) {
      throw new SignatureException("not a DER ECDSA signature: " + e.getMessage(), e);
    }
    checkRange(r, "r", order);
    checkRange(s, "s", order);
    int half = orderBytes(order);
    return Bytes.concat(fixed(r, half), fixed(s, half));
  }

  /** The bytes of each half of an r‖s signature: the order's length. */
  static int orderBytes(BigInteger order) {
    return (order.bitLength() + 7) / 8;
  }

  private static void checkRange(BigInteger value, String name, BigInteger order)
      throws SignatureException {
    if (value.signum() <= 0 || value.compareTo(order) >= 0) {
      throw new SignatureException("the ECDSA signature's " + name + " is not in [1, n-1]");
    }
  }

  /** {@code value} (non-negative, below 256^length) as exactly {@code length} big-endian bytes. */
  static byte[] fixed(BigInteger value, int length) {
    byte[] bytes = value.toByteArray();
    if (bytes.length > length) {  // the sign byte of a value whose top bit is set
      bytes = Arrays.copyOfRange(bytes, bytes.length - length, bytes.length);
    }
    return Bytes.leftPad(bytes, length);
  }
}
