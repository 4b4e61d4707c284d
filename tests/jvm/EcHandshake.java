package org.qorv.test;

import java.util.List;
import java.util.Locale;

/**
 * One TLS handshake in which one of the card's EC keys signs: the key's label, the label of the
 * certificate the other side trusts for it (and a server names to its clients), the protocol,
 * the one signature scheme the other side is held to (TLS's name) and its digest, and in TLS 1.2
 * the ECDHE-ECDSA suite (OpenSSL's name and the JDK's). A server's own key in software is on
 * the curve given (OpenSSL's name), the card key's, so that in TLS 1.3, where the scheme names
 * the curve, the one scheme serves both sides.
 */
record EcHandshake(String name, String label, String anchor, String curve, String protocol,
    String scheme, String digest, String openSslCipher, String jdkSuite) {
  private static final String P256 = "ecdsa_secp256r1_sha256";
  private static final String P384 = "ecdsa_secp384r1_sha384";

  /** The card's key signs the client's CertificateVerify. */
  static final List<EcHandshake> CLIENT_AUTHENTICATION = List.of(
      new EcHandshake("TLS 1.3, " + P256 + ", issued", "p256", "root", "prime256v1", "TLSv1.3",
          P256, "SHA256", null, null),
      new EcHandshake("TLS 1.3, " + P384, "p384", "p384", "secp384r1", "TLSv1.3", P384,
          "SHA384", null, null),
      new EcHandshake("TLS 1.2 ECDHE-ECDSA, " + P256 + ", issued", "p256", "root", "prime256v1",
          "TLSv1.2", P256, "SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256",
          "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"),
      new EcHandshake("TLS 1.2 ECDHE-ECDSA, " + P384, "p384", "p384", "secp384r1", "TLSv1.2",
          P384, "SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384",
          "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"));

  /** The card's key signs the server's CertificateVerify (TLS 1.3) or ServerKeyExchange. */
  static final List<EcHandshake> SERVER = List.of(
      new EcHandshake("TLS 1.3, " + P256, "s256", "s256", null, "TLSv1.3", P256, "SHA256",
          null, null),
      new EcHandshake("TLS 1.3, " + P384, "p384", "p384", null, "TLSv1.3", P384, "SHA384",
          null, null),
      new EcHandshake("TLS 1.2 ECDHE-ECDSA, " + P256, "s256", "s256", null, "TLSv1.2", P256,
          "SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"));

  boolean tls13() {
    return protocol.equals("TLSv1.3");
  }

  /** The JCA's name of the signature. */
  String jcaSignature() {
    return digest + "withECDSA";
  }

  /**
   * GnuTLS's name of the signature: in TLS 1.3 the scheme's (ECDSA-SECP384R1-SHA384), in TLS
   * 1.2, where the curve is free, ECDSA and the digest.
   */
  String gnuTlsSignature() {
    return tls13() ? scheme.toUpperCase(Locale.ROOT).replace('_', '-') : "ECDSA-" + digest;
  }

  @Override
  public String toString() {
    return name;
  }
}
