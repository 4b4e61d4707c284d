package org.qorv.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.math.BigInteger;
import java.security.KeyFactory;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.security.Signature;
import java.security.interfaces.ECPublicKey;
import java.security.spec.ECGenParameterSpec;
import java.security.spec.ECPoint;
import java.security.spec.ECPublicKeySpec;
import java.util.Arrays;
import java.util.function.UnaryOperator;
import org.junit.jupiter.api.Test;

/**
 * The P-256 check against SunEC's verdict on the same signatures, right and wrong, over keys of
 * its own; and the sums it leaves to the other checks (a doubling, the point at infinity), which
 * EcdsaCheck then decides as the software check does.
 */
class P256CheckTest {
  private static final BigInteger N = EcCurve.P256.order();
  private static final SecureRandom RANDOM = new SecureRandom();

  /** One way to spoil (or keep) a right signature or its digest. */
  private enum Change {
    NONE(rs -> rs, d -> d),
    R_BIT(rs -> flipped(rs, RANDOM.nextInt(256)), d -> d),
    S_BIT(rs -> flipped(rs, 256 + RANDOM.nextInt(256)), d -> d),
    // among the bits that count: the leftmost 256
    DIGEST_BIT(rs -> rs, d -> flipped(d, RANDOM.nextInt(8 * Math.min(d.length, 32)))),
    R_ZERO(rs -> replaced(rs, 0, BigInteger.ZERO), d -> d),
    S_ZERO(rs -> replaced(rs, 32, BigInteger.ZERO), d -> d),
    R_ORDER(rs -> replaced(rs, 0, N), d -> d),
    S_ORDER(rs -> replaced(rs, 32, N), d -> d);

    final UnaryOperator<byte[]> signature;
    final UnaryOperator<byte[]> digest;

    Change(UnaryOperator<byte[]> signature, UnaryOperator<byte[]> digest) {
      this.signature = signature;
      this.digest = digest;
    }
  }

  private static byte[] flipped(byte[] bytes, int bit) {
    byte[] out = bytes.clone();
    out[bit / 8] ^= (byte) (1 << (bit % 8));
    return out;
  }

  private static byte[] replaced(byte[] rs, int offset, BigInteger value) {
    byte[] out = rs.clone();
    System.arraycopy(fixed(value), 0, out, offset, 32);
    return out;
  }

  // The 32 bytes of a value below 2²⁵⁶ (its sign byte dropped).
  private static byte[] fixed(BigInteger value) {
    byte[] bytes = value.toByteArray();
    return Bytes.leftPad(Arrays.copyOfRange(bytes, Math.max(0, bytes.length - 32), bytes.length),
        32);
  }

  private static Boolean check(ECPoint q, byte[] digest, byte[] rs) {
    return P256Check.verifies(q, digest, new BigInteger(1, Arrays.copyOfRange(rs, 0, 32)),
        new BigInteger(1, Arrays.copyOfRange(rs, 32, 64)));
  }

  /**
   * Each key, each digest length (SHA-1's, SHA-256's, and longer ones cut to 256 bits; the zero
   * digest too) and each change: the check's verdict is SunEC's, and it gives one.
   */
  @Test
  void itsVerdictIsSunEcsOnSignaturesRightAndWrong() throws Exception {
    KeyPairGenerator generator = KeyPairGenerator.getInstance("EC", "SunEC");
    generator.initialize(new ECGenParameterSpec("secp256r1"));
    for (int k = 0; k < 4; k++) {
      KeyPair pair = generator.generateKeyPair();
      ECPoint q = ((ECPublicKey) pair.getPublic()).getW();
      for (int length : new int[] {0, 20, 32, 48, 64}) {
        byte[] digest = new byte[length == 0 ? 32 : length];
        if (length != 0) {
          RANDOM.nextBytes(digest);
        }
        Signature signer = Signature.getInstance("NONEwithECDSAinP1363Format", "SunEC");
        signer.initSign(pair.getPrivate());
        signer.update(digest);
        byte[] rs = signer.sign();
        for (Change change : Change.values()) {
          byte[] signature = change.signature.apply(rs);
          byte[] signed = change.digest.apply(digest);
          Signature verifier = Signature.getInstance("NONEwithECDSAinP1363Format", "SunEC");
          verifier.initVerify(pair.getPublic());
          verifier.update(signed);
          boolean expected = verifier.verify(signature);
          String what = "key " + k + ", digest of " + digest.length + " bytes, " + change;
          assertEquals(change == Change.NONE, expected, what + ": SunEC");
          assertEquals(expected, check(q, signed, signature), what);
        }
      }
    }
  }

  /** Another key's signature, and any signature for a point off the curve, verify nothing. */
  @Test
  void otherKeysAndPointsOffTheCurveVerifyNothing() throws Exception {
    KeyPairGenerator generator = KeyPairGenerator.getInstance("EC", "SunEC");
    generator.initialize(new ECGenParameterSpec("secp256r1"));
    KeyPair signer = generator.generateKeyPair();
    ECPoint other = ((ECPublicKey) generator.generateKeyPair().getPublic()).getW();
    ECPoint own = ((ECPublicKey) signer.getPublic()).getW();
    byte[] digest = new byte[32];
    RANDOM.nextBytes(digest);
    Signature sign = Signature.getInstance("NONEwithECDSAinP1363Format", "SunEC");
    sign.initSign(signer.getPrivate());
    sign.update(digest);
    byte[] rs = sign.sign();
    assertEquals(Boolean.TRUE, check(own, digest, rs));
    assertEquals(Boolean.FALSE, check(other, digest, rs));
    ECPoint off = new ECPoint(own.getAffineX(), own.getAffineY().add(BigInteger.ONE));
    assertEquals(Boolean.FALSE, check(off, digest, rs));
  }

  /**
   * With the generator as the key, r = s and the digest s, the sum is G + G, a doubling; with
   * r = n − s it is G + (n − 1)·G, the point at infinity. The check gives no verdict for the
   * first and never a true one for either, and EcdsaCheck decides both as the software check.
   */
  @Test
  void sumsItCannotAddAreLeftToTheOtherChecks() throws Exception {
    ECPoint g = EcCurve.P256.spec().getGenerator();
    PublicKey generatorKey = KeyFactory.getInstance("EC").generatePublic(
        new ECPublicKeySpec(g, EcCurve.P256.spec()));
    BigInteger s = new BigInteger(255, RANDOM).add(BigInteger.ONE);
    byte[] digest = fixed(s);
    for (BigInteger r : new BigInteger[] {s, N.subtract(s)}) {
      byte[] rs = new byte[64];
      System.arraycopy(fixed(r), 0, rs, 0, 32);
      System.arraycopy(fixed(s), 0, rs, 32, 32);
      Boolean verdict = check(g, digest, rs);
      assertNotEquals(Boolean.TRUE, verdict, "r " + r);
      boolean inSoftware = new EcMath(EcCurve.P256.spec()).verifies(g, digest, r, s);
      assertEquals(inSoftware, EcdsaCheck.verifies(generatorKey, digest, rs), "r " + r);
      if (r.equals(s)) {
        assertNull(verdict, "G + G is a doubling");
      } else {
        assertFalse(inSoftware, "the sum is the point at infinity");
      }
    }
  }
}
