package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.security.GeneralSecurityException;
import java.security.InvalidKeyException;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Signature;
import java.security.SignatureException;
import java.security.UnrecoverableKeyException;
import java.security.spec.MGF1ParameterSpec;
import java.security.spec.PSSParameterSpec;
import java.util.ArrayList;
import java.util.List;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import javax.crypto.IllegalBlockSizeException;
import org.junit.jupiter.api.Test;
import org.qorv.provider.CardPrivateKey;
import org.qorv.provider.QorvProvider;

/**
 * What callers get wrong, other keys while the provider is installed first, a destroyed key,
 * and eight threads at once; no message, toString or log line ever holds the PIN.
 */
class ProviderBadInputSoftHsmTest {
  private static final byte[] MESSAGE = "bad input".getBytes(StandardCharsets.UTF_8);
  private static final String LOW_AFTER_A_WRONG_PIN = "refused the PIN (result 0xa0); tries "
      + "left low";

  private interface Call {
    void run() throws Exception;
  }

  private record Case(String name, Class<? extends Throwable> expected, String inMessage,
      Call call) {}

  private static Token.StoredObject key2048() {
    return ProviderFixture.rsaKeys().stream().filter(o -> o.label().equals("k2048")).findFirst()
        .orElseThrow();
  }

  @Test
  void badInputGivesTheJcasStandardExceptionsWithClearMessages() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    CardPrivateKey key = ProviderFixture.cardKey(key2048());
    PrivateKey ecKey = KeyPairGenerator.getInstance("EC").generateKeyPair().getPrivate();
    String wrongPin = Token.pin() + "0";
    List<Case> cases = List.of(
        // SoftHSM2 sets CKF_USER_PIN_COUNT_LOW after a wrong PIN until the next right one; it
        // never locks.
        new Case("load, wrong PIN", java.io.IOException.class, LOW_AFTER_A_WRONG_PIN,
            () -> KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE).load(null,
                wrongPin.toCharArray())),
        new Case("getKey, wrong PIN", UnrecoverableKeyException.class, LOW_AFTER_A_WRONG_PIN,
            // another wrong PIN: the one the load was refused is not sent again
            () -> keyStore.getKey("k2048", (wrongPin + "1").toCharArray())),
        new Case("getKey, empty PIN", UnrecoverableKeyException.class, "refused the PIN",
            () -> keyStore.getKey("k2048", new char[0])),
        new Case("getKey, null PIN", UnrecoverableKeyException.class, "needs the PIN",
            () -> keyStore.getKey("k2048", null)),
        new Case("load from a stream", java.io.IOException.class, "not a stream",
            () -> KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE)
                .load(new java.io.ByteArrayInputStream(new byte[1]), ProviderFixture.pin())),
        new Case("NONEwithRSA, k - 10 bytes", SignatureException.class, "at most 245",
            () -> sign("NONEwithRSA", key, new byte[246])),
        new Case("PKCS1Padding transformation, k - 10 bytes", IllegalBlockSizeException.class,
            "at most 245", () -> cipher("RSA/ECB/PKCS1Padding", Cipher.ENCRYPT_MODE, key,
                new byte[246])),
        new Case("NoPadding, k + 1 bytes", IllegalBlockSizeException.class, "at most 256",
            () -> cipher("RSA/ECB/NoPadding", Cipher.ENCRYPT_MODE, key, new byte[257])),
        new Case("decrypt, k + 1 bytes", IllegalBlockSizeException.class, "at most 256",
            () -> cipher("RSA/ECB/PKCS1Padding", Cipher.DECRYPT_MODE, key, new byte[257])),
        new Case("NoPadding, not below the modulus", BadPaddingException.class,
            "not below the modulus", () -> cipher("RSA/ECB/NoPadding", Cipher.DECRYPT_MODE, key,
                filled(256, 0xFF))),
        new Case("PKCS #1 decryption of garbage", BadPaddingException.class,
            "PKCS #1 v1.5 decryption failed", () -> cipher("RSA/ECB/PKCS1Padding", Cipher.DECRYPT_MODE, key,
                filled(256, 0x11))),
        new Case("an EC key to the card's Signature", InvalidKeyException.class, "",
            () -> Signature.getInstance("SHA256withRSA", ProviderFixture.PROVIDER)
                .initSign(ecKey)),
        new Case("an EC key to the card's Cipher", InvalidKeyException.class, "",
            () -> Cipher.getInstance("RSA/ECB/PKCS1Padding", ProviderFixture.PROVIDER)
                .init(Cipher.DECRYPT_MODE, ecKey)),
        new Case("OAEP in ENCRYPT_MODE with the card key", InvalidKeyException.class,
            "public key", () -> Cipher.getInstance("RSA/ECB/OAEPWithSHA-1AndMGF1Padding")
                .init(Cipher.ENCRYPT_MODE, key)),
        new Case("an uninitialised Signature", SignatureException.class, "not initialized",
            () -> Signature.getInstance("SHA256withRSA").sign()),
        new Case("an uninitialised Cipher", IllegalStateException.class, "not initialized",
            () -> Cipher.getInstance("RSA/ECB/PKCS1Padding").doFinal(MESSAGE)),
        new Case("PSS without parameters", SignatureException.class, "PSSParameterSpec",
            () -> sign("RSASSA-PSS", key, MESSAGE)),
        new Case("a PSS salt too long, set after the key",
            java.security.InvalidAlgorithmParameterException.class, "at most 222", () -> {
              Signature s = Signature.getInstance("RSASSA-PSS", ProviderFixture.PROVIDER);
              s.initSign(key);
              s.setParameter(new PSSParameterSpec("SHA-256", "MGF1", MGF1ParameterSpec.SHA256,
                  223, 1));
            }));
    List<String> texts = new ArrayList<>();
    for (Case c : cases) {
      Throwable thrown = assertThrows(c.expected(), c.call()::run, c.name());
      assertNotNull(thrown.getMessage(), c.name());
      assertTrue(thrown.getMessage().contains(c.inMessage()), c.name() + ": " + thrown);
      for (Throwable t = thrown; t != null; t = t.getCause()) {
        texts.add(t.toString());
      }
    }
    texts.add(key.toString());
    texts.add(keyStore.toString());
    assertNoPin(texts);
  }

  @Test
  void aDestroyedKeyIsRefusedAndHoldsNoPin() throws Exception {
    CardPrivateKey key = ProviderFixture.cardKey(key2048());
    Signature started = Signature.getInstance("SHA256withRSA");
    started.initSign(key);
    started.update(MESSAGE);
    key.destroy();
    assertTrue(key.isDestroyed());
    assertTrue(key.toString().contains("destroyed"), key.toString());
    assertThrows(IllegalStateException.class, started::sign);
    assertThrows(IllegalStateException.class, key::getModulus);
    assertThrows(IllegalStateException.class,
        () -> Signature.getInstance("SHA256withRSA", ProviderFixture.PROVIDER).initSign(key));
    assertThrows(IllegalStateException.class, () -> Cipher.getInstance("RSA/ECB/NoPadding",
        ProviderFixture.PROVIDER).init(Cipher.DECRYPT_MODE, key));
    IllegalStateException e = assertThrows(IllegalStateException.class,
        () -> Signature.getInstance("SHA256withRSA").initSign(key));
    assertNoPin(List.of(e.toString()));
    // another key from the same KeyStore is not touched
    assertEquals(256, sign("SHA256withRSA",
        ProviderFixture.cardKey(key2048()), MESSAGE).length);
  }

  @Test
  void otherKeysGoToThePlatformWhileTheProviderIsFirst() throws Exception {
    assertSame(ProviderFixture.PROVIDER, java.security.Security.getProviders()[0]);
    KeyPair software = KeyPairGenerator.getInstance("RSA").generateKeyPair();
    Signature signer = Signature.getInstance("SHA256withRSA");
    signer.initSign(software.getPrivate());
    assertNotSame(ProviderFixture.PROVIDER, signer.getProvider());
    signer.update(MESSAGE);
    byte[] signature = signer.sign();
    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(software.getPublic());
    assertNotSame(ProviderFixture.PROVIDER, verifier.getProvider());
    verifier.update(MESSAGE);
    assertTrue(verifier.verify(signature));

    for (int mode : new int[] {Cipher.ENCRYPT_MODE, Cipher.DECRYPT_MODE}) {
      Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
      cipher.init(mode, mode == Cipher.ENCRYPT_MODE ? software.getPublic()
          : software.getPrivate());
      assertNotSame(ProviderFixture.PROVIDER, cipher.getProvider());
    }
    Cipher encryptor = Cipher.getInstance("RSA/ECB/PKCS1Padding", ProviderFixture.PROVIDER);
    encryptor.init(Cipher.ENCRYPT_MODE, ProviderFixture.publicKey(key2048()));
    Cipher card = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    card.init(Cipher.DECRYPT_MODE, ProviderFixture.cardKey(key2048()));
    assertEquals(new String(MESSAGE, StandardCharsets.UTF_8),
        new String(card.doFinal(encryptor.doFinal(MESSAGE)), StandardCharsets.UTF_8),
        "encryption with the card's public key through this provider goes to the platform");

    // Parameters set first make the JCA take the first provider; the software key still signs.
    Signature pss = Signature.getInstance("RSASSA-PSS");
    PSSParameterSpec spec = new PSSParameterSpec("SHA-256", "MGF1", MGF1ParameterSpec.SHA256,
        32, 1);
    pss.setParameter(spec);
    pss.initSign(software.getPrivate());
    pss.update(MESSAGE);
    Signature pssVerifier = Signature.getInstance("RSASSA-PSS", "SunRsaSign");
    pssVerifier.setParameter(spec);
    pssVerifier.initVerify(software.getPublic());
    pssVerifier.update(MESSAGE);
    assertTrue(pssVerifier.verify(pss.sign()));
  }

  @Test
  void eightThreadsSignAndDecryptAtOnce() throws Exception {
    CardPrivateKey key = ProviderFixture.cardKey(key2048());
    java.security.PublicKey publicKey = ProviderFixture.publicKey(key2048());
    List<String> wrong = Threads.problems(8, thread -> {
      List<String> problems = new ArrayList<>();
      for (int i = 0; i < 6; i++) {
        byte[] message = ("thread " + thread + ", call " + i).getBytes(StandardCharsets.UTF_8);
        String transformation = i % 2 == 0 ? "RSA/ECB/PKCS1Padding"
            : "RSA/ECB/OAEPWithSHA-256AndMGF1Padding";
        Cipher encryptor = Cipher.getInstance(transformation, "SunJCE");
        encryptor.init(Cipher.ENCRYPT_MODE, publicKey);
        if (!new String(cipher(transformation, Cipher.DECRYPT_MODE, key,
            encryptor.doFinal(message)), StandardCharsets.UTF_8)
            .equals(new String(message, StandardCharsets.UTF_8))) {
          problems.add("thread " + thread + " decrypted call " + i + " wrong");
        }
        Signature verifier = Signature.getInstance("SHA256withRSA");
        verifier.initVerify(publicKey);
        verifier.update(message);
        if (!verifier.verify(sign("SHA256withRSA", key, message))) {
          problems.add("thread " + thread + " signed call " + i + " wrong");
        }
      }
      return problems;
    });
    assertEquals(List.of(), wrong);
  }

  private static byte[] sign(String algorithm, PrivateKey key, byte[] data)
      throws GeneralSecurityException {
    Signature signer = Signature.getInstance(algorithm);
    signer.initSign(key);
    signer.update(data);
    return signer.sign();
  }

  private static byte[] cipher(String transformation, int mode, PrivateKey key, byte[] data)
      throws GeneralSecurityException {
    Cipher cipher = Cipher.getInstance(transformation);
    cipher.init(mode, key);
    return cipher.doFinal(data);
  }

  private static byte[] filled(int length, int value) {
    byte[] data = new byte[length];
    java.util.Arrays.fill(data, (byte) value);
    return data;
  }

  private static void assertNoPin(List<String> texts) {
    String pin = Token.pin();
    for (String text : texts) {
      assertFalse(text.contains(pin), "the PIN in: " + text);
    }
    for (String line : Log.lines()) {
      assertFalse(line.contains(pin), "the PIN in the log: " + line);
    }
  }
}
