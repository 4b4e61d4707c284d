package org.qorv.provider;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.InvalidKeyException;
import java.security.Key;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.Provider;
import java.security.Security;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.AlgorithmParameterSpec;
import java.security.spec.MGF1ParameterSpec;
import java.util.List;
import javax.crypto.Cipher;
import javax.crypto.KeyGenerator;
import javax.crypto.SecretKey;
import javax.crypto.spec.OAEPParameterSpec;
import javax.crypto.spec.PSource;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.qorv.card.CardKeys;

/**
 * The provider's RSA Cipher in each of its roles, call for call against SunJCE on software key
 * pairs: with a key that is not the card's it is the platform's cipher; with a card key whose
 * card operation is a stand-in computing with the software private key, it is the card's. No
 * card is needed.
 */
class CardCipherTest {
  private static final byte[] MESSAGE = "one block for the cipher".getBytes(StandardCharsets.UTF_8);
  private static final Provider PROVIDER = new QorvProvider();
  private static KeyPair pair;

  /** A transformation, with the parameters its init is given (or null). */
  private record Case(String transformation, AlgorithmParameterSpec params) {
    @Override
    public String toString() {
      return transformation + (params == null ? "" : " with parameters");
    }
  }

  private static final List<Case> DECRYPTIONS = List.of(
      new Case("RSA/ECB/PKCS1Padding", null),
      new Case("RSA/ECB/NoPadding", null),
      new Case("RSA/ECB/OAEPWithSHA-256AndMGF1Padding", null),
      new Case("RSA/ECB/OAEPPadding", new OAEPParameterSpec("SHA-512", "MGF1",
          MGF1ParameterSpec.SHA1, new PSource.PSpecified(new byte[] {1, 2, 3}))));

  @BeforeAll
  static void installFirst() throws GeneralSecurityException {
    Security.insertProviderAt(PROVIDER, 1);
    KeyPairGenerator generator = KeyPairGenerator.getInstance("RSA");
    generator.initialize(2048);
    pair = generator.generateKeyPair();
  }

  @AfterAll
  static void uninstall() {
    Security.removeProvider(PROVIDER.getName());
  }

  @Test
  void aKeyNotTheCardsGoesToThePlatformsCipherCallForCall() throws Exception {
    for (Case c : DECRYPTIONS) {
      Cipher ours = Cipher.getInstance(c.transformation, PROVIDER);
      Cipher jdk = Cipher.getInstance(c.transformation, "SunJCE");
      for (int mode : new int[] {Cipher.ENCRYPT_MODE, Cipher.DECRYPT_MODE}) {
        Key key = mode == Cipher.ENCRYPT_MODE ? pair.getPublic() : pair.getPrivate();
        ours.init(mode, key, c.params);
        jdk.init(mode, key, c.params);
        String what = c + ", mode " + mode;
        assertEquals(jdk.getBlockSize(), ours.getBlockSize(), what);
        assertEquals(jdk.getOutputSize(MESSAGE.length), ours.getOutputSize(MESSAGE.length), what);
        assertArrayEquals(jdk.getIV(), ours.getIV(), what);
        assertEquals(encoded(jdk), encoded(ours), what);
      }
      ours.init(Cipher.ENCRYPT_MODE, pair.getPublic(), c.params);
      jdk.init(Cipher.DECRYPT_MODE, pair.getPrivate(), c.params);
      assertArrayEquals(padded(c, MESSAGE), jdk.doFinal(inTwoParts(ours, MESSAGE)), c.toString());
      jdk.init(Cipher.ENCRYPT_MODE, pair.getPublic(), c.params);
      ours.init(Cipher.DECRYPT_MODE, pair.getPrivate(), c.params);
      assertArrayEquals(padded(c, MESSAGE), inTwoParts(ours, jdk.doFinal(MESSAGE)), c.toString());
    }
  }

  @Test
  void aKeyNotTheCardsWrapsAndUnwrapsOnThePlatform() throws Exception {
    SecretKey aes = KeyGenerator.getInstance("AES").generateKey();
    Cipher ours = Cipher.getInstance("RSA/ECB/PKCS1Padding", PROVIDER);
    ours.init(Cipher.WRAP_MODE, pair.getPublic());
    byte[] wrapped = ours.wrap(aes);
    Cipher jdk = Cipher.getInstance("RSA/ECB/PKCS1Padding", "SunJCE");
    jdk.init(Cipher.UNWRAP_MODE, pair.getPrivate());
    assertEquals(aes, jdk.unwrap(wrapped, "AES", Cipher.SECRET_KEY));
    ours.init(Cipher.UNWRAP_MODE, pair.getPrivate());
    assertEquals(aes, ours.unwrap(wrapped, "AES", Cipher.SECRET_KEY));
  }

  /**
   * A question before the init makes the JCA keep the first provider it finds, this one, with
   * no key to choose by; the key given after still goes to the platform.
   */
  @Test
  void askedBeforeItsInitTheCipherPassesAnotherKeyOn() throws Exception {
    Cipher early = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    assertEquals(0, early.getBlockSize());
    assertNull(early.getParameters());
    assertSame(PROVIDER, early.getProvider());
    early.init(Cipher.ENCRYPT_MODE, pair.getPublic());
    Cipher jdk = Cipher.getInstance("RSA/ECB/PKCS1Padding", "SunJCE");
    jdk.init(Cipher.DECRYPT_MODE, pair.getPrivate());
    assertArrayEquals(MESSAGE, jdk.doFinal(early.doFinal(MESSAGE)));
  }

  @Test
  void aCardKeyDecryptsAndTransformsAsTheJdkDoesWithTheSoftwareKey() throws Exception {
    CardPrivateKey card = cardKey(CardKeys.SIGN | CardKeys.DECRYPT);
    for (Case c : DECRYPTIONS) {
      Cipher jdk = Cipher.getInstance(c.transformation, "SunJCE");
      jdk.init(Cipher.ENCRYPT_MODE, pair.getPublic(), c.params);
      Cipher ours = Cipher.getInstance(c.transformation, PROVIDER);
      ours.init(Cipher.DECRYPT_MODE, card, c.params);
      assertEquals(256, ours.getOutputSize(1), c.toString());
      assertEquals(0, ours.getBlockSize(), c.toString());
      assertNull(ours.getIV(), c.toString());
      assertArrayEquals(padded(c, MESSAGE), inTwoParts(ours, jdk.doFinal(MESSAGE)), c.toString());
      if (c.params != null) {
        assertEquals(encoded(jdk), encoded(ours), c.toString());
      }
    }
    for (String transformation : new String[] {"RSA/ECB/PKCS1Padding", "RSA/ECB/NoPadding"}) {
      Cipher jdk = Cipher.getInstance(transformation, "SunJCE");
      jdk.init(Cipher.ENCRYPT_MODE, pair.getPrivate());
      Cipher ours = Cipher.getInstance(transformation, PROVIDER);
      ours.init(Cipher.ENCRYPT_MODE, card);
      assertArrayEquals(jdk.doFinal(MESSAGE), inTwoParts(ours, MESSAGE), transformation);
    }
  }

  @Test
  void aFailedInitLeavesNoRoleBehind() throws Exception {
    Cipher cipher = Cipher.getInstance("RSA/ECB/OAEPPadding", PROVIDER);
    OAEPParameterSpec spec = (OAEPParameterSpec) DECRYPTIONS.get(3).params;
    cipher.init(Cipher.DECRYPT_MODE, pair.getPrivate(), spec);
    assertNotNull(cipher.getParameters(), "the platform's cipher tells its parameters");
    InvalidKeyException refused = assertThrows(InvalidKeyException.class,
        () -> cipher.init(Cipher.DECRYPT_MODE, cardKey(CardKeys.SIGN), spec));
    assertEquals("the card's key \"label\" may not decrypt (CKA_DECRYPT is false)",
        refused.getMessage());
    assertNull(cipher.getParameters(), "nor does the card key it refused");

    cipher.init(Cipher.DECRYPT_MODE, cardKey(CardKeys.DECRYPT), spec);
    assertNotNull(cipher.getParameters(), "the card's cipher tells its parameters");
    assertThrows(InvalidKeyException.class, () -> cipher.init(Cipher.DECRYPT_MODE, null, spec));
    assertNull(cipher.getParameters());
  }

  // A card key of the software pair whose card operation is computed with its private key.
  private static CardPrivateKey cardKey(int usage) {
    return new CardPrivateKey(null, "label", (RSAPublicKey) pair.getPublic(), new PinGroup(),
        "2468".toCharArray(), null, usage, (decrypt, padding, data) -> {
          try {
            Cipher jdk = Cipher.getInstance(padding ? "RSA/ECB/PKCS1Padding" : "RSA/ECB/NoPadding",
                "SunJCE");
            jdk.init(Cipher.ENCRYPT_MODE, pair.getPrivate());
            return jdk.doFinal(data);
          } catch (GeneralSecurityException e) {
            throw new AssertionError(e);
          }
        });
  }

  // The cipher's result of the data given in two updates: the first into an array of the
  // caller's, the last into another at an offset.
  private static byte[] inTwoParts(Cipher cipher, byte[] data) throws GeneralSecurityException {
    int half = data.length / 2;
    byte[] output = new byte[7 + cipher.getOutputSize(data.length)];
    int written = cipher.update(data, 0, half, output, 7);
    written += cipher.doFinal(data, half, data.length - half, output, 7 + written);
    return java.util.Arrays.copyOfRange(output, 7, 7 + written);
  }

  // What decrypting the message gives: the message, or with no padding the whole block.
  private static byte[] padded(Case c, byte[] message) {
    return c.transformation.endsWith("NoPadding") ? Bytes.leftPad(message, 256) : message;
  }

  private static String encoded(Cipher cipher) throws java.io.IOException {
    return cipher.getParameters() == null ? "none"
        : java.util.Arrays.toString(cipher.getParameters().getEncoded());
  }
}
