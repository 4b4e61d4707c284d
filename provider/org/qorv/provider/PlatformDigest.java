package org.qorv.provider;

import java.security.DigestException;
import java.security.MessageDigest;
import java.security.MessageDigestSpi;
import java.security.NoSuchAlgorithmException;

/**
 * A platform digest under this provider's name, for a client that asks the provider it signs
 * with for the digest as well (BouncyCastle's CMS signers do). Every call goes to the first
 * other installed provider's digest of that name.
 */
final class PlatformDigest extends MessageDigestSpi implements Cloneable {
  private MessageDigest digest;

  PlatformDigest(String... names) throws NoSuchAlgorithmException {
    digest = Platform.offering("MessageDigest", names, MessageDigest::getInstance);
  }

  @Override
  protected int engineGetDigestLength() {
    return digest.getDigestLength();
  }

  @Override
  protected void engineUpdate(byte input) {
    digest.update(input);
  }

  @Override
  protected void engineUpdate(byte[] input, int offset, int length) {
    digest.update(input, offset, length);
  }

  @Override
  protected byte[] engineDigest() {
    return digest.digest();
  }

  @Override
  protected int engineDigest(byte[] out, int offset, int length) throws DigestException {
    return digest.digest(out, offset, length);
  }

  @Override
  protected void engineReset() {
    digest.reset();
  }

  @Override
  public Object clone() throws CloneNotSupportedException {
    PlatformDigest copy = (PlatformDigest) super.clone();
    copy.digest = (MessageDigest) digest.clone();
    return copy;
  }
}
