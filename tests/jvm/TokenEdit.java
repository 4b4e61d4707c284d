package org.qorv.test;

import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_ALWAYS_AUTHENTICATE;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_CERTIFICATE_TYPE;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_CLASS;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_COEFFICIENT;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_DECRYPT;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_DERIVE;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_EC_PARAMS;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_EXPONENT_1;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_EXPONENT_2;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_KEY_TYPE;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_LABEL;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_MODULUS;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_PRIME_1;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_PRIME_2;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_PRIVATE;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_PRIVATE_EXPONENT;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_PUBLIC_EXPONENT;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_SIGN;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_SUBJECT;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_TOKEN;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKA_VALUE;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKC_X_509;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKF_RW_SESSION;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKF_SERIAL_SESSION;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKK_EC;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKK_RSA;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKO_CERTIFICATE;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKO_PRIVATE_KEY;
import static sun.security.pkcs11.wrapper.PKCS11Constants.CKU_USER;

import java.math.BigInteger;
import java.nio.file.Files;
import java.security.AlgorithmParameters;
import java.security.KeyFactory;
import java.security.interfaces.ECPrivateKey;
import java.security.interfaces.RSAPrivateCrtKey;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.Base64;
import sun.security.pkcs11.wrapper.CK_ATTRIBUTE;
import sun.security.pkcs11.wrapper.PKCS11;

/**
 * Objects that provisioning with pkcs11-tool cannot make, put on the test token through the
 * JDK's own PKCS #11 wrapper in one session: a key that may not sign, a key that needs a login
 * of its own, a second key under a label, an RSA or EC key under another label, certificates that cannot be parsed or whose label is
 * not UTF-8. The wrapper initialises the module once in a process, so all edits come in one go,
 * before the library first touches the module.
 */
final class TokenEdit implements AutoCloseable {
  private final PKCS11 module;
  private final long session;

  TokenEdit() throws Exception {
    module = PKCS11.getInstance(System.getenv("QORV_TEST_PKCS11_MODULE"), "C_GetFunctionList",
        null, false);
    session = module.C_OpenSession(module.C_GetSlotList(true)[0],
        CKF_SERIAL_SESSION | CKF_RW_SESSION, null, null);
    module.C_Login(session, CKU_USER, Token.pin().toCharArray());
  }

  /** Sets CKA_SIGN false on the private key labelled {@code label}. */
  void forbidSigning(String label) throws Exception {
    module.C_SetAttributeValue(session, privateKey(label),
        new CK_ATTRIBUTE[] {new CK_ATTRIBUTE(CKA_SIGN, false)});
  }

  /** Sets CKA_DECRYPT false on the private key labelled {@code label}. */
  void forbidDecrypting(String label) throws Exception {
    module.C_SetAttributeValue(session, privateKey(label),
        new CK_ATTRIBUTE[] {new CK_ATTRIBUTE(CKA_DECRYPT, false)});
  }

  /** Replaces the private key of {@code label} by the same key with CKA_ALWAYS_AUTHENTICATE. */
  void requireOwnLogin(Token.StoredObject key) throws Exception {
    long old = privateKey(key.label());
    addPrivateKey(key.label(), key, true);
    module.C_DestroyObject(session, old);
  }

  /** Adds the private key of {@code key} under another {@code label}. */
  void addPrivateKey(String label, Token.StoredObject key, boolean ownLogin) throws Exception {
    RSAPrivateCrtKey rsa = (RSAPrivateCrtKey) KeyFactory.getInstance("RSA")
        .generatePrivate(pkcs8(key));
    addPrivateKey(Bytes.utf8(label), rsa, ownLogin);
  }

  private static PKCS8EncodedKeySpec pkcs8(Token.StoredObject key) throws Exception {
    String pem = Files.readString(key.keyFile());
    return new PKCS8EncodedKeySpec(Base64.getDecoder().decode(pem
        .replaceAll("-----[A-Z ]+-----", "").replaceAll("\\s", "")));
  }

  /**
   * Adds the EC private key of {@code key} under another {@code label}, on its curve (by its
   * named curve's OID); it may sign and derive.
   */
  void addEcPrivateKey(String label, Token.StoredObject key) throws Exception {
    ECPrivateKey ec = (ECPrivateKey) KeyFactory.getInstance("EC").generatePrivate(pkcs8(key));
    AlgorithmParameters curve = AlgorithmParameters.getInstance("EC");
    curve.init(ec.getParams());
    module.C_CreateObject(session, new CK_ATTRIBUTE[] {
        new CK_ATTRIBUTE(CKA_CLASS, CKO_PRIVATE_KEY), new CK_ATTRIBUTE(CKA_KEY_TYPE, CKK_EC),
        new CK_ATTRIBUTE(CKA_TOKEN, true), new CK_ATTRIBUTE(CKA_PRIVATE, true),
        new CK_ATTRIBUTE(CKA_LABEL, Bytes.utf8(label)), new CK_ATTRIBUTE(CKA_SIGN, true),
        new CK_ATTRIBUTE(CKA_DERIVE, true), new CK_ATTRIBUTE(CKA_EC_PARAMS, curve.getEncoded()),
        number(CKA_VALUE, ec.getS())});
  }

  /** Adds {@code rsa} as a private key whose label is {@code label}'s bytes. */
  void addPrivateKey(byte[] label, RSAPrivateCrtKey rsa, boolean ownLogin) throws Exception {
    module.C_CreateObject(session, new CK_ATTRIBUTE[] {
        new CK_ATTRIBUTE(CKA_CLASS, CKO_PRIVATE_KEY), new CK_ATTRIBUTE(CKA_KEY_TYPE, CKK_RSA),
        new CK_ATTRIBUTE(CKA_TOKEN, true), new CK_ATTRIBUTE(CKA_PRIVATE, true),
        new CK_ATTRIBUTE(CKA_LABEL, label),
        new CK_ATTRIBUTE(CKA_ALWAYS_AUTHENTICATE, ownLogin),
        number(CKA_MODULUS, rsa.getModulus()),
        number(CKA_PUBLIC_EXPONENT, rsa.getPublicExponent()),
        number(CKA_PRIVATE_EXPONENT, rsa.getPrivateExponent()),
        number(CKA_PRIME_1, rsa.getPrimeP()), number(CKA_PRIME_2, rsa.getPrimeQ()),
        number(CKA_EXPONENT_1, rsa.getPrimeExponentP()),
        number(CKA_EXPONENT_2, rsa.getPrimeExponentQ()),
        number(CKA_COEFFICIENT, rsa.getCrtCoefficient())});
  }

  /** Adds a certificate object whose label is {@code label}'s bytes and whose value is {@code value}. */
  void addCertificate(byte[] label, byte[] value) throws Exception {
    module.C_CreateObject(session, new CK_ATTRIBUTE[] {
        new CK_ATTRIBUTE(CKA_CLASS, CKO_CERTIFICATE),
        new CK_ATTRIBUTE(CKA_CERTIFICATE_TYPE, CKC_X_509), new CK_ATTRIBUTE(CKA_TOKEN, true),
        new CK_ATTRIBUTE(CKA_LABEL, label), new CK_ATTRIBUTE(CKA_SUBJECT, new byte[] {0x30, 0}),
        new CK_ATTRIBUTE(CKA_VALUE, value)});
  }

  private static CK_ATTRIBUTE number(long type, BigInteger value) {
    byte[] bytes = value.toByteArray();
    if (bytes[0] == 0 && bytes.length > 1) {
      bytes = java.util.Arrays.copyOfRange(bytes, 1, bytes.length);
    }
    return new CK_ATTRIBUTE(type, bytes);
  }

  private long privateKey(String label) throws Exception {
    module.C_FindObjectsInit(session, new CK_ATTRIBUTE[] {
        new CK_ATTRIBUTE(CKA_CLASS, CKO_PRIVATE_KEY), new CK_ATTRIBUTE(CKA_LABEL,
            Bytes.utf8(label))});
    try {
      return module.C_FindObjects(session, 1)[0];
    } finally {
      module.C_FindObjectsFinal(session);
    }
  }

  @Override
  public void close() throws Exception {
    module.C_Logout(session);
    module.C_CloseSession(session);
    module.C_Finalize(null);
  }
}
