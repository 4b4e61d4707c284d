package org.qorv.provider;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.math.BigInteger;
import java.security.InvalidKeyException;
import java.security.KeyFactory;
import java.security.PublicKey;
import java.security.interfaces.ECPublicKey;
import java.security.spec.ECParameterSpec;
import java.security.spec.ECPoint;
import java.security.spec.ECPublicKeySpec;
import java.util.Arrays;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * OpenSSL's ECDSA signatures of digests checked against their certificates' keys on every
 * curve: through the platform where it computes on the curve (SunEC: the NIST curves) and in
 * software where it does not (SunEC names the brainpool curves and refuses to verify on them),
 * the software check agreeing with the platform on each case where both can.
 */
class EcdsaCheckTest extends WithEcFixtures {
  /**
   * Each curve with digests shorter than, as long as and longer than its order (the longer
   * ones cut to the order's bits): the signature verifies; a bit flipped in r or s, another
   * digest, or another key of the same curve does not.
   */
  @Test
  void signaturesVerifyWithTheirCertificatesKeyAndNothingElse() throws Exception {
    for (Map.Entry<String, EcCurve> e : EcFixtures.OPENSSL_NAMES.entrySet()) {
      EcCurve curve = e.getValue();
      PublicKey key = fixtures.certificate(e.getKey()).getPublicKey();
      PublicKey otherKey = otherKeyOn(e.getKey());
      for (String digestName : new String[] {"SHA-1", "SHA-256", "SHA-384", "SHA-512"}) {
        byte[] digest = EcFixtures.digest(digestName, "to be signed");
        byte[] rs = EcdsaEncoding.toP1363(fixtures.sign(e.getKey(), digest), curve.order());
        String what = e.getKey() + " " + digestName;
        assertTrue(EcdsaCheck.verifies(key, digest, rs), what);
        assertTrue(inSoftware(key, digest, rs), what + " in software");
        for (int bit : new int[] {0, 7 * 8 + 3, rs.length * 8 - 1}) {
          byte[] flipped = rs.clone();
          flipped[bit / 8] ^= (byte) (1 << (bit % 8));
          assertFalse(EcdsaCheck.verifies(key, digest, flipped), what + " bit " + bit);
          assertFalse(inSoftware(key, digest, flipped), what + " bit " + bit + " in software");
        }
        byte[] otherDigest = EcFixtures.digest(digestName, "something else");
        assertFalse(EcdsaCheck.verifies(key, otherDigest, rs), what + ", another digest");
        assertFalse(inSoftware(key, otherDigest, rs), what + ", another digest in software");
        assertFalse(EcdsaCheck.verifies(otherKey, digest, rs), what + ", another key");
      }
    }
  }

  /** A malformed r‖s does not verify; a key on a curve not served is refused. */
  @Test
  void malformedSignaturesFailAndUnservedCurvesAreRefused() throws Exception {
    PublicKey key = fixtures.certificate("prime256v1").getPublicKey();
    byte[] digest = EcFixtures.digest("SHA-256", "to be signed");
    byte[] rs = EcdsaEncoding.toP1363(fixtures.sign("prime256v1", digest), EcCurve.P256.order());
    assertFalse(EcdsaCheck.verifies(key, digest, Arrays.copyOf(rs, 63)));
    assertFalse(EcdsaCheck.verifies(key, digest, Arrays.copyOf(rs, 96)));
    assertFalse(EcdsaCheck.verifies(key, digest, new byte[64]));
    assertThrows(InvalidKeyException.class, () -> EcdsaCheck.verifies(
        fixtures.certificate(EcFixtures.REFUSED).getPublicKey(), digest, rs));
    assertThrows(InvalidKeyException.class,
        () -> EcdsaCheck.verifies(fixtures.certificate("rsa").getPublicKey(), digest, rs));
  }

  /** A public point that is not on the curve, or is at infinity, verifies nothing. */
  @Test
  void pointsOffTheCurveVerifyNothing() throws Exception {
    for (Map.Entry<String, EcCurve> e : EcFixtures.OPENSSL_NAMES.entrySet()) {
      EcMath math = new EcMath(e.getValue().spec());
      ECPoint w = ((ECPublicKey) fixtures.certificate(e.getKey()).getPublicKey()).getW();
      assertTrue(math.onCurve(w), e.getKey());
      assertTrue(math.onCurve(e.getValue().spec().getGenerator()), e.getKey() + "'s generator");
      ECPoint off = new ECPoint(w.getAffineX(), w.getAffineY().add(BigInteger.ONE));
      assertFalse(math.onCurve(off), e.getKey());
      assertFalse(math.onCurve(ECPoint.POINT_INFINITY), e.getKey());
      assertFalse(math.verifies(off, new byte[32], BigInteger.ONE, BigInteger.ONE), e.getKey());
    }
  }

  private static boolean inSoftware(PublicKey key, byte[] digest, byte[] rs) throws Exception {
    EcCurve curve = EcCurve.of(key);
    int half = rs.length / 2;
    return new EcMath(curve.spec()).verifies(((ECPublicKey) key).getW(), digest,
        new BigInteger(1, Arrays.copyOfRange(rs, 0, half)),
        new BigInteger(1, Arrays.copyOfRange(rs, half, rs.length)));
  }

  // Another key on the curve: its generator (the public key of the private key 1), a valid
  // point that signed nothing here.
  private static PublicKey otherKeyOn(String curve) throws Exception {
    ECParameterSpec params = ((ECPublicKey) fixtures.certificate(curve).getPublicKey()).getParams();
    return KeyFactory.getInstance("EC").generatePublic(
        new ECPublicKeySpec(params.getGenerator(), params));
  }
}
