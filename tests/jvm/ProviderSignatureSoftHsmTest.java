package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.security.InvalidAlgorithmParameterException;
import java.security.InvalidKeyException;
import java.security.MessageDigest;
import java.security.PrivateKey;
import java.security.Signature;
import java.security.SignatureException;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.PSSParameterSpec;
import java.util.List;
import java.util.Map;
import javax.crypto.Cipher;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import org.qorv.provider.CardPrivateKey;

/** Signatures with the card's keys, against the JDK's on the same key pairs. */
class ProviderSignatureSoftHsmTest {
  private static final byte[] MESSAGE = "signed by the card through the JCA"
      .getBytes(StandardCharsets.UTF_8);
  private static final List<String> DIGESTS = List.of("SHA-256", "SHA-384", "SHA-512");

  @ParameterizedTest
  @MethodSource("org.qorv.test.ProviderFixture#keySizes")
  void pkcs1SignaturesEqualSunRsaSigns(Token.StoredObject key) throws Exception {
    CardPrivateKey cardKey = ProviderFixture.cardKey(key);
    PrivateKey software = ProviderFixture.softwareKey(key);
    for (String algorithm : List.of("SHA1withRSA", "SHA224withRSA", "SHA256withRSA",
        "SHA384withRSA", "SHA512withRSA")) {
      Signature card = Signature.getInstance(algorithm);
      card.initSign(cardKey);
      card.update(MESSAGE);
      byte[] signature = card.sign();
      assertSame(ProviderFixture.PROVIDER, card.getProvider(), algorithm);
      Signature jdk = Signature.getInstance(algorithm, "SunRsaSign");
      jdk.initSign(software);
      jdk.update(MESSAGE);
      assertArrayEquals(jdk.sign(), signature, algorithm);
    }
  }

  @ParameterizedTest
  @MethodSource("org.qorv.test.ProviderFixture#keySizes")
  void noneWithRsaSignsADigestInfoOrAnyBytesUpToKMinus11(Token.StoredObject key)
      throws Exception {
    CardPrivateKey cardKey = ProviderFixture.cardKey(key);
    Cipher jdk = Cipher.getInstance("RSA/ECB/PKCS1Padding", "SunJCE");
    jdk.init(Cipher.ENCRYPT_MODE, ProviderFixture.softwareKey(key));
    byte[] digestInfo = Bytes.sha256DigestInfo(MESSAGE);
    byte[] longest = new byte[key.bits() / 8 - 11];
    longest[0] = 0x7F;
    for (byte[] data : List.of(digestInfo, longest, new byte[0])) {
      Signature card = Signature.getInstance("NONEwithRSA");
      card.initSign(cardKey);
      card.update(data);
      assertArrayEquals(jdk.doFinal(data), card.sign());
    }
    Signature tooLong = Signature.getInstance("NONEwithRSA");
    tooLong.initSign(cardKey);
    tooLong.update(new byte[longest.length + 1]);
    SignatureException e = assertThrows(SignatureException.class, tooLong::sign);
    assertTrue(e.getMessage().contains("at most " + longest.length), e.getMessage());
  }

  @ParameterizedTest
  @MethodSource("org.qorv.test.ProviderFixture#keySizes")
  void pssSignaturesOfEverySaltLengthVerifyWithSunRsaSign(Token.StoredObject key)
      throws Exception {
    CardPrivateKey cardKey = ProviderFixture.cardKey(key);
    for (String digest : DIGESTS) {
      int hashLength = MessageDigest.getInstance(digest).getDigestLength();
      int maxSalt = (key.bits() - 1 + 7) / 8 - hashLength - 2;
      for (int salt : List.of(0, 20, hashLength, maxSalt)) {
        PSSParameterSpec spec = pss(digest, salt);
        Signature card = Signature.getInstance("RSASSA-PSS");
        card.initSign(cardKey);
        card.setParameter(spec);
        card.update(MESSAGE);
        byte[] signature = card.sign();
        Signature jdk = Signature.getInstance("RSASSA-PSS", "SunRsaSign");
        jdk.setParameter(spec);
        jdk.initVerify(ProviderFixture.publicKey(key));
        jdk.update(MESSAGE);
        assertTrue(jdk.verify(signature), digest + ", salt " + salt);
      }
      Signature card = Signature.getInstance("RSASSA-PSS", ProviderFixture.PROVIDER);
      card.setParameter(pss(digest, maxSalt + 1));
      InvalidKeyException e = assertThrows(InvalidKeyException.class,
          () -> card.initSign(cardKey));
      assertTrue(e.getMessage().contains("at most " + maxSalt), e.getMessage());
    }
  }

  @ParameterizedTest
  @MethodSource("org.qorv.test.ProviderFixture#keySizes")
  void theNamesTheJdkAndAndroidUseForPssReachTheCard(Token.StoredObject key) throws Exception {
    CardPrivateKey cardKey = ProviderFixture.cardKey(key);
    Map<String, String> fixed = Map.of("SHA256withRSA/PSS", "SHA-256",
        "SHA384withRSA/PSS", "SHA-384", "SHA512withRSA/PSS", "SHA-512");
    for (String name : List.of("RSASSA-PSS", "PSS", "1.2.840.113549.1.1.10",
        "SHA256withRSA/PSS", "SHA384withRSA/PSS", "SHA512withRSA/PSS")) {
      String digest = fixed.getOrDefault(name, "SHA-256");
      PSSParameterSpec spec = pss(digest, MessageDigest.getInstance(digest).getDigestLength());
      Signature card = Signature.getInstance(name);
      if (!fixed.containsKey(name)) {
        card.setParameter(spec);
      }
      card.initSign(cardKey);
      card.update(MESSAGE);
      byte[] signature = card.sign();
      assertSame(ProviderFixture.PROVIDER, card.getProvider(), name);
      // verification goes to the platform, through the same Signature object's name
      Signature verifier = Signature.getInstance(name, ProviderFixture.PROVIDER);
      verifier.setParameter(spec);
      verifier.initVerify(ProviderFixture.publicKey(key));
      verifier.update(MESSAGE);
      assertTrue(verifier.verify(signature), name);
    }
  }

  @ParameterizedTest
  @MethodSource("org.qorv.test.ProviderFixture#keySizes")
  void unsupportedPssParametersAreRefused(Token.StoredObject key) throws Exception {
    CardPrivateKey cardKey = ProviderFixture.cardKey(key);
    Map<String, java.security.spec.AlgorithmParameterSpec> refused = Map.of(
        "SHA-512/256", pss("SHA-512/256", 32),
        "MGF1 with SHA3-256", new PSSParameterSpec("SHA-256", "MGF1",
            new MGF1ParameterSpec("SHA3-256"), 32, 1),
        "trailer field 2", new PSSParameterSpec("SHA-256", "MGF1", MGF1ParameterSpec.SHA256,
            32, 2),
        "not a PSS spec", MGF1ParameterSpec.SHA256);
    for (Map.Entry<String, java.security.spec.AlgorithmParameterSpec> c : refused.entrySet()) {
      Signature card = Signature.getInstance("RSASSA-PSS", ProviderFixture.PROVIDER);
      card.initSign(cardKey);
      InvalidAlgorithmParameterException e = assertThrows(
          InvalidAlgorithmParameterException.class, () -> card.setParameter(c.getValue()),
          c.getKey());
      assertTrue(e.getMessage().startsWith("RSASSA-PSS takes"), e.getMessage());
    }
    Signature unset = Signature.getInstance("RSASSA-PSS", ProviderFixture.PROVIDER);
    unset.initSign(cardKey);
    assertThrows(SignatureException.class, () -> unset.update(MESSAGE));
  }

  /**
   * The PSS parameters the platform's provider takes, the card's key takes as well, set before
   * initSign or after it: SHA-1 to SHA-512 for the message and for MGF1, apart or the same. A
   * salt too long for the key fails as SunRsaSign fails it: at initSign when set before, at
   * setParameter when set after.
   */
  @ParameterizedTest
  @MethodSource("org.qorv.test.ProviderFixture#keySizes")
  void pssParametersWorkBeforeOrAfterInitSignAsTheJdksProviderTakesThem(Token.StoredObject key)
      throws Exception {
    CardPrivateKey cardKey = ProviderFixture.cardKey(key);
    for (String digest : List.of("SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512")) {
      for (MGF1ParameterSpec mgf : List.of(MGF1ParameterSpec.SHA1, MGF1ParameterSpec.SHA256,
          MGF1ParameterSpec.SHA512)) {
        int hashLength = MessageDigest.getInstance(digest).getDigestLength();
        int maxSalt = (key.bits() - 1 + 7) / 8 - hashLength - 2;
        for (int salt : List.of(0, hashLength, maxSalt)) {
          PSSParameterSpec spec = new PSSParameterSpec(digest, "MGF1", mgf, salt, 1);
          String what = digest + ", MGF1 " + mgf.getDigestAlgorithm() + ", salt " + salt;
          for (boolean first : new boolean[] {true, false}) {
            Signature card = Signature.getInstance("RSASSA-PSS");
            if (first) {
              card.setParameter(spec);
            }
            card.initSign(cardKey);
            if (!first) {
              card.setParameter(spec);
            }
            card.update(MESSAGE);
            byte[] signature = card.sign();
            assertSame(ProviderFixture.PROVIDER, card.getProvider(), what);
            Signature jdk = Signature.getInstance("RSASSA-PSS", "SunRsaSign");
            jdk.setParameter(spec);
            jdk.initVerify(ProviderFixture.publicKey(key));
            jdk.update(MESSAGE);
            assertTrue(jdk.verify(signature), what + (first ? ", set first" : ", set after"));
          }
        }
        PSSParameterSpec tooLong = new PSSParameterSpec(digest, "MGF1", mgf, maxSalt + 1, 1);
        Signature before = Signature.getInstance("RSASSA-PSS");
        before.setParameter(tooLong);
        assertThrows(InvalidKeyException.class, () -> before.initSign(cardKey), digest);
        Signature after = Signature.getInstance("RSASSA-PSS");
        after.initSign(cardKey);
        assertThrows(InvalidAlgorithmParameterException.class, () -> after.setParameter(tooLong),
            digest);
      }
    }
  }

  @ParameterizedTest
  @MethodSource("org.qorv.test.ProviderFixture#keySizes")
  void updateAfterSignStartsTheNextSignature(Token.StoredObject key) throws Exception {
    Signature card = Signature.getInstance("SHA256withRSA");
    card.initSign(ProviderFixture.cardKey(key));
    card.update("an earlier message".getBytes(StandardCharsets.UTF_8));
    card.sign();
    card.update(MESSAGE);
    byte[] second = card.sign();
    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(ProviderFixture.publicKey(key));
    verifier.update(MESSAGE);
    assertTrue(verifier.verify(second));
    assertEquals(key.bits() / 8, second.length);
  }

  static PSSParameterSpec pss(String digest, int salt) {
    return new PSSParameterSpec(digest, "MGF1", new MGF1ParameterSpec(digest), salt, 1);
  }
}
