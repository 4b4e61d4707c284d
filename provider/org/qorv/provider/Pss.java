package org.qorv.provider;

import java.security.InvalidAlgorithmParameterException;
import java.security.MessageDigest;
import java.security.SecureRandom;
import java.security.spec.AlgorithmParameterSpec;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.PSSParameterSpec;

/** EMSA-PSS: the parameters this provider takes and the encoding the card then signs raw. */
final class Pss {
  private Pss() {}

  /**
   * The message digest of parameters this provider takes, as the platform's providers take
   * them: SHA-1, SHA-224, SHA-256, SHA-384 or SHA-512 for the message, MGF1 with any of these
   * (see {@link #mgfDigest}), trailer field 1.
   */
  static Hashes check(AlgorithmParameterSpec params) throws InvalidAlgorithmParameterException {
    if (!(params instanceof PSSParameterSpec)) {
      throw new InvalidAlgorithmParameterException("RSASSA-PSS takes a PSSParameterSpec, not "
          + (params == null ? "null" : params.getClass().getName()));
    }
    PSSParameterSpec spec = (PSSParameterSpec) params;
    Hashes hash = Hashes.named(spec.getDigestAlgorithm());
    if (hash == null) {
      throw new InvalidAlgorithmParameterException("RSASSA-PSS takes SHA-1, SHA-224, SHA-256, "
          + "SHA-384 or SHA-512, not " + spec.getDigestAlgorithm());
    }
    AlgorithmParameterSpec mgf = spec.getMGFParameters();
    if (!"MGF1".equalsIgnoreCase(spec.getMGFAlgorithm()) || !(mgf instanceof MGF1ParameterSpec)
        || Hashes.named(((MGF1ParameterSpec) mgf).getDigestAlgorithm()) == null) {
      throw new InvalidAlgorithmParameterException("RSASSA-PSS takes MGF1 with SHA-1, SHA-224, "
          + "SHA-256, SHA-384 or SHA-512");
    }
    if (spec.getTrailerField() != PSSParameterSpec.TRAILER_FIELD_BC) {
      throw new InvalidAlgorithmParameterException("RSASSA-PSS takes trailer field 1, not "
          + spec.getTrailerField());
    }
    return hash;
  }

  /** The MGF1 digest of parameters that {@link #check} took. */
  static Hashes mgfDigest(PSSParameterSpec spec) {
    return Hashes.named(((MGF1ParameterSpec) spec.getMGFParameters()).getDigestAlgorithm());
  }

  /** The longest salt a key of {@code modulusBits} allows with {@code hash}. */
  static int maxSalt(Hashes hash, int modulusBits) {
    return encodedLength(modulusBits) - hash.length() - 2;
  }

  private static int encodedLength(int modulusBits) {
    return (modulusBits - 1 + 7) / 8;
  }

  /**
   * The encoded message for {@code messageHash}, as long as the modulus, so that the card's raw
   * private-key operation turns it into the signature; MGF1 made with {@code mgf}. The salt
   * must fit (see maxSalt).
   */
  static byte[] encode(byte[] messageHash, Hashes hash, Hashes mgf, int saltLength,
      int modulusBits, SecureRandom random) {
    int emBits = modulusBits - 1;
    int emLength = encodedLength(modulusBits);
    byte[] salt = new byte[saltLength];
    random.nextBytes(salt);
    MessageDigest digest = hash.newDigest();
    digest.update(new byte[8]);
    digest.update(messageHash);
    digest.update(salt);
    byte[] h = digest.digest();
    byte[] db = new byte[emLength - h.length - 1];
    db[db.length - saltLength - 1] = 1;
    System.arraycopy(salt, 0, db, db.length - saltLength, saltLength);
    Mgf1.mask(mgf, h, db);
    db[0] &= (byte) (0xFF >>> (8 * emLength - emBits));
    byte[] em = new byte[emLength];
    System.arraycopy(db, 0, em, 0, db.length);
    System.arraycopy(h, 0, em, db.length, h.length);
    em[emLength - 1] = (byte) 0xBC;
    return Bytes.leftPad(em, (modulusBits + 7) / 8);
  }
}
