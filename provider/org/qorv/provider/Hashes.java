package org.qorv.provider;

import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.ProviderException;
import java.util.Locale;

/** The digests the signatures and OAEP use: their standard names and DigestInfo prefixes. */
enum Hashes {
  SHA1("SHA-1", "3021300906052b0e03021a05000414"),
  SHA224("SHA-224", "302d300d06096086480165030402040500041c"),
  SHA256("SHA-256", "3031300d060960864801650304020105000420"),
  SHA384("SHA-384", "3041300d060960864801650304020205000430"),
  SHA512("SHA-512", "3051300d060960864801650304020305000440");

  final String standardName;
  private final byte[] digestInfoPrefix;

  Hashes(String standardName, String digestInfoPrefix) {
    this.standardName = standardName;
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

  MessageDigest newDigest() {
    try {
      return MessageDigest.getInstance(standardName);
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
