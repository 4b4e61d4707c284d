package org.qorv.provider;

import java.math.BigInteger;
import java.security.spec.ECFieldFp;
import java.security.spec.ECParameterSpec;
import java.security.spec.ECPoint;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.Map;

/**
 * ECDSA verification on P-256, of public values only (the key, the digest, the signature), fast
 * enough to check every card signature: the JDK's own check (SunEC's) costs a software token's
 * signature many times over. u1·G + u2·Q is summed from tables of the multiples d·32^i of G
 * (made once) and of the key's point (made once per key and kept for the last few keys), a
 * signed digit of 5 bits at a time: some 100 mixed additions in Jacobian coordinates over
 * Montgomery arithmetic in 32-bit limbs, and the sum's x-coordinate compared with r·Z², so that
 * the field needs no inversion. Where an addition would be a doubling or give the point at
 * infinity (never for an honest signature), it gives no verdict, and the caller checks by other
 * means.
 */
final class P256Check {
  private static final ECParameterSpec SPEC = EcCurve.P256.spec();
  private static final BigInteger P = ((ECFieldFp) SPEC.getCurve().getField()).getP();
  private static final BigInteger N = SPEC.getOrder();
  private static final int LIMBS = 8;
  private static final long MASK = 0xffffffffL;
  private static final long[] P_LIMBS = limbs(P);
  private static final long[] ZERO = new long[LIMBS];
  private static final long[] ONE_MONTGOMERY = limbs(BigInteger.ONE.shiftLeft(32 * LIMBS).mod(P));
  private static final long[] R_CUBED = limbs(BigInteger.ONE.shiftLeft(3 * 32 * LIMBS).mod(P));
  // Signed digits of 5 bits, -15 to 16: 52 of them cover a scalar below 2²⁵⁶ and its carry.
  private static final int WINDOW_BITS = 5;
  private static final int WINDOWS = 52;
  private static final int HIGHEST_DIGIT = 1 << (WINDOW_BITS - 1);

  // table[i][d] = d·32^i·point for d from 1 to 16, affine, its coordinates in Montgomery form
  // packed in 16 ints (x's limbs, then y's): one cache line a point.
  private static final int[][][] G_TABLE =
      table(SPEC.getGenerator().getAffineX(), SPEC.getGenerator().getAffineY());
  private static final int KEPT_TABLES = 4;
  // The tables of the last keys checked; a card holds few keys, each table some 55 KiB.
  private static final Map<ECPoint, int[][][]> KEY_TABLES =
      new LinkedHashMap<ECPoint, int[][][]>(KEPT_TABLES * 2, 0.75f, true) {
        private static final long serialVersionUID = 1L;

        @Override
        protected boolean removeEldestEntry(Map.Entry<ECPoint, int[][][]> eldest) {
          return size() > KEPT_TABLES;
        }
      };

  private P256Check() {}

  /**
   * Whether (r, s) signs {@code digest} (its leftmost 256 bits) for the public point {@code q};
   * null where the sum met a special case and gives no verdict. A point off the curve verifies
   * nothing.
   */
  static Boolean verifies(ECPoint q, byte[] digest, BigInteger r, BigInteger s) {
    if (r.signum() <= 0 || r.compareTo(N) >= 0 || s.signum() <= 0 || s.compareTo(N) >= 0) {
      return false;
    }
    int[][][] keyTable = tableOf(q);
    if (keyTable == null) {
      return false;
    }
    BigInteger e = new BigInteger(1, digest);
    int excess = 8 * digest.length - N.bitLength();
    if (excess > 0) {
      e = e.shiftRight(excess);
    }
    BigInteger w = s.modInverse(N);
    BigInteger u1 = e.mod(N).multiply(w).mod(N);
    BigInteger u2 = r.multiply(w).mod(N);
    Jacobian sum = new Jacobian();
    if (!sum.addMultiple(G_TABLE, u1) || !sum.addMultiple(keyTable, u2)) {
      return null;
    }
    if (sum.infinite) {
      return false;
    }
    long[] zz = new long[LIMBS];
    multiply(sum.z, sum.z, zz);
    if (xMatches(sum.x, zz, r)) {
      return true;
    }
    BigInteger other = r.add(N);
    return other.compareTo(P) < 0 && xMatches(sum.x, zz, other);
  }

  // The table of a point on the curve, kept for the next check; null for a point off it.
  private static int[][][] tableOf(ECPoint q) {
    synchronized (KEY_TABLES) {
      int[][][] kept = KEY_TABLES.get(q);
      if (kept != null) {
        return kept;
      }
    }
    if (!new EcMath(SPEC).onCurve(q)) {
      return null;
    }
    int[][][] made = table(q.getAffineX(), q.getAffineY());
    synchronized (KEY_TABLES) {
      KEY_TABLES.put(q, made);
    }
    return made;
  }

  // Whether X = v·Z², that is whether the affine x-coordinate X/Z² is v.
  private static boolean xMatches(long[] x, long[] zz, BigInteger v) {
    long[] product = new long[LIMBS];
    multiply(toMontgomery(v), zz, product);
    return Arrays.equals(product, x);
  }

  /** A point in Jacobian coordinates, Montgomery form, summed one table entry at a time. */
  private static final class Jacobian {
    final long[] x = new long[LIMBS];
    final long[] y = new long[LIMBS];
    final long[] z = new long[LIMBS];
    boolean infinite = true;
    private final long[] z1z1 = new long[LIMBS];
    private final long[] u2 = new long[LIMBS];
    private final long[] s2 = new long[LIMBS];
    private final long[] h = new long[LIMBS];
    private final long[] hh = new long[LIMBS];
    private final long[] i4 = new long[LIMBS];
    private final long[] j = new long[LIMBS];
    private final long[] rr = new long[LIMBS];
    private final long[] v = new long[LIMBS];
    private final long[] t = new long[LIMBS];

    private final long[] negated = new long[LIMBS];
    private final long[] px = new long[LIMBS];
    private final long[] py = new long[LIMBS];

    long[][] copy() {
      return new long[][] {x.clone(), y.clone(), z.clone()};
    }

    // this = 2·this (dbl-2001-b, for a = −3); never at infinity on this curve of odd order.
    void twice() {
      long[] delta = z1z1;
      long[] gamma = hh;
      long[] beta = s2;
      long[] alpha = rr;
      multiply(z, z, delta);
      multiply(y, y, gamma);
      multiply(x, gamma, beta);
      subtract(x, delta, t);
      addMod(x, delta, u2);
      multiply(t, u2, alpha);
      addMod(alpha, alpha, t);
      addMod(t, alpha, alpha);
      // Z3 = (Y + Z)² − gamma − delta
      addMod(y, z, z);
      multiply(z, z, z);
      subtract(z, gamma, z);
      subtract(z, delta, z);
      // X3 = alpha² − 8·beta
      addMod(beta, beta, beta);
      addMod(beta, beta, beta);
      multiply(alpha, alpha, x);
      subtract(x, beta, x);
      subtract(x, beta, x);
      // Y3 = alpha·(4·beta − X3) − 8·gamma²
      subtract(beta, x, beta);
      multiply(alpha, beta, beta);
      multiply(gamma, gamma, gamma);
      addMod(gamma, gamma, gamma);
      addMod(gamma, gamma, gamma);
      addMod(gamma, gamma, gamma);
      subtract(beta, gamma, y);
    }

    // Adds k·point from the point's table, a signed digit a window; false where a special case
    // arose.
    boolean addMultiple(int[][][] table, BigInteger k) {
      int carry = 0;
      for (int window = 0; window < WINDOWS; window++) {
        int value = carry;
        for (int bit = 0; bit < WINDOW_BITS; bit++) {
          value += k.testBit(WINDOW_BITS * window + bit) ? 1 << bit : 0;
        }
        // value is 0 to 32: above 16 it is taken as value - 32, and 32 is carried on
        carry = value > HIGHEST_DIGIT ? 1 : 0;
        int digit = value - (carry << WINDOW_BITS);
        if (digit != 0 && !addAffine(table[window][Math.abs(digit)], digit < 0)) {
          return false;
        }
      }
      return true;
    }

    // this += (x2, ±y2), a packed affine point (madd-2007-bl); false where it would be a
    // doubling or infinity.
    private boolean addAffine(int[] packed, boolean negative) {
      long[] x2 = px;
      long[] y2 = py;
      for (int k = 0; k < LIMBS; k++) {
        x2[k] = packed[k] & MASK;
        y2[k] = packed[LIMBS + k] & MASK;
      }
      if (negative) {
        subtract(ZERO, y2, negated);
        y2 = negated;
      }
      if (infinite) {
        System.arraycopy(x2, 0, x, 0, LIMBS);
        System.arraycopy(y2, 0, y, 0, LIMBS);
        System.arraycopy(ONE_MONTGOMERY, 0, z, 0, LIMBS);
        infinite = false;
        return true;
      }
      multiply(z, z, z1z1);
      multiply(x2, z1z1, u2);
      multiply(y2, z, t);
      multiply(t, z1z1, s2);
      subtract(u2, x, h);
      if (isZero(h)) {
        return false;
      }
      multiply(h, h, hh);
      addMod(hh, hh, i4);
      addMod(i4, i4, i4);
      multiply(h, i4, j);
      subtract(s2, y, rr);
      addMod(rr, rr, rr);
      multiply(x, i4, v);
      // X3 = r² − J − 2V
      multiply(rr, rr, t);
      subtract(t, j, t);
      subtract(t, v, t);
      subtract(t, v, t);
      // Y3 = r·(V − X3) − 2·Y1·J
      subtract(v, t, v);
      multiply(rr, v, v);
      multiply(y, j, j);
      addMod(j, j, j);
      subtract(v, j, y);
      // Z3 = (Z1 + H)² − Z1Z1 − HH
      addMod(z, h, z);
      multiply(z, z, z);
      subtract(z, z1z1, z);
      subtract(z, hh, z);
      System.arraycopy(t, 0, x, 0, LIMBS);
      return true;
    }
  }

  // The table of a point on the curve: each window's multiples summed in Jacobian coordinates,
  // with the next window's base (32 times this one's), then made affine together with one
  // inversion (Montgomery's trick). No sum is special: the multiples d·B for d from 1 to 16 are
  // distinct and finite, and so none is another's negative, since the order is a prime above 32.
  private static int[][][] table(BigInteger x, BigInteger y) {
    int[][][] table = new int[WINDOWS][][];
    int[] base = packed(toMontgomery(x), toMontgomery(y));
    Jacobian sum = new Jacobian();
    // [0]: the next window's base; [d]: d times this window's
    long[][][] multiples = new long[HIGHEST_DIGIT + 1][][];
    for (int window = 0; window < WINDOWS; window++) {
      sum.infinite = true;
      sum.addAffine(base, false);
      multiples[1] = sum.copy();
      sum.twice();
      multiples[2] = sum.copy();
      for (int digit = 3; digit <= HIGHEST_DIGIT; digit++) {
        sum.addAffine(base, false);
        multiples[digit] = sum.copy();
      }
      sum.twice();
      multiples[0] = sum.copy();
      table[window] = affine(multiples);
      base = table[window][0];
      table[window][0] = null;
    }
    return table;
  }

  private static int[] packed(long[] x, long[] y) {
    int[] point = new int[2 * LIMBS];
    for (int k = 0; k < LIMBS; k++) {
      point[k] = (int) x[k];
      point[LIMBS + k] = (int) y[k];
    }
    return point;
  }

  // The affine points, packed, of Jacobian ones {X, Y, Z}: (X/Z², Y/Z³), with one inversion
  // for all.
  private static int[][] affine(long[][][] points) {
    int count = points.length;
    long[][] products = new long[count][LIMBS];
    System.arraycopy(points[0][2], 0, products[0], 0, LIMBS);
    for (int i = 1; i < count; i++) {
      multiply(products[i - 1], points[i][2], products[i]);
    }
    long[] inverse = inverse(products[count - 1]);
    int[][] affine = new int[count][];
    long[] zInverse = new long[LIMBS];
    long[] zz = new long[LIMBS];
    for (int i = count - 1; i >= 0; i--) {
      if (i > 0) {
        multiply(inverse, products[i - 1], zInverse);
        multiply(inverse, points[i][2], inverse);
      } else {
        System.arraycopy(inverse, 0, zInverse, 0, LIMBS);
      }
      long[] ax = new long[LIMBS];
      long[] ay = new long[LIMBS];
      multiply(zInverse, zInverse, zz);
      multiply(points[i][0], zz, ax);
      multiply(zz, zInverse, zz);
      multiply(points[i][1], zz, ay);
      affine[i] = packed(ax, ay);
    }
    return affine;
  }

  // 1/v in Montgomery form, from v in Montgomery form (vR): BigInteger's inverse, v⁻¹R⁻¹, times
  // R³ in Montgomery arithmetic.
  private static long[] inverse(long[] montgomery) {
    BigInteger value = BigInteger.ZERO;
    for (int k = LIMBS - 1; k >= 0; k--) {
      value = value.shiftLeft(32).or(BigInteger.valueOf(montgomery[k]));
    }
    long[] out = new long[LIMBS];
    multiply(limbs(value.modInverse(P)), R_CUBED, out);
    return out;
  }

  private static long[] toMontgomery(BigInteger v) {
    return limbs(v.shiftLeft(32 * LIMBS).mod(P));
  }

  private static long[] limbs(BigInteger v) {
    long[] limbs = new long[LIMBS];
    for (int i = 0; i < LIMBS; i++) {
      limbs[i] = v.shiftRight(32 * i).longValue() & MASK;
    }
    return limbs;
  }

  private static boolean isZero(long[] a) {
    long any = 0;
    for (long limb : a) {
      any |= limb;
    }
    return any == 0;
  }

  // out = a·b·2⁻²⁵⁶ mod p (CIOS); a and b below p, and so is out. out may be a or b.
  private static void multiply(long[] a, long[] b, long[] out) {
    long t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, t6 = 0, t7 = 0, t8 = 0;
    long a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5], a6 = a[6], a7 = a[7];
    for (int i = 0; i < LIMBS; i++) {
      long bi = b[i];
      long x = t0 + a0 * bi;
      t0 = x & MASK;
      x = t1 + a1 * bi + (x >>> 32);
      t1 = x & MASK;
      x = t2 + a2 * bi + (x >>> 32);
      t2 = x & MASK;
      x = t3 + a3 * bi + (x >>> 32);
      t3 = x & MASK;
      x = t4 + a4 * bi + (x >>> 32);
      t4 = x & MASK;
      x = t5 + a5 * bi + (x >>> 32);
      t5 = x & MASK;
      x = t6 + a6 * bi + (x >>> 32);
      t6 = x & MASK;
      x = t7 + a7 * bi + (x >>> 32);
      t7 = x & MASK;
      x = t8 + (x >>> 32);
      t8 = x & MASK;
      long t9 = x >>> 32;
      // m·p added, one limb shifted out: p's limbs are 2³²−1, 2³²−1, 2³²−1, 0, 0, 0, 1, 2³²−1,
      // and −p⁻¹ mod 2³² is 1, so m is t0.
      long m = t0;
      x = t0 + m * MASK;
      x = t1 + m * MASK + (x >>> 32);
      t0 = x & MASK;
      x = t2 + m * MASK + (x >>> 32);
      t1 = x & MASK;
      x = t3 + (x >>> 32);
      t2 = x & MASK;
      x = t4 + (x >>> 32);
      t3 = x & MASK;
      x = t5 + (x >>> 32);
      t4 = x & MASK;
      x = t6 + m + (x >>> 32);
      t5 = x & MASK;
      x = t7 + m * MASK + (x >>> 32);
      t6 = x & MASK;
      x = t8 + (x >>> 32);
      t7 = x & MASK;
      t8 = t9 + (x >>> 32);
    }
    out[0] = t0;
    out[1] = t1;
    out[2] = t2;
    out[3] = t3;
    out[4] = t4;
    out[5] = t5;
    out[6] = t6;
    out[7] = t7;
    reduceOnce(out, t8);
  }

  // out = out + top·2²⁵⁶ mod p, for a value below 2p.
  private static void reduceOnce(long[] out, long top) {
    if (top == 0 && !atLeastP(out)) {
      return;
    }
    long borrow = 0;
    for (int k = 0; k < LIMBS; k++) {
      long x = out[k] - P_LIMBS[k] - borrow;
      out[k] = x & MASK;
      borrow = x >>> 63;
    }
  }

  private static boolean atLeastP(long[] a) {
    for (int k = LIMBS - 1; k >= 0; k--) {
      if (a[k] != P_LIMBS[k]) {
        return a[k] > P_LIMBS[k];
      }
    }
    return true;
  }

  // out = a + b mod p. out may be a or b.
  private static void addMod(long[] a, long[] b, long[] out) {
    long carry = 0;
    for (int k = 0; k < LIMBS; k++) {
      long x = a[k] + b[k] + carry;
      out[k] = x & MASK;
      carry = x >>> 32;
    }
    reduceOnce(out, carry);
  }

  // out = a − b mod p. out may be a or b.
  private static void subtract(long[] a, long[] b, long[] out) {
    long borrow = 0;
    for (int k = 0; k < LIMBS; k++) {
      long x = a[k] - b[k] - borrow;
      out[k] = x & MASK;
      borrow = x >>> 63;
    }
    if (borrow != 0) {
      long carry = 0;
      for (int k = 0; k < LIMBS; k++) {
        long x = out[k] + P_LIMBS[k] + carry;
        out[k] = x & MASK;
        carry = x >>> 32;
      }
    }
  }
}
