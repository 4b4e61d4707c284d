package org.qorv.provider;

import java.io.ByteArrayOutputStream;
import java.security.SecureRandom;
import java.security.SignatureException;

/** NONEwithRSA: the data, a DigestInfo or any bytes up to k - 11, signed as it is. */
final class RawSignature extends CardSignature<CardPrivateKey> {
  /** More than any key's limit: what is kept beyond it is only counted. */
  private static final int KEPT = 2048;

  private final ByteArrayOutputStream data = new ByteArrayOutputStream();
  private long length;

  RawSignature() {
    super("NONEwithRSA", CardPrivateKey.class);
  }

  @Override
  void clearData() {
    data.reset();
    length = 0;
  }

  @Override
  void addData(byte[] bytes, int offset, int count) {
    if (length + count <= KEPT) {
      data.write(bytes, offset, count);
    }
    length += count;
  }

  @Override
  byte[] signOnCard(CardPrivateKey key, SecureRandom random) throws SignatureException {
    if (length > data.size()) {
      throw new SignatureException("NONEwithRSA data of " + length + " bytes is too long for a "
          + key.modulusBits() + "-bit key: at most " + (key.modulusBytes() - 11));
    }
    return pkcs1(key, data.toByteArray(), "NONEwithRSA data");
  }
}
