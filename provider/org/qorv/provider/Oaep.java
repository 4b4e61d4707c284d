package org.qorv.provider;

import java.security.InvalidAlgorithmParameterException;
import java.security.spec.AlgorithmParameterSpec;
import java.security.spec.MGF1ParameterSpec;
import java.util.Arrays;
import javax.crypto.spec.OAEPParameterSpec;
import javax.crypto.spec.PSource;

/**
 * OAEP decoding of a block the card decrypted raw. The check runs over the whole block whatever
 * it holds and fails with one message, so that neither the time nor the error tells where the
 * padding is wrong.
 */
final class Oaep {
  static final String FAILURE = "OAEP decryption failed";

  private final Hashes hash;
  private final Hashes mgfHash;
  private final byte[] label;

  private Oaep(Hashes hash, Hashes mgfHash, byte[] label) {
    this.hash = hash;
    this.mgfHash = mgfHash;
    this.label = label;
  }

  /** The decoder for an OAEPParameterSpec: SHA-1 to SHA-512, MGF1, a specified label. */
  static Oaep of(AlgorithmParameterSpec params) throws InvalidAlgorithmParameterException {
    if (!(params instanceof OAEPParameterSpec)) {
      throw new InvalidAlgorithmParameterException("OAEP takes an OAEPParameterSpec, not "
          + params.getClass().getName());
    }
    OAEPParameterSpec spec = (OAEPParameterSpec) params;
    Hashes hash = Hashes.named(spec.getDigestAlgorithm());
    AlgorithmParameterSpec mgf = spec.getMGFParameters();
    Hashes mgfHash = mgf instanceof MGF1ParameterSpec
        ? Hashes.named(((MGF1ParameterSpec) mgf).getDigestAlgorithm()) : null;
    if (hash == null) {
      throw new InvalidAlgorithmParameterException("OAEP takes SHA-1, SHA-224, SHA-256, SHA-384 "
          + "or SHA-512, not " + spec.getDigestAlgorithm());
    }
    if (!"MGF1".equalsIgnoreCase(spec.getMGFAlgorithm()) || mgfHash == null) {
      throw new InvalidAlgorithmParameterException("OAEP takes MGF1 with SHA-1 to SHA-512");
    }
    if (!(spec.getPSource() instanceof PSource.PSpecified)) {
      throw new InvalidAlgorithmParameterException("OAEP takes a PSource.PSpecified label");
    }
    return new Oaep(hash, mgfHash, ((PSource.PSpecified) spec.getPSource()).getValue());
  }

  /** The shortest modulus, in bytes, that holds this encoding. */
  int minimumModulusBytes() {
    return 2 * hash.length() + 2;
  }

  /**
   * The message in {@code em}, the raw decryption as long as the modulus. Null when the block is
   * not an OAEP encoding under these parameters: the caller refuses it with {@link #FAILURE}.
   */
  byte[] decode(byte[] em) {
    int hLen = hash.length();
    byte[] labelHash = hash.newDigest().digest(label);
    byte[] seed = Arrays.copyOfRange(em, 1, 1 + hLen);
    byte[] db = Arrays.copyOfRange(em, 1 + hLen, em.length);
    try {
      Mgf1.mask(mgfHash, db, seed);
      Mgf1.mask(mgfHash, seed, db);
      int wrong = em[0] & 0xFF;
      for (int i = 0; i < hLen; i++) {
        wrong |= (db[i] ^ labelHash[i]) & 0xFF;
      }
      // Past the label hash: zeros, then 0x01, then the message. Every byte is looked at.
      int found = 0;
      int separator = 0;
      int strayByte = 0;
      for (int i = hLen; i < db.length; i++) {
        int b = db[i] & 0xFF;
        int isOne = Bytes.zeroMask(b ^ 1);
        int first = ~found & isOne;
        separator |= first & i;
        found |= isOne;
        strayByte |= ~found & ~Bytes.zeroMask(b);
      }
      int good = Bytes.zeroMask(wrong) & found & ~strayByte;
      return good == 0 ? null : Arrays.copyOfRange(db, separator + 1, db.length);
    } finally {
      Arrays.fill(seed, (byte) 0);
      Arrays.fill(db, (byte) 0);
    }
  }
}
