package org.qorv.provider;

import java.security.SecureRandom;
import java.util.Arrays;

/**
 * PKCS #1 v1.5 encryption padding (00 02, at least eight non-zero bytes, 00, the message),
 * removed here from the card's raw decryption. Every byte of the block is looked at whatever it
 * holds, so that the time does not tell where the padding is wrong; every failure gives one
 * message.
 */
final class Pkcs1 {
  static final String FAILURE = "PKCS #1 v1.5 decryption failed";

  /** The length of a TLS premaster secret. */
  static final int PREMASTER_BYTES = 48;

  private static final int MIN_PADDING_BYTES = 8;

  private Pkcs1() {}

  /**
   * The message in {@code em}, a raw decryption as long as the modulus; it may be empty. Null
   * when the padding is wrong: the caller refuses the block with {@link #FAILURE}.
   */
  static byte[] unpad(byte[] em) {
    int wrong = (em[0] & 0xFF) | ((em[1] & 0xFF) ^ 2);
    int found = 0;
    int separator = 0;
    for (int i = 2; i < em.length; i++) {
      int isZero = Bytes.zeroMask(em[i] & 0xFF);
      separator |= ~found & isZero & i;
      found |= isZero;
    }
    int paddingTooShort = Bytes.lessMask(separator, 2 + MIN_PADDING_BYTES);
    int good = Bytes.zeroMask(wrong) & found & ~paddingTooShort;
    return good == 0 ? null : Arrays.copyOfRange(em, separator + 1, em.length);
  }

  /**
   * A TLS RSA premaster secret from {@code em}: its last 48 bytes when the block is a PKCS #1
   * v1.5 encryption of exactly 48 bytes, else 48 random bytes, chosen without a branch on the
   * block. No outcome is an exception, so nothing tells a caller whether the padding was right
   * (RFC 5246, 7.4.7.1); the handshake that follows fails with a random secret.
   */
  static byte[] premasterSecret(byte[] em, SecureRandom random) {
    byte[] fake = new byte[PREMASTER_BYTES];
    random.nextBytes(fake);
    int k = em.length;
    int separatorAt = k - PREMASTER_BYTES - 1;
    if (separatorAt < 2 + MIN_PADDING_BYTES) {
      return fake;  // the key is too short for 48 bytes: its length is no secret
    }
    int wrong = (em[0] & 0xFF) | ((em[1] & 0xFF) ^ 2) | (em[separatorAt] & 0xFF);
    for (int i = 2; i < separatorAt; i++) {
      wrong |= Bytes.zeroMask(em[i] & 0xFF) & 1;
    }
    int useFake = ~Bytes.zeroMask(wrong);
    byte[] secret = Arrays.copyOfRange(em, separatorAt + 1, k);
    for (int i = 0; i < PREMASTER_BYTES; i++) {
      secret[i] = (byte) ((secret[i] & ~useFake) | (fake[i] & useFake));
    }
    Arrays.fill(fake, (byte) 0);
    return secret;
  }
}
