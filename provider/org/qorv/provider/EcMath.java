package org.qorv.provider;

import java.math.BigInteger;
import java.security.spec.ECFieldFp;
import java.security.spec.ECParameterSpec;
import java.security.spec.ECPoint;

/**
 * ECDSA verification (X9.62, SEC 1 4.1.4) on a curve over a prime field, for the curves no
 * installed provider computes on. It handles public values only (the key, the digest, the
 * signature), so it needs no care for timing. Points are in Jacobian coordinates {X, Y, Z},
 * standing for (X/Z², Y/Z³); Z = 0 is the point at infinity.
 */
final class EcMath {
  private static final BigInteger TWO = BigInteger.valueOf(2);
  private static final BigInteger THREE = BigInteger.valueOf(3);
  private static final BigInteger[] INFINITY = {BigInteger.ONE, BigInteger.ONE, BigInteger.ZERO};

  private final ECParameterSpec spec;
  private final BigInteger p;
  private final BigInteger a;

  EcMath(ECParameterSpec spec) {
    this.spec = spec;
    this.p = ((ECFieldFp) spec.getCurve().getField()).getP();
    this.a = spec.getCurve().getA();
  }

  /** Whether (r, s) signs {@code digest} for the public point {@code q}. */
  boolean verifies(ECPoint q, byte[] digest, BigInteger r, BigInteger s) {
    BigInteger n = spec.getOrder();
    if (r.signum() <= 0 || r.compareTo(n) >= 0 || s.signum() <= 0 || s.compareTo(n) >= 0
        || !onCurve(q)) {
      return false;
    }
    BigInteger w = s.modInverse(n);
    BigInteger u1 = digestValue(digest, n).multiply(w).mod(n);
    BigInteger u2 = r.multiply(w).mod(n);
    BigInteger[] sum = twoMultiples(u1, jacobian(spec.getGenerator()), u2, jacobian(q));
    if (sum[2].signum() == 0) {
      return false;
    }
    BigInteger zInverse = sum[2].modInverse(p);
    BigInteger x = sum[0].multiply(zInverse.multiply(zInverse)).mod(p);
    return x.mod(n).equals(r);
  }

  /** Whether q is a finite point of the curve: y² = x³ + ax + b, both below p. */
  boolean onCurve(ECPoint q) {
    if (q == null || q.equals(ECPoint.POINT_INFINITY)) {
      return false;
    }
    BigInteger x = q.getAffineX();
    BigInteger y = q.getAffineY();
    if (x.signum() < 0 || x.compareTo(p) >= 0 || y.signum() < 0 || y.compareTo(p) >= 0) {
      return false;
    }
    BigInteger right = x.pow(3).add(a.multiply(x)).add(spec.getCurve().getB()).mod(p);
    return y.multiply(y).mod(p).equals(right);
  }

  // The digest as an integer: its leftmost bits, as many as the order has.
  private static BigInteger digestValue(byte[] digest, BigInteger n) {
    BigInteger e = new BigInteger(1, digest);
    int excess = 8 * digest.length - n.bitLength();
    return excess > 0 ? e.shiftRight(excess) : e;
  }

  private static BigInteger[] jacobian(ECPoint point) {
    return new BigInteger[] {point.getAffineX(), point.getAffineY(), BigInteger.ONE};
  }

  // k1·P1 + k2·P2 with one doubling a bit (Shamir's trick).
  private BigInteger[] twoMultiples(BigInteger k1, BigInteger[] p1, BigInteger k2,
      BigInteger[] p2) {
    BigInteger[] both = add(p1, p2);
    BigInteger[] result = INFINITY;
    for (int i = Math.max(k1.bitLength(), k2.bitLength()) - 1; i >= 0; i--) {
      result = twice(result);
      boolean b1 = k1.testBit(i);
      boolean b2 = k2.testBit(i);
      if (b1 || b2) {
        result = add(result, b1 && b2 ? both : b1 ? p1 : p2);
      }
    }
    return result;
  }

  private BigInteger[] twice(BigInteger[] q) {
    if (q[2].signum() == 0 || q[1].signum() == 0) {
      return INFINITY;
    }
    BigInteger yy = q[1].multiply(q[1]).mod(p);
    BigInteger zz = q[2].multiply(q[2]).mod(p);
    BigInteger s = q[0].multiply(yy).shiftLeft(2).mod(p);
    BigInteger m = q[0].multiply(q[0]).multiply(THREE).add(a.multiply(zz).multiply(zz)).mod(p);
    BigInteger x = m.multiply(m).subtract(s.multiply(TWO)).mod(p);
    BigInteger y = m.multiply(s.subtract(x)).subtract(yy.multiply(yy).shiftLeft(3)).mod(p);
    BigInteger z = q[1].multiply(q[2]).shiftLeft(1).mod(p);
    return new BigInteger[] {x, y, z};
  }

  private BigInteger[] add(BigInteger[] q1, BigInteger[] q2) {
    if (q1[2].signum() == 0) {
      return q2;
    }
    if (q2[2].signum() == 0) {
      return q1;
    }
    BigInteger z1z1 = q1[2].multiply(q1[2]).mod(p);
    BigInteger z2z2 = q2[2].multiply(q2[2]).mod(p);
    BigInteger u1 = q1[0].multiply(z2z2).mod(p);
    BigInteger u2 = q2[0].multiply(z1z1).mod(p);
    BigInteger s1 = q1[1].multiply(q2[2]).multiply(z2z2).mod(p);
    BigInteger s2 = q2[1].multiply(q1[2]).multiply(z1z1).mod(p);
    if (u1.equals(u2)) {
      return s1.equals(s2) ? twice(q1) : INFINITY;
    }
    BigInteger h = u2.subtract(u1).mod(p);
    BigInteger r = s2.subtract(s1).mod(p);
    BigInteger hh = h.multiply(h).mod(p);
    BigInteger hhh = h.multiply(hh).mod(p);
    BigInteger v = u1.multiply(hh).mod(p);
    BigInteger x = r.multiply(r).subtract(hhh).subtract(v.shiftLeft(1)).mod(p);
    BigInteger y = r.multiply(v.subtract(x)).subtract(s1.multiply(hhh)).mod(p);
    BigInteger z = q1[2].multiply(q2[2]).multiply(h).mod(p);
    return new BigInteger[] {x, y, z};
  }
}
