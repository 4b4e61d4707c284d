package org.qorv.provider;

import java.math.BigInteger;
import java.security.InvalidKeyException;
import java.security.PublicKey;
import java.security.cert.Certificate;
import java.security.interfaces.ECPublicKey;
import java.security.spec.ECField;
import java.security.spec.ECFieldFp;
import java.security.spec.ECParameterSpec;
import java.security.spec.ECPoint;
import java.security.spec.EllipticCurve;
import java.util.Locale;

/**
 * The EC curves the provider serves, named from what a key brings: its parameters as any
 * platform gives them (SunEC's, Conscrypt's and BouncyCastle's specs are of different classes,
 * so the values are compared, never the class or its text), a certificate's public key, or a
 * card key's CKA_EC_PARAMS. Any other curve, and parameters given explicitly instead of by name,
 * are refused with an InvalidKeyException that says which curve it was and which are served.
 */
enum EcCurve {
  P256("secp256r1", "1.2.840.10045.3.1.7",
      new String[] {"P-256", "NIST P-256", "prime256v1", "X9.62 prime256v1"},
      "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
      "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
      "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
      1),
  P384("secp384r1", "1.3.132.0.34", new String[] {"P-384", "NIST P-384"},
      "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
          + "ffffffff0000000000000000ffffffff",
      "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
          + "ffffffff0000000000000000fffffffc",
      "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875a"
          + "c656398d8a2ed19d2a85c8edd3ec2aef",
      "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a38"
          + "5502f25dbf55296c3a545e3872760ab7",
      "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c0"
          + "0a60b1ce1d7e819d7a431d7c90ea0e5f",
      "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf"
          + "581a0db248b0a77aecec196accc52973",
      1),
  P521("secp521r1", "1.3.132.0.35", new String[] {"P-521", "NIST P-521"},
      "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
          + "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
          + "fff",
      "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
          + "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
          + "ffc",
      "51953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109"
          + "e156193951ec7e937b1652c0bd3bb1bf073573df883d2c34f1ef451fd46b503f"
          + "00",
      "c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3d"
          + "baa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd"
          + "66",
      "11839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e6"
          + "62c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16"
          + "650",
      "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
          + "ffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386"
          + "409",
      1),
  BRAINPOOL_P256R1("brainpoolP256r1", "1.3.36.3.3.2.8.1.1.7", new String[] {},
      "a9fb57dba1eea9bc3e660a909d838d726e3bf623d52620282013481d1f6e5377",
      "7d5a0975fc2c3057eef67530417affe7fb8055c126dc5c6ce94a4b44f330b5d9",
      "26dc5c6ce94a4b44f330b5d9bbd77cbf958416295cf7e1ce6bccdc18ff8c07b6",
      "8bd2aeb9cb7e57cb2c4b482ffc81b7afb9de27e1e3bd23c23a4453bd9ace3262",
      "547ef835c3dac4fd97f8461a14611dc9c27745132ded8e545c1d54c72f046997",
      "a9fb57dba1eea9bc3e660a909d838d718c397aa3b561a6f7901e0e82974856a7",
      1),
  BRAINPOOL_P384R1("brainpoolP384r1", "1.3.36.3.3.2.8.1.1.11", new String[] {},
      "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b412b1da197fb71123"
          + "acd3a729901d1a71874700133107ec53",
      "7bc382c63d8c150c3c72080ace05afa0c2bea28e4fb22787139165efba91f90f"
          + "8aa5814a503ad4eb04a8c7dd22ce2826",
      "4a8c7dd22ce28268b39b55416f0447c2fb77de107dcd2a62e880ea53eeb62d57"
          + "cb4390295dbc9943ab78696fa504c11",
      "1d1c64f068cf45ffa2a63a81b7c13f6b8847a3e77ef14fe3db7fcafe0cbd10e8"
          + "e826e03436d646aaef87b2e247d4af1e",
      "8abe1d7520f9c2a45cb1eb8e95cfd55262b70b29feec5864e19c054ff9912928"
          + "0e4646217791811142820341263c5315",
      "8cb91e82a3386d280f5d6f7e50e641df152f7109ed5456b31f166e6cac0425a7"
          + "cf3ab6af6b7fc3103b883202e9046565",
      1),
  BRAINPOOL_P512R1("brainpoolP512r1", "1.3.36.3.3.2.8.1.1.13", new String[] {},
      "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca70330871"
          + "7d4d9b009bc66842aecda12ae6a380e62881ff2f2d82c68528aa6056583a48f3",
      "7830a3318b603b89e2327145ac234cc594cbdd8d3df91610a83441caea9863bc"
          + "2ded5d5aa8253aa10a2ef1c98b9ac8b57f1117a72bf2c7b9e7c1ac4d77fc94ca",
      "3df91610a83441caea9863bc2ded5d5aa8253aa10a2ef1c98b9ac8b57f1117a7"
          + "2bf2c7b9e7c1ac4d77fc94cadc083e67984050b75ebae5dd2809bd638016f723",
      "81aee4bdd82ed9645a21322e9c4c6a9385ed9f70b5d916c1b43b62eef4d0098e"
          + "ff3b1f78e2d0d48d50d1687b93b97d5f7c6d5047406a5e688b352209bcb9f822",
      "7dde385d566332ecc0eabfa9cf7822fdf209f70024a57b1aa000c55b881f8111"
          + "b2dcde494a5f485e5bca4bd88a2763aed1ca2b2fa8f0540678cd1e0f3ad80892",
      "aadd9db8dbe9c48b3fd4e6ae33c9fc07cb308db3b3c9d20ed6639cca70330870"
          + "553e5c414ca92619418661197fac10471db1d381085ddaddb58796829ca90069",
      1);

  /** The X9.62 OID of an EC public key (id-ecPublicKey) in a SubjectPublicKeyInfo. */
  static final String EC_PUBLIC_KEY_OID = "1.2.840.10045.2.1";

  /** The name the JCA knows the curve by (ECGenParameterSpec, AlgorithmParameters). */
  final String standardName;
  /** The namedCurve OID, in its dotted form. */
  final String oid;
  private final String[] otherNames;
  private final ECParameterSpec spec;

  EcCurve(String standardName, String oid, String[] otherNames, String p, String a, String b,
      String gx, String gy, String n, int h) {
    this.standardName = standardName;
    this.oid = oid;
    this.otherNames = otherNames;
    this.spec = new ECParameterSpec(
        new EllipticCurve(new ECFieldFp(new BigInteger(p, 16)), new BigInteger(a, 16),
            new BigInteger(b, 16)),
        new ECPoint(new BigInteger(gx, 16), new BigInteger(gy, 16)), new BigInteger(n, 16), h);
  }

  /** The curve's domain parameters. */
  ECParameterSpec spec() {
    return spec;
  }

  BigInteger order() {
    return spec.getOrder();
  }

  /** The curve's size in bits: its field's. */
  int bits() {
    return spec.getCurve().getField().getFieldSize();
  }

  /** The curve a name stands for (its standard name, "P-256", "prime256v1", its OID), or null. */
  static EcCurve named(String name) {
    for (EcCurve curve : values()) {
      if (curve.standardName.equalsIgnoreCase(name) || curve.oid.equals(name)) {
        return curve;
      }
      for (String other : curve.otherNames) {
        if (other.equalsIgnoreCase(name)) {
          return curve;
        }
      }
    }
    return null;
  }

  /** The curve of these domain parameters. */
  static EcCurve of(ECParameterSpec params) throws InvalidKeyException {
    if (params == null) {
      throw new InvalidKeyException("an EC key without curve parameters (implicitlyCA), which "
          + "this provider does not serve; it serves " + served());
    }
    for (EcCurve curve : values()) {
      if (sameParameters(curve.spec, params)) {
        return curve;
      }
    }
    throw new InvalidKeyException("an EC key on a curve this provider does not serve ("
        + describe(params) + "); it serves " + served());
  }

  /**
   * The curve of a key's CKA_EC_PARAMS: the DER of X9.62's ECParameters, which must be a
   * namedCurve OID and nothing after it.
   */
  static EcCurve ofEcParams(byte[] der) throws InvalidKeyException {
    if (der == null || der.length == 0) {
      throw new InvalidKeyException("an EC key without CKA_EC_PARAMS");
    }
    int tag = der[0] & 0xFF;
    if (tag != Der.OID) {
      throw new InvalidKeyException("an EC key whose curve is given " + byWhat(tag)
          + ", not by a namedCurve OID; this provider serves " + served());
    }
    String dotted;
    try {
      Der.Reader reader = new Der.Reader(der);
      dotted = Der.oidText(reader.nextBytes(Der.OID, "the curve's OID"));
      reader.expectEnd("the curve's OID");
    } catch (Der.Malformed e) {
      throw new InvalidKeyException("an EC key whose CKA_EC_PARAMS is not DER: "
          + e.getMessage(), e);
    }
    if (dotted == null) {
      throw new InvalidKeyException("an EC key whose curve OID is not in its DER form");
    }
    for (EcCurve curve : values()) {
      if (curve.oid.equals(dotted)) {
        return curve;
      }
    }
    throw new InvalidKeyException("an EC key on the curve " + dotted + ", which this provider "
        + "does not serve; it serves " + served());
  }

  /**
   * The curve of a public key: by its parameters when the platform made it an ECPublicKey, else
   * by the parameters in its X.509 encoding (a platform that does not know the curve gives a
   * key of no EC class, whose encoding still names it). A refused ECPublicKey's refusal names
   * the curve its encoding gives, when that says more than the parameters.
   */
  static EcCurve of(PublicKey key) throws InvalidKeyException {
    if (key == null) {
      throw new InvalidKeyException("no public key");
    }
    if (!(key instanceof ECPublicKey)) {
      return ofEncoding(key);
    }
    try {
      return of(((ECPublicKey) key).getParams());
    } catch (InvalidKeyException byParameters) {
      ofEncoding(key);  // its refusal, if any, names the curve of the encoding
      throw byParameters;  // parameters other than those of the curve the encoding names
    }
  }

  private static EcCurve ofEncoding(PublicKey key) throws InvalidKeyException {
    byte[] encoded = "X.509".equals(key.getFormat()) ? key.getEncoded() : null;
    if (encoded == null) {
      throw new InvalidKeyException("a public key of the algorithm " + key.getAlgorithm()
          + " without an X.509 encoding, not an EC key this provider can read");
    }
    try {
      Der.Reader info = new Der.Reader(encoded).next(Der.SEQUENCE, "the public key");
      Der.Reader algorithm = info.next(Der.SEQUENCE, "the public key's algorithm");
      String algorithmOid = Der.oidText(algorithm.nextBytes(Der.OID, "the algorithm's OID"));
      if (!EC_PUBLIC_KEY_OID.equals(algorithmOid)) {
        throw new InvalidKeyException("not an EC key but one of the algorithm "
            + key.getAlgorithm() + " (" + algorithmOid + ")");
      }
      return ofEcParams(algorithm.nextElement("the EC key's parameters"));
    } catch (Der.Malformed e) {
      throw new InvalidKeyException("a public key whose X.509 encoding is not DER: "
          + e.getMessage(), e);
    }
  }

  /** The curve of a certificate's public key. */
  static EcCurve of(Certificate certificate) throws InvalidKeyException {
    return of(certificate.getPublicKey());
  }

  private static boolean sameParameters(ECParameterSpec known, ECParameterSpec given) {
    EllipticCurve a = known.getCurve();
    EllipticCurve b = given.getCurve();
    return b.getField() instanceof ECFieldFp
        && ((ECFieldFp) a.getField()).getP().equals(((ECFieldFp) b.getField()).getP())
        && a.getA().equals(b.getA()) && a.getB().equals(b.getB())
        && known.getGenerator().equals(given.getGenerator())
        && known.getOrder().equals(given.getOrder())
        && known.getCofactor() == given.getCofactor();
  }

  private static String describe(ECParameterSpec params) {
    ECField field = params.getCurve().getField();
    String kind = field instanceof ECFieldFp ? "prime" : "binary";
    return "over a " + field.getFieldSize() + "-bit " + kind + " field";
  }

  private static String byWhat(int tag) {
    switch (tag) {
      case Der.SEQUENCE:
        return "by explicit parameters";
      case Der.NULL:
        return "by no parameters (implicitlyCA)";
      case Der.PRINTABLE_STRING:
        return "by a name as text";
      default:
        return String.format(Locale.ROOT, "in an element of the tag 0x%02x", tag);
    }
  }

  private static String served() {
    StringBuilder names = new StringBuilder();
    for (EcCurve curve : values()) {
      names.append(names.length() == 0 ? "" : ", ").append(curve.standardName);
    }
    return names.toString();
  }
}
