package org.example.cardapp;

import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.NotSerializableException;
import java.io.ObjectOutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Security;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.Arrays;
import java.util.ServiceLoader;
import javax.crypto.Cipher;
import org.qorv.card.Card;
import org.qorv.card.CardKeys;
import org.qorv.card.CardSession;
import org.qorv.card.pin.CardInfo;

/**
 * A small app as an Android app would use the AAR, shrunk with the AAR's keep rules
 * (tests/android/shrink/shrink_test.sh): it calls every native of Card and CardKeys.list, signs
 * in a held CardSession (closed before the provider's checks, which log in on their own), finds
 * the provider by its class name, as a security configuration gives it, and through
 * ServiceLoader, as its service file gives it. Each check prints "ok NAME" or "FAILED NAME:
 * reason"; the exit status is 1 when any failed.
 *
 * <p>CardApp TOKEN_DIR ALIAS PROVIDER_CLASS: the token of scripts/provision-softhsm.sh (its
 * user-pin and token-label files), the label of an RSA key with its certificate on it, and the
 * provider's class name, given at run time so that no shrinker can rewrite it.
 */
public final class CardApp {
  private interface Check {
    void run() throws Exception;
  }

  private static int failed;
  private static Card card;
  private static X509Certificate certificate;
  private static PrivateKey cardKey;

  public static void main(String[] args) throws Exception {
    Path token = Paths.get(args[0]);
    String pin = new String(Files.readAllBytes(token.resolve("user-pin")), StandardCharsets.UTF_8);
    String label = new String(Files.readAllBytes(token.resolve("token-label")),
        StandardCharsets.UTF_8);
    String alias = args[1];
    String providerClass = args[2];
    byte[] message = "a block for the card".getBytes(StandardCharsets.US_ASCII);

    check("natives register", () -> card = new Card());
    check("a refused call", () -> expect(card.verifyPIN(null) == 1, "a null PIN was not refused"));
    check("verifyPIN", () -> expect(card.verifyPIN(pin) == 0, "the PIN was refused"));
    check("getAliases", () -> expect(Arrays.asList(card.getAliases()).contains(alias),
        "no alias " + alias));
    check("getCertChain", () -> certificate = (X509Certificate) CertificateFactory
        .getInstance("X.509").generateCertificate(
            new ByteArrayInputStream(card.getCertChain(alias))));
    check("getCardInfo fills CardInfo", () -> {
      CardInfo info = (CardInfo) card.getCardInfo();
      expect(new String(info.label).trim().equals(label), "label " + new String(info.label));
      expect(info.hardwareVersion != null && info.firmwareVersion != null, "no versions");
      expect(info.ulMaxPinLen > 0, "no PIN length");
    });
    check("encrypt (the card's sign)", () -> expect(Arrays.equals(
        publicKeyCipher(Cipher.DECRYPT_MODE).doFinal(card.encrypt(alias, message, pin, true)),
        message), "the card's signature does not open to the message"));
    check("decrypt", () -> expect(Arrays.equals(card.decrypt(alias,
        publicKeyCipher(Cipher.ENCRYPT_MODE).doFinal(message), pin, true), message),
        "the card did not decrypt the message"));

    check("CardKeys.list", () -> {
      char[] chars = pin.toCharArray();
      CardKeys keys;
      try {
        keys = CardKeys.list(chars);
      } finally {
        Arrays.fill(chars, '\0');
      }
      expect(keys.result() == 0, "result " + keys.result());
      int at = Arrays.asList(keys.labels()).indexOf(alias);
      expect(at >= 0, "no key " + alias + " in " + Arrays.toString(keys.labels()));
      expect((keys.usages()[at] & (CardKeys.SIGN | CardKeys.DECRYPT))
          == (CardKeys.SIGN | CardKeys.DECRYPT), "usages " + keys.usages()[at]);
    });

    check("held session signs", () -> {
      char[] pinChars = pin.toCharArray();
      CardSession session = CardSession.open(pinChars);
      try {
        expect(session.isOpen(), "not open: status " + session.status());
        int key = session.keyIndex(alias);
        expect(key >= 0, "no key " + alias);
        expect(Arrays.equals(publicKeyCipher(Cipher.DECRYPT_MODE).doFinal(
            session.sign(key, message, true, pinChars)), message),
            "the held session's signature does not open to the message");
      } finally {
        session.close();
      }
    });
    check("provider by class name", () -> {
      Provider provider = (Provider) Class.forName(providerClass).getConstructor().newInstance();
      Security.addProvider(provider);
      KeyStore keyStore = KeyStore.getInstance("QorvCard");
      keyStore.load(null, pin.toCharArray());
      cardKey = (PrivateKey) keyStore.getKey(alias, pin.toCharArray());
      expect(cardKey != null, "no key " + alias);
    });
    check("provider through ServiceLoader", () -> {
      boolean found = false;
      for (Provider provider : ServiceLoader.load(Provider.class)) {
        found |= provider.getClass().getName().equals(providerClass);
      }
      expect(found, "ServiceLoader finds no " + providerClass);
    });
    check("provider signs", () -> {
      Signature signer = Signature.getInstance("SHA256withRSA");
      signer.initSign(cardKey);
      signer.update(message);
      byte[] signature = signer.sign();
      Signature verifier = Signature.getInstance("SHA256withRSA");
      verifier.initVerify(certificate.getPublicKey());
      verifier.update(message);
      expect(verifier.verify(signature), "the signature does not verify");
    });
    check("provider decrypts", () -> {
      Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
      cipher.init(Cipher.DECRYPT_MODE, cardKey);
      expect(Arrays.equals(cipher.doFinal(publicKeyCipher(Cipher.ENCRYPT_MODE).doFinal(message)),
          message), "the provider did not decrypt the message");
    });
    check("card key unserialisable", () -> {
      try (ObjectOutputStream out = new ObjectOutputStream(new ByteArrayOutputStream())) {
        out.writeObject(cardKey);
        throw new IllegalStateException("the card key was serialised");
      } catch (NotSerializableException expected) {
        // the key refuses, as it must
      }
    });
    System.exit(failed == 0 ? 0 : 1);
  }

  private static Cipher publicKeyCipher(int mode) throws Exception {
    Cipher cipher = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    cipher.init(mode, certificate.getPublicKey());
    return cipher;
  }

  private static void expect(boolean condition, String otherwise) {
    if (!condition) {
      throw new IllegalStateException(otherwise);
    }
  }

  private static void check(String name, Check check) {
    try {
      check.run();
      System.out.println("ok " + name);
    } catch (Throwable e) {
      failed++;
      StringBuilder causes = new StringBuilder(e.toString());
      for (Throwable cause = e.getCause(); cause != null; cause = cause.getCause()) {
        causes.append(", caused by ").append(cause);
      }
      System.out.println("FAILED " + name + ": " + causes);
    }
  }
}
