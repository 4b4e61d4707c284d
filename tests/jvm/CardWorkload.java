package org.qorv.test;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.nio.file.Files;
import java.security.GeneralSecurityException;
import java.security.PublicKey;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.util.Arrays;
import java.util.List;
import java.util.function.Supplier;
import javax.crypto.Cipher;
import org.qorv.card.Card;
import org.qorv.card.pin.CardInfo;

/**
 * A fixed rotation of Card's calls against the provisioned SoftHSM2 token, each result
 * checked against what the token holds.
 */
final class CardWorkload {
  /** One call of the rotation: its name, and a check that gives null when the result is right. */
  record Step(String name, Supplier<String> check) {}

  private final Card card = new Card();
  private final String pin = Token.pin();
  private final String tokenLabel = Token.label();
  private final String alias;
  private final byte[] certificate;
  private final PublicKey publicKey;
  private final byte[] message = Bytes.utf8("one block for the card");
  private final byte[] ciphertext;
  private final byte[] digestInfo;
  private final List<Step> steps;

  /** The workload on the token's first RSA key, whose certificate carries the same label. */
  CardWorkload() {
    Token.StoredObject key = Token.objects().stream().filter(o -> o.kind().equals("rsa"))
        .findFirst().orElseThrow(() -> new IllegalStateException("no RSA key provisioned"));
    alias = key.label();
    try {
      certificate = Files.readAllBytes(key.certFile());
      publicKey = CertificateFactory.getInstance("X.509")
          .generateCertificate(new ByteArrayInputStream(certificate)).getPublicKey();
      Cipher rsa = Cipher.getInstance("RSA/ECB/PKCS1Padding");
      rsa.init(Cipher.ENCRYPT_MODE, publicKey);
      ciphertext = rsa.doFinal(message);
      digestInfo = Bytes.sha256DigestInfo(message);
    } catch (IOException | GeneralSecurityException e) {
      throw new IllegalStateException(e);
    }
    steps = List.of(
        new Step("verifyPIN", () -> expect(0L, card.verifyPIN(pin))),
        new Step("decrypt", () -> expectBytes(message, card.decrypt(alias, ciphertext, pin, true))),
        new Step("verifyPIN (wrong PIN)", () -> expect(0xA0L, card.verifyPIN(pin + "9"))),
        new Step("encrypt", () -> verifies(card.encrypt(alias, digestInfo, pin, true))),
        new Step("getCardInfo", () -> expect(tokenLabel, labelOf(card.getCardInfo()))),
        new Step("getAliases", () -> expect(List.of(alias), List.of(card.getAliases()))),
        new Step("getCertChain", () -> expectBytes(certificate, card.getCertChain(alias))));
  }

  int rotation() {
    return steps.size();
  }

  /** Whether call number i of the rotation is the one with a wrong PIN. */
  boolean triesAWrongPin(int i) {
    return steps.get(Math.floorMod(i, steps.size())).name().contains("wrong PIN");
  }

  /** Makes call number i of the rotation: null when its result is right, else what was wrong. */
  String call(int i) {
    Step step = steps.get(Math.floorMod(i, steps.size()));
    String wrong = step.check().get();
    return wrong == null ? null : step.name() + ": " + wrong;
  }

  private static String expect(Object expected, Object actual) {
    return expected.equals(actual) ? null : "gave " + actual + ", not " + expected;
  }

  private static String labelOf(Object info) {
    return info instanceof CardInfo cardInfo ? new String(cardInfo.label).trim() : null;
  }

  private static String expectBytes(byte[] expected, byte[] actual) {
    return Arrays.equals(expected, actual) ? null
        : "gave " + actual.length + " bytes, not the " + expected.length + " expected";
  }

  // The card's PKCS #1 v1.5 signature of the DigestInfo, checked with the certificate's key.
  private String verifies(byte[] signature) {
    try {
      Signature check = Signature.getInstance("NONEwithRSA");
      check.initVerify(publicKey);
      check.update(digestInfo);
      return check.verify(signature) ? null : "a signature that does not verify";
    } catch (GeneralSecurityException e) {
      return "a signature of " + signature.length + " bytes that cannot be checked: " + e;
    }
  }
}
