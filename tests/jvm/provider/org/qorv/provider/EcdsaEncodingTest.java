package org.qorv.provider;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.math.BigInteger;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.Signature;
import java.security.SignatureException;
import java.security.spec.ECGenParameterSpec;
import java.util.Arrays;
import java.util.Map;
import org.junit.jupiter.api.Test;

/**
 * r‖s to DER and back, against OpenSSL's DER and the JDK's P1363 signatures, and every way a
 * signature can be encoded wrongly or ambiguously refused.
 */
class EcdsaEncodingTest extends WithEcFixtures {
  private static final BigInteger N256 = EcCurve.P256.order();
  /** OpenSSL's DER signatures on every curve: to r‖s of twice the order's bytes and back. */
  @Test
  void openSslSignaturesGoToP1363AndBackUnchanged() throws Exception {
    for (Map.Entry<String, EcCurve> e : EcFixtures.OPENSSL_NAMES.entrySet()) {
      EcCurve curve = e.getValue();
      for (int i = 0; i < 8; i++) {  // r and s of each length, short ones among them
        byte[] der = fixtures.sign(e.getKey(), EcFixtures.digest("SHA-256", "message " + i));
        byte[] rs = EcdsaEncoding.toP1363(der, curve.order());
        assertEquals(2 * ((curve.order().bitLength() + 7) / 8), rs.length, e.getKey());
        assertArrayEquals(der, EcdsaEncoding.toDer(rs, curve.order()), e.getKey());
      }
    }
  }

  /** The JDK's own P1363 form, turned into DER, verifies with its DER form, on each NIST curve. */
  @Test
  void jdkP1363SignaturesVerifyAsDerOnceConverted() throws Exception {
    for (EcCurve curve : new EcCurve[] {EcCurve.P256, EcCurve.P384, EcCurve.P521}) {
      KeyPairGenerator generator = KeyPairGenerator.getInstance("EC");
      generator.initialize(new ECGenParameterSpec(curve.standardName));
      KeyPair pair = generator.generateKeyPair();
      for (int i = 0; i < 4; i++) {
        byte[] data = ("data " + i).getBytes("UTF-8");
        Signature p1363 = Signature.getInstance("SHA256withECDSAinP1363Format");
        p1363.initSign(pair.getPrivate());
        p1363.update(data);
        byte[] rs = p1363.sign();
        Signature der = Signature.getInstance("SHA256withECDSA");
        der.initVerify(pair.getPublic());
        der.update(data);
        assertTrue(der.verify(EcdsaEncoding.toDer(rs, curve.order())), curve.standardName);
      }
    }
  }

  /** The edges of the range and of the encoding: 1, n-1, a high bit, leading zero bytes. */
  @Test
  void edgeValuesEncodeMinimally() throws Exception {
    BigInteger nMinus1 = N256.subtract(BigInteger.ONE);
    byte[] rs = rs(BigInteger.ONE, nMinus1);
    byte[] der = EcdsaEncoding.toDer(rs, N256);
    // n-1 has its top bit set: a zero byte in front keeps it positive.
    assertEquals("3026020101022100" + nMinus1.toString(16), hex(der));
    assertArrayEquals(rs, EcdsaEncoding.toP1363(der, N256));
    byte[] small = rs(BigInteger.valueOf(0x7F), BigInteger.valueOf(0x80));
    assertEquals("30070201" + "7f" + "020200" + "80", hex(EcdsaEncoding.toDer(small, N256)));
  }

  @Test
  void malformedDerIsRefused() {
    String r = "020101";
    String s = "020102";
    String[][] cases = {
      {"", "empty"},
      {"3006" + r + s + "00", "a byte after the SEQUENCE"},
      {"3106" + r + s, "a SET, not a SEQUENCE"},
      {"3080" + r + s + "0000", "an indefinite length"},
      {"308106" + r + s, "a long length that fits a short one"},
      {"30820006" + r + s, "a length with a zero byte in front"},
      {"3007" + r + s, "a length past the end"},
      {"3005" + r + "0201", "an INTEGER cut short"},
      {"3006020180" + s, "a negative r"},
      {"300702020001" + s, "an r with a needless zero byte"},
      {"30050200" + s, "an r without contents"},
      {"3003" + r, "no s"},
      {"3009" + r + s + "020103", "a third INTEGER"},
      {"3006030101" + s, "an r of another type"},
      {"3006" + "020100" + s, "r = 0"},
      {"3006" + r + "020100", "s = 0"},
      {"3026" + r + "022100" + N256.toString(16), "s = n"},
      {"3026" + "022100" + N256.toString(16) + s, "r = n"},
    };
    for (String[] c : cases) {
      assertThrows(SignatureException.class,
          () -> EcdsaEncoding.toP1363(Bytes.fromHex(c[0]), N256), c[1]);
    }
  }

  @Test
  void badP1363IsRefused() {
    BigInteger nMinus1 = N256.subtract(BigInteger.ONE);
    byte[] good = rs(BigInteger.ONE, nMinus1);
    byte[][] cases = {
      new byte[0],
      Arrays.copyOf(good, 63),
      Arrays.copyOf(good, 65),
      Arrays.copyOf(good, 66),
      rs(BigInteger.ZERO, BigInteger.ONE),
      rs(BigInteger.ONE, BigInteger.ZERO),
      rs(N256, BigInteger.ONE),
      rs(BigInteger.ONE, N256),
      filled(64, (byte) 0xFF),
    };
    for (byte[] c : cases) {
      assertThrows(SignatureException.class, () -> EcdsaEncoding.toDer(c, N256), hex(c));
    }
  }

  private static byte[] rs(BigInteger r, BigInteger s) {
    return Bytes.concat(fixed(r), fixed(s));
  }

  private static byte[] fixed(BigInteger value) {
    byte[] bytes = value.toByteArray();
    return Bytes.leftPad(bytes.length > 32 ? Arrays.copyOfRange(bytes, 1, 33) : bytes, 32);
  }

  private static byte[] filled(int length, byte value) {
    byte[] bytes = new byte[length];
    Arrays.fill(bytes, value);
    return bytes;
  }

  static String hex(byte[] bytes) {
    StringBuilder text = new StringBuilder();
    for (byte b : bytes) {
      text.append(String.format("%02x", b));
    }
    return text.toString();
  }
}
