package org.qorv.provider;

import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.ProviderException;
import java.util.Locale;

/**
 * The digests the signatures and OAEP use: their standard names, their OIDs and those of their
 * PKCS #1 v1.5 signatures, and their DigestInfo prefixes.
 */
enum Hashes {
  SHA1("SHA-1", "1.3.14.3.2.26", "1.2.840.113549.1.1.5", "3021300906052b0e03021a05000414"),
  SHA224("SHA-224", "2.16.840.1.101.3.4.2.4", "1.2.840.113549.1.1.14",
      "302d300d06096086480165030402040500041c"),
  SHA256("SHA-256", "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11",
      "3031300d060960864801650304020105000420"),
  SHA384("SHA-384", "2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12",
      "3041300d060960864801650304020205000430"),
  SHA512("SHA-512", "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13",
      "3051300d060960864801650304020305000440");

  final String standardName;
  final String oid;
  final String signatureOid;
  private final byte[] digestInfoPrefix;

  Hashes(String standardName, String oid, String signatureOid, String digestInfoPrefix) {
    this.standardName = standardName;
    this.oid = oid;
    this.signatureOid = signatureOid;
    this.digestInfoPrefix = Bytes.fromHex(digestInfoPrefix);
  }

  /** The digest a name stands for ("SHA-256", "SHA256", "sha-256"...), or null. */
  static Hashes named(String name) {
    if (name == null) {
      return null;
    }
    String plain = name.toUpperCase(Locale.ROOT).replace("-", "");
    for (Hashes hash : values()) {
      if (hash.name().equals(plain) || (hash == SHA1 && plain.equals("SHA"))) {
        return hash;
      }
    }
    return null;
  }

  /** The platform's digest (not this provider's, which only hands the work on). */
  MessageDigest newDigest() {
    try {
      return Platform.offering("MessageDigest", new String[] {standardName},
          MessageDigest::getInstance);
    } catch (NoSuchAlgorithmException e) {
      throw new ProviderException("the platform has no " + standardName, e);
    }
  }

  int length() {
    return newDigest().getDigestLength();
  }

  /** The DER DigestInfo around a digest made with this hash. */
  byte[] digestInfo(byte[] digest) {
    return Bytes.concat(digestInfoPrefix, digest);
  }
}
