package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.security.Key;
import java.security.MessageDigest;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Security;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.AlgorithmParameterSpec;
import java.security.spec.MGF1ParameterSpec;
import java.util.Arrays;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import javax.crypto.spec.OAEPParameterSpec;
import javax.crypto.spec.PSource;
import javax.crypto.spec.SecretKeySpec;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import org.qorv.provider.CardPrivateKey;

/** RSA ciphers with the card's keys, against SunJCE on the same key pairs. */
class ProviderCipherSoftHsmTest {
  private static final byte[] MESSAGE = "for the card's eyes only".getBytes(StandardCharsets.UTF_8);

  @ParameterizedTest
  @MethodSource("org.qorv.test.ProviderFixture#keySizes")
  void theTransformationInEncryptModeEqualsSunJces(Token.StoredObject key) throws Exception {
    CardPrivateKey cardKey = ProviderFixture.cardKey(key);
    PrivateKey software = ProviderFixture.softwareKey(key);
    byte[] block = new byte[key.bits() / 8];
    Arrays.fill(block, (byte) 0x5A);
    Map<String, byte[]> inputs = Map.of("RSA/ECB/PKCS1Padding", MESSAGE,
        "RSA/ECB/NoPadding", block, "RSA/NONE/NoPadding", MESSAGE);
    for (Map.Entry<String, byte[]> input : inputs.entrySet()) {
      Cipher card = Cipher.getInstance(input.getKey());
      card.init(Cipher.ENCRYPT_MODE, cardKey);
      byte[] transformed = card.doFinal(input.getValue());
      assertSame(ProviderFixture.PROVIDER, card.getProvider());
      Cipher jdk = Cipher.getInstance(input.getKey().replace("NONE", "ECB"), "SunJCE");
      jdk.init(Cipher.ENCRYPT_MODE, software);
      assertArrayEquals(jdk.doFinal(input.getValue()), transformed, input.getKey());
    }
  }

  @ParameterizedTest
  @MethodSource("org.qorv.test.ProviderFixture#keySizes")
  void decryptModeUndoesSunJcesEncryption(Token.StoredObject key) throws Exception {
    CardPrivateKey cardKey = ProviderFixture.cardKey(key);
    RSAPublicKey publicKey = ProviderFixture.publicKey(key);
    Map<String, AlgorithmParameterSpec> transformations = new LinkedHashMap<>();
    transformations.put("RSA/ECB/PKCS1Padding", null);
    transformations.put("RSA/ECB/OAEPWithSHA-1AndMGF1Padding", null);
    transformations.put("RSA/ECB/OAEPWithSHA-256AndMGF1Padding", null);
    transformations.put("RSA/ECB/OAEPPadding", new OAEPParameterSpec("SHA-256", "MGF1",
        MGF1ParameterSpec.SHA256, new PSource.PSpecified("a label".getBytes(StandardCharsets.UTF_8))));
    transformations.put("RSA/ECB/OAEPPadding ", new OAEPParameterSpec("SHA-1", "MGF1",
        MGF1ParameterSpec.SHA256, PSource.PSpecified.DEFAULT));
    for (Map.Entry<String, AlgorithmParameterSpec> t : transformations.entrySet()) {
      String name = t.getKey().trim();
      Cipher jdk = Cipher.getInstance(name, "SunJCE");
      jdk.init(Cipher.ENCRYPT_MODE, publicKey, t.getValue());
      byte[] ciphertext = jdk.doFinal(MESSAGE);
      Cipher card = Cipher.getInstance(name);
      card.init(Cipher.DECRYPT_MODE, cardKey, t.getValue());
      assertArrayEquals(MESSAGE, card.doFinal(ciphertext), t.getKey());
      assertSame(ProviderFixture.PROVIDER, card.getProvider());
    }
    // an empty message: the card's raw decryption, unpadded here, gives nothing back
    Cipher pkcs1 = Cipher.getInstance("RSA/ECB/PKCS1Padding", "SunJCE");
    pkcs1.init(Cipher.ENCRYPT_MODE, publicKey);
    byte[] emptyMessage = pkcs1.doFinal(new byte[0]);
    Cipher toEmpty = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    toEmpty.init(Cipher.DECRYPT_MODE, cardKey);
    assertArrayEquals(new byte[0], toEmpty.doFinal(emptyMessage));
    // raw: the whole block, as SunJCE gives it with the software key
    byte[] raw = new byte[key.bits() / 8];
    raw[5] = 1;
    raw[raw.length - 1] = 7;
    Cipher jdk = Cipher.getInstance("RSA/ECB/NoPadding", "SunJCE");
    jdk.init(Cipher.ENCRYPT_MODE, publicKey);
    byte[] ciphertext = jdk.doFinal(raw);
    Cipher card = Cipher.getInstance("RSA/ECB/NoPadding");
    card.init(Cipher.DECRYPT_MODE, cardKey);
    assertArrayEquals(raw, card.doFinal(ciphertext));
  }

  /**
   * A name of the form OAEPWith{digest}AndMGF1Padding leaves MGF1's digest open: SunJCE takes
   * SHA-1, BouncyCastle (and Android's Conscrypt) the OAEP digest. A sender that names it
   * encrypts with the platform's first RSA provider, and the card decrypts what it sent, with
   * that provider first among the others and with SunJCE first.
   */
  @ParameterizedTest
  @MethodSource("org.qorv.test.ProviderFixture#keySizes")
  void anOaepNameMeansWhatThePlatformsFirstProviderMeans(Token.StoredObject key)
      throws Exception {
    CardPrivateKey cardKey = ProviderFixture.cardKey(key);
    RSAPublicKey publicKey = ProviderFixture.publicKey(key);
    Map<String, String> mgfDigests = new LinkedHashMap<>();
    for (Provider first : List.of(new BouncyCastleProvider(), Security.getProvider("SunJCE"))) {
      boolean added = Security.getProvider(first.getName()) == null;
      if (added) {
        Security.insertProviderAt(first, 2);  // just after the card's, which is first of all
      }
      try {
        for (String digest : List.of("SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512")) {
          String name = "RSA/ECB/OAEPWith" + digest + "AndMGF1Padding";
          Cipher sender = Cipher.getInstance(name);
          sender.init(Cipher.ENCRYPT_MODE, publicKey);
          assertEquals(first.getName(), sender.getProvider().getName(), name);
          byte[] ciphertext = sender.doFinal(MESSAGE);
          Cipher card = Cipher.getInstance(name);
          card.init(Cipher.DECRYPT_MODE, cardKey);
          assertArrayEquals(MESSAGE, card.doFinal(ciphertext), first.getName() + ", " + name);
          assertSame(ProviderFixture.PROVIDER, card.getProvider());
          OAEPParameterSpec sent = sender.getParameters().getParameterSpec(
              OAEPParameterSpec.class);
          OAEPParameterSpec taken = card.getParameters().getParameterSpec(
              OAEPParameterSpec.class);
          assertEquals(digest, taken.getDigestAlgorithm());
          String mgf = ((MGF1ParameterSpec) taken.getMGFParameters()).getDigestAlgorithm();
          assertEquals(((MGF1ParameterSpec) sent.getMGFParameters()).getDigestAlgorithm(), mgf,
              first.getName() + ", " + name);
          mgfDigests.put(first.getName() + " " + digest, mgf);
        }
      } finally {
        if (added) {
          Security.removeProvider(first.getName());
        }
      }
    }
    assertEquals("SHA-256", mgfDigests.get("BC SHA-256"));
    assertEquals("SHA-1", mgfDigests.get("SunJCE SHA-256"));
  }

  @ParameterizedTest
  @MethodSource("org.qorv.test.ProviderFixture#keySizes")
  void unwrapGivesTheKeySunJceWrapped(Token.StoredObject key) throws Exception {
    Key aes = new SecretKeySpec(MessageDigest.getInstance("SHA-256").digest(MESSAGE), "AES");
    for (String name : List.of("RSA/ECB/PKCS1Padding", "RSA/ECB/OAEPWithSHA-256AndMGF1Padding")) {
      Cipher jdk = Cipher.getInstance(name, "SunJCE");
      jdk.init(Cipher.WRAP_MODE, ProviderFixture.publicKey(key));
      Cipher card = Cipher.getInstance(name);
      card.init(Cipher.UNWRAP_MODE, ProviderFixture.cardKey(key));
      assertEquals(aes, card.unwrap(jdk.wrap(aes), "AES", Cipher.SECRET_KEY), name);
    }
  }

  /**
   * Blocks that fail the OAEP check at each place it can fail, encrypted raw: every one gives
   * the same error, as does a tampered SunJCE ciphertext and one that is not below the modulus.
   */
  @ParameterizedTest
  @MethodSource("org.qorv.test.ProviderFixture#keySizes")
  void everyOaepFailureGivesTheOneError(Token.StoredObject key) throws Exception {
    RSAPublicKey publicKey = ProviderFixture.publicKey(key);
    int k = key.bits() / 8;
    Cipher raw = Cipher.getInstance("RSA/ECB/NoPadding", "SunJCE");
    raw.init(Cipher.ENCRYPT_MODE, publicKey);
    Map<String, byte[]> ciphertexts = new LinkedHashMap<>();
    for (OaepDefect defect : OaepDefect.values()) {
      ciphertexts.put(defect.name(), raw.doFinal(defect.block(k, MESSAGE)));
    }
    Cipher jdk = Cipher.getInstance("RSA/ECB/OAEPWithSHA-256AndMGF1Padding", "SunJCE");
    jdk.init(Cipher.ENCRYPT_MODE, publicKey);
    for (int at : new int[] {0, 1, k / 2, k - 1}) {
      byte[] tampered = jdk.doFinal(MESSAGE);
      tampered[at] ^= 0x01;
      ciphertexts.put("SunJCE's, byte " + at + " flipped", tampered);
    }
    ciphertexts.put("the modulus itself", ProviderFixture.publicKey(key).getModulus()
        .toByteArray());

    Cipher card = Cipher.getInstance("RSA/ECB/OAEPWithSHA-256AndMGF1Padding");
    card.init(Cipher.DECRYPT_MODE, ProviderFixture.cardKey(key));
    assertArrayEquals(MESSAGE, card.doFinal(raw.doFinal(OaepDefect.NONE.block(k, MESSAGE))),
        "the fixture's own block is right");
    Set<String> messages = new HashSet<>();
    for (Map.Entry<String, byte[]> c : ciphertexts.entrySet()) {
      if (c.getKey().equals("NONE")) {
        continue;
      }
      byte[] ciphertext = c.getValue().length > k
          ? Arrays.copyOfRange(c.getValue(), 1, c.getValue().length) : c.getValue();
      BadPaddingException refusal = assertThrows(BadPaddingException.class,
          () -> card.doFinal(ciphertext), c.getKey());
      messages.add(refusal.getMessage());
      // A block below the modulus reaches the padding check, whose refusal must cost what a
      // result costs: no stack trace. One not below it (the modulus itself, or a flipped first
      // byte that carried the block past it) is refused on public data alone before the card.
      if (new BigInteger(1, ciphertext).compareTo(publicKey.getModulus()) < 0) {
        assertEquals(0, refusal.getStackTrace().length, c.getKey());
      }
    }
    assertEquals(Set.of("OAEP decryption failed"), messages);
  }

  /** OAEP blocks (SHA-256, MGF1 with SHA-1, empty label) with one fault each. */
  enum OaepDefect {
    NONE, FIRST_BYTE_NOT_ZERO, LABEL_HASH_WRONG, STRAY_BYTE_IN_THE_ZEROS, NO_SEPARATOR;

    byte[] block(int k, byte[] message) throws Exception {
      MessageDigest sha256 = MessageDigest.getInstance("SHA-256");
      int hLen = sha256.getDigestLength();
      byte[] db = new byte[k - hLen - 1];
      System.arraycopy(sha256.digest(), 0, db, 0, hLen);
      db[db.length - message.length - 1] = 1;
      System.arraycopy(message, 0, db, db.length - message.length, message.length);
      switch (this) {
        case LABEL_HASH_WRONG -> db[3] ^= 0x40;
        case STRAY_BYTE_IN_THE_ZEROS -> db[hLen + 2] = 0x11;
        case NO_SEPARATOR -> Arrays.fill(db, hLen, db.length, (byte) 0);
        default -> { }
      }
      byte[] seed = new byte[hLen];
      Arrays.fill(seed, (byte) 0x3C);
      xor(db, mgf1(seed, db.length));
      byte[] maskedSeed = seed.clone();
      xor(maskedSeed, mgf1(db, hLen));
      byte[] em = new byte[k];
      em[0] = (byte) (this == FIRST_BYTE_NOT_ZERO ? 1 : 0);
      System.arraycopy(maskedSeed, 0, em, 1, hLen);
      System.arraycopy(db, 0, em, 1 + hLen, db.length);
      return em;
    }

    private static byte[] mgf1(byte[] seed, int length) throws Exception {
      MessageDigest sha1 = MessageDigest.getInstance("SHA-1");
      byte[] mask = new byte[length];
      for (int counter = 0, done = 0; done < length; counter++) {
        sha1.update(seed);
        sha1.update(new byte[] {0, 0, (byte) (counter >> 8), (byte) counter});
        byte[] block = sha1.digest();
        int n = Math.min(block.length, length - done);
        System.arraycopy(block, 0, mask, done, n);
        done += n;
      }
      return mask;
    }

    private static void xor(byte[] target, byte[] mask) {
      for (int i = 0; i < target.length; i++) {
        target[i] ^= mask[i];
      }
    }
  }
}
