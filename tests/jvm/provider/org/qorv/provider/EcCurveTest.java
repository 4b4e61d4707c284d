package org.qorv.provider;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.math.BigInteger;
import java.security.AlgorithmParameters;
import java.security.InvalidKeyException;
import java.security.PublicKey;
import java.security.interfaces.ECPublicKey;
import java.security.spec.ECFieldFp;
import java.security.spec.ECGenParameterSpec;
import java.security.spec.ECParameterSpec;
import java.security.spec.ECPoint;
import java.security.spec.EllipticCurve;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/**
 * Curves named from the JDK's parameters, OpenSSL's certificates and CKA_EC_PARAMS, and every
 * other curve or form of parameters refused with a message that says which it was.
 */
class EcCurveTest extends WithEcFixtures {
  /** The JDK's parameters of each curve, a class of its own with values of its own source. */
  @Test
  void theJdksParametersNameEachCurve() throws Exception {
    for (EcCurve curve : EcCurve.values()) {
      AlgorithmParameters parameters = AlgorithmParameters.getInstance("EC");
      parameters.init(new ECGenParameterSpec(curve.standardName));
      ECParameterSpec jdk = parameters.getParameterSpec(ECParameterSpec.class);
      assertSame(curve, EcCurve.of(jdk), curve.standardName);
      // The same values in the plain class, as another platform's provider may give them.
      assertSame(curve, EcCurve.of(new ECParameterSpec(jdk.getCurve(), jdk.getGenerator(),
          jdk.getOrder(), jdk.getCofactor())));
    }
  }

  /** OpenSSL's certificates and their keys' CKA_EC_PARAMS, each curve. */
  @Test
  void openSslsCertificatesAndNamedParametersNameEachCurve() throws Exception {
    for (Map.Entry<String, EcCurve> e : EcFixtures.OPENSSL_NAMES.entrySet()) {
      assertSame(e.getValue(), EcCurve.of(fixtures.certificate(e.getKey())), e.getKey());
      assertSame(e.getValue(), EcCurve.ofEcParams(fixtures.ecParameters(e.getKey(), false)));
      ECPublicKey key = (ECPublicKey) fixtures.certificate(e.getKey()).getPublicKey();
      assertEquals(key.getParams().getCurve().getField().getFieldSize(), e.getValue().bits());
    }
  }

  /** A platform that does not know a curve gives a key of no EC class: its encoding names it. */
  @Test
  void aKeyOfNoEcClassIsNamedByItsEncoding() throws Exception {
    for (Map.Entry<String, EcCurve> e : EcFixtures.OPENSSL_NAMES.entrySet()) {
      assertSame(e.getValue(), EcCurve.of(opaque(fixtures.certificate(e.getKey())
          .getPublicKey())), e.getKey());
    }
    refused(() -> EcCurve.of(opaque(fixtures.certificate(EcFixtures.REFUSED).getPublicKey())),
        EcFixtures.REFUSED_OID);
    refused(() -> EcCurve.of(opaque(fixtures.certificate("rsa").getPublicKey())),
        "not an EC key but one of the algorithm RSA");
  }

  @Test
  void otherCurvesAndKeysAreRefusedSayingWhich() throws Exception {
    refused(() -> EcCurve.of(fixtures.certificate(EcFixtures.REFUSED)), EcFixtures.REFUSED_OID);
    refused(() -> EcCurve.ofEcParams(fixtures.ecParameters(EcFixtures.REFUSED, false)),
        EcFixtures.REFUSED_OID);
    refused(() -> EcCurve.of(fixtures.certificate("rsa")), "RSA");
    refused(() -> EcCurve.of((ECParameterSpec) null), "implicitlyCA");
  }

  /** P-256's parameters with any one of them changed name no curve. */
  @Test
  void parametersWithOneValueChangedAreRefused() {
    ECParameterSpec p256 = EcCurve.P256.spec();
    EllipticCurve curve = p256.getCurve();
    BigInteger prime = ((ECFieldFp) curve.getField()).getP();
    ECPoint g = p256.getGenerator();
    BigInteger n = p256.getOrder();
    ECParameterSpec[] changed = {
      new ECParameterSpec(new EllipticCurve(new ECFieldFp(prime.add(BigInteger.TWO)),
          curve.getA(), curve.getB()), g, n, 1),
      new ECParameterSpec(new EllipticCurve(curve.getField(), curve.getA().subtract(
          BigInteger.ONE), curve.getB()), g, n, 1),
      new ECParameterSpec(new EllipticCurve(curve.getField(), curve.getA(), BigInteger.TEN), g,
          n, 1),
      new ECParameterSpec(curve, new ECPoint(g.getAffineX().add(BigInteger.ONE),
          g.getAffineY()), n, 1),
      new ECParameterSpec(curve, g, n.subtract(BigInteger.TWO), 1),
      new ECParameterSpec(curve, g, n, 2),
    };
    for (ECParameterSpec spec : changed) {
      refused(() -> EcCurve.of(spec), "over a 256-bit prime field");
    }
  }

  /** CKA_EC_PARAMS that are no namedCurve OID in DER, or hold more than one. */
  @Test
  void ecParametersOtherThanOneNamedCurveOidAreRefused() throws Exception {
    String p256 = "06082a8648ce3d030107";
    refused(() -> EcCurve.ofEcParams(fixtures.ecParameters("prime256v1", true)),
        "explicit parameters");
    Object[][] cases = {
      {"0500", "implicitlyCA"},
      {"1305502d323536", "a name as text"},  // PrintableString "P-256"
      {"0c05502d323536", "tag 0x0c"},
      {p256 + "00", "1 bytes follow"},
      {p256.substring(0, p256.length() - 2), "claims 8 bytes, 7 remain"},
      {"06092a8648ce3d03018007", "not in its DER form"},  // an arc padded with 0x80
      {"0600", "not in its DER form"},
      {"06820008" + p256.substring(4), "not in its shortest form"},
      {"", "without CKA_EC_PARAMS"},
    };
    for (Object[] c : cases) {
      refused(() -> EcCurve.ofEcParams(Bytes.fromHex((String) c[0])), (String) c[1]);
    }
    refused(() -> EcCurve.ofEcParams(null), "without CKA_EC_PARAMS");
  }

  @Test
  void namesAliasesAndOidsFindTheirCurve() {
    Object[][] cases = {
      {"secp256r1", EcCurve.P256}, {"P-256", EcCurve.P256}, {"prime256v1", EcCurve.P256},
      {"1.2.840.10045.3.1.7", EcCurve.P256}, {"NIST P-384", EcCurve.P384},
      {"secp521r1", EcCurve.P521}, {"brainpoolp256r1", EcCurve.BRAINPOOL_P256R1},
      {"1.3.36.3.3.2.8.1.1.11", EcCurve.BRAINPOOL_P384R1},
      {"brainpoolP512r1", EcCurve.BRAINPOOL_P512R1},
    };
    for (Object[] c : cases) {
      assertSame(c[1], EcCurve.named((String) c[0]), (String) c[0]);
    }
    assertNull(EcCurve.named(EcFixtures.REFUSED));
    assertNull(EcCurve.named(EcFixtures.REFUSED_OID));
  }

  private static void refused(Executable naming, String said) {
    InvalidKeyException e = assertThrows(InvalidKeyException.class, naming);
    assertTrue(e.getMessage().contains(said), e.getMessage() + " does not say " + said);
  }

  // The key as a platform that knows no EC gives it: an algorithm name and an X.509 encoding.
  private static PublicKey opaque(PublicKey key) {
    return new PublicKey() {
      private static final long serialVersionUID = 1L;

      @Override
      public String getAlgorithm() {
        return key.getAlgorithm();
      }

      @Override
      public String getFormat() {
        return "X.509";
      }

      @Override
      public byte[] getEncoded() {
        return key.getEncoded();
      }
    };
  }
}
