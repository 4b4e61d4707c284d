package org.qorv.provider;

import java.io.ByteArrayOutputStream;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.SecureRandom;
import java.security.SignatureException;
import java.util.Arrays;

/**
 * ECDSA with the card's EC key: the digest made here by the platform, signed by the card
 * (CKM_ECDSA, which gives r||s), checked with the certificate's public key, and given in DER or,
 * for the "inP1363Format" forms, as r||s. NONEwithECDSA takes the digest itself, at most 64
 * bytes as SunEC does. A digest longer than the curve's order is cut to its leftmost bytes, as
 * ECDSA reads it (every served curve's order fills whole bytes, or is longer than any digest).
 */
final class EcdsaSignature extends CardSignature<CardEcKey> {
  /** The longest digest NONEwithECDSA takes: SHA-512's. */
  static final int LONGEST_DIGEST = 64;

  /** The digests of the ECDSA signatures, with their names and signature OIDs (X9.62, NIST). */
  enum Digest {
    SHA1("SHA1", "SHA-1", "1.2.840.10045.4.1"),
    SHA224("SHA224", "SHA-224", "1.2.840.10045.4.3.1"),
    SHA256("SHA256", "SHA-256", "1.2.840.10045.4.3.2"),
    SHA384("SHA384", "SHA-384", "1.2.840.10045.4.3.3"),
    SHA512("SHA512", "SHA-512", "1.2.840.10045.4.3.4"),
    SHA3_224("SHA3-224", "SHA3-224", "2.16.840.1.101.3.4.3.9"),
    SHA3_256("SHA3-256", "SHA3-256", "2.16.840.1.101.3.4.3.10"),
    SHA3_384("SHA3-384", "SHA3-384", "2.16.840.1.101.3.4.3.11"),
    SHA3_512("SHA3-512", "SHA3-512", "2.16.840.1.101.3.4.3.12");

    /** The signature's name: this, then "withECDSA". */
    final String prefix;
    final String digestName;
    final String signatureOid;

    Digest(String prefix, String digestName, String signatureOid) {
      this.prefix = prefix;
      this.digestName = digestName;
      this.signatureOid = signatureOid;
    }
  }

  private final boolean p1363;
  private final MessageDigest digest;
  private final ByteArrayOutputStream raw = new ByteArrayOutputStream();
  private long rawLength;

  private EcdsaSignature(String algorithm, MessageDigest digest, boolean p1363) {
    super(algorithm, CardEcKey.class);
    this.digest = digest;
    this.p1363 = p1363;
  }

  /** The signature's name: "SHA256withECDSA", with "inP1363Format" after it for r||s. */
  static String name(Digest digest, boolean p1363) {
    return (digest == null ? "NONE" : digest.prefix) + "withECDSA"
        + (p1363 ? "inP1363Format" : "");
  }

  /**
   * The signature with {@code digest} (null: NONEwithECDSA); refused where the platform has no
   * such digest (SHA-3 before Java 9 or on an older Android), as a provider without it would.
   */
  static EcdsaSignature of(Digest digest, boolean p1363) throws NoSuchAlgorithmException {
    MessageDigest platform = digest == null ? null : Platform.offering("MessageDigest",
        new String[] {digest.digestName}, MessageDigest::getInstance);
    return new EcdsaSignature(name(digest, p1363), platform, p1363);
  }

  @Override
  void clearData() {
    if (digest != null) {
      digest.reset();
    }
    raw.reset();
    rawLength = 0;
  }

  @Override
  void addData(byte[] data, int offset, int length) {
    if (digest != null) {
      digest.update(data, offset, length);
      return;
    }
    if (rawLength + length <= LONGEST_DIGEST) {
      raw.write(data, offset, length);
    }
    rawLength += length;
  }

  @Override
  byte[] signOnCard(CardEcKey key, SecureRandom random) throws SignatureException {
    byte[] hash;
    if (digest != null) {
      hash = digest.digest();
    } else if (rawLength > LONGEST_DIGEST) {
      throw new SignatureException("NONEwithECDSA takes a digest of at most " + LONGEST_DIGEST
          + " bytes, not " + rawLength);
    } else {
      hash = raw.toByteArray();
    }
    EcCurve curve = key.curve();
    int orderBytes = EcdsaEncoding.orderBytes(curve.order());
    if (hash.length > orderBytes) {
      hash = Arrays.copyOf(hash, orderBytes);
    }
    byte[] rs;
    try {
      rs = key.signDigest(hash);
    } catch (CardFailure e) {
      throw new SignatureException(e.getMessage(), e);
    }
    return p1363 ? rs : EcdsaEncoding.toDer(rs, curve.order());
  }
}
