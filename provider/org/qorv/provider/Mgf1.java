package org.qorv.provider;

import java.security.MessageDigest;

/** The mask generation function MGF1 of PSS and OAEP. */
final class Mgf1 {
  private Mgf1() {}

  /** XORs {@code target} with MGF1(seed) of its length, made with {@code hash}. */
  static void mask(Hashes hash, byte[] seed, byte[] target) {
    MessageDigest digest = hash.newDigest();
    byte[] counter = new byte[4];
    int done = 0;
    for (int c = 0; done < target.length; c++) {
      counter[0] = (byte) (c >>> 24);
      counter[1] = (byte) (c >>> 16);
      counter[2] = (byte) (c >>> 8);
      counter[3] = (byte) c;
      digest.update(seed);
      digest.update(counter);
      byte[] block = digest.digest();
      for (int i = 0; i < block.length && done < target.length; i++, done++) {
        target[done] ^= block[i];
      }
    }
  }
}
