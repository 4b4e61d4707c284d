package org.qorv.provider;

import java.security.MessageDigest;
import java.security.SecureRandom;
import java.security.SignatureException;

/** SHA-1 to SHA-512 with RSA: the digest made here, its DigestInfo signed by the card. */
final class DigestSignature extends CardSignature<CardPrivateKey> {
  private final Hashes hash;
  private final MessageDigest digest;

  DigestSignature(Hashes hash) {
    super(hash.name() + "withRSA", CardPrivateKey.class);
    this.hash = hash;
    this.digest = hash.newDigest();
  }

  @Override
  void clearData() {
    digest.reset();
  }

  @Override
  void addData(byte[] data, int offset, int length) {
    digest.update(data, offset, length);
  }

  @Override
  byte[] signOnCard(CardPrivateKey key, SecureRandom random) throws SignatureException {
    return pkcs1(key, hash.digestInfo(digest.digest()), "the DigestInfo");
  }
}
