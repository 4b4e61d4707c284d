package org.qorv.provider;

import java.math.BigInteger;
import java.security.GeneralSecurityException;
import java.security.InvalidKeyException;
import java.security.Provider;
import java.security.ProviderException;
import java.security.PublicKey;
import java.security.Security;
import java.security.Signature;
import java.security.SignatureException;
import java.security.interfaces.ECPublicKey;
import java.security.spec.ECPoint;
import java.util.Arrays;

/**
 * Whether an r‖s ECDSA signature of a digest verifies with a public key: the check a card's
 * signature passes before it is given out, so that a label whose key is not its certificate's,
 * or a faulty result, never leaves the provider. A P-256 signature, the commonest, is checked
 * here ({@link P256Check}), several times faster than SunEC checks it. Otherwise an installed
 * provider's NONEwithECDSA checks it where one takes the key's curve; where none does (SunEC
 * names the brainpool curves but no longer computes on them), it is checked here ({@link
 * EcMath}), so that every served curve is checked whatever the platform.
 */
final class EcdsaCheck {
  private static final String RAW_ECDSA = "NONEwithECDSA";

  private EcdsaCheck() {}

  /**
   * Whether {@code rs} is an ECDSA signature of {@code digest} by the private half of {@code
   * key}. A malformed signature (a wrong length, r or s out of range) does not verify; a key
   * on a curve the provider does not serve is an InvalidKeyException.
   */
  static boolean verifies(PublicKey key, byte[] digest, byte[] rs) throws InvalidKeyException {
    EcCurve curve = EcCurve.of(key);
    byte[] der;
    try {
      der = EcdsaEncoding.toDer(rs, curve.order());
    } catch (SignatureException e) {
      return false;
    }
    int half = rs.length / 2;
    BigInteger r = new BigInteger(1, Arrays.copyOfRange(rs, 0, half));
    BigInteger s = new BigInteger(1, Arrays.copyOfRange(rs, half, rs.length));
    Boolean verdict = curve == EcCurve.P256 ? P256Check.verifies(point(key, curve), digest, r, s)
        : null;
    if (verdict == null) {
      verdict = onPlatform(key, digest, der);
    }
    if (verdict != null) {
      return verdict;
    }
    return new EcMath(curve.spec()).verifies(point(key, curve), digest, r, s);
  }

  // The first installed provider's verdict (this one's left out), or null when none of them
  // takes the key: some refuse the curve at initVerify, others only at verify.
  private static Boolean onPlatform(PublicKey key, byte[] digest, byte[] der) {
    for (Provider provider : Security.getProviders()) {
      if (provider instanceof QorvProvider || provider.getService("Signature", RAW_ECDSA) == null) {
        continue;
      }
      try {
        Signature check = Signature.getInstance(RAW_ECDSA, provider);
        check.initVerify(key);
        check.update(digest);
        return check.verify(der);
      } catch (GeneralSecurityException | ProviderException e) {
        // this provider cannot check it: the next may
      }
    }
    return null;
  }

  /**
   * The public point: the key's own, or read from its X.509 encoding when the platform gave a
   * key of no EC class (a curve it does not know).
   */
  static ECPoint point(PublicKey key, EcCurve curve) throws InvalidKeyException {
    if (key instanceof ECPublicKey) {
      return ((ECPublicKey) key).getW();
    }
    byte[] bits;
    try {
      Der.Reader info = new Der.Reader(key.getEncoded()).next(Der.SEQUENCE, "the public key");
      info.next(Der.SEQUENCE, "the public key's algorithm");
      bits = info.nextBytes(Der.BIT_STRING, "the public point");
    } catch (Der.Malformed e) {
      throw new InvalidKeyException("an EC key whose X.509 encoding is not DER: "
          + e.getMessage(), e);
    }
    int coordinate = (curve.bits() + 7) / 8;
    // No unused bits, then 04 and both coordinates: the uncompressed form.
    if (bits.length != 2 + 2 * coordinate || bits[0] != 0 || bits[1] != 4) {
      throw new InvalidKeyException("an EC public point not in its uncompressed form");
    }
    return new ECPoint(new BigInteger(1, Arrays.copyOfRange(bits, 2, 2 + coordinate)),
        new BigInteger(1, Arrays.copyOfRange(bits, 2 + coordinate, bits.length)));
  }
}
