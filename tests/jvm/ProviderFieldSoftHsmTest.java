package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.security.InvalidKeyException;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.UnrecoverableEntryException;
import java.security.ProviderException;
import java.security.Signature;
import java.security.SignatureException;
import java.security.UnrecoverableKeyException;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import javax.crypto.Cipher;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.qorv.provider.QorvProvider;

/**
 * The card KeyStore on a token as cards are in the field: a key that may only decrypt, one that
 * needs a login of its own, two keys under one label, a key that is not its certificate's, a
 * certificate that cannot be parsed and one whose label is not UTF-8. Each use is counted in
 * the library's log: card calls, logins, private-key operations.
 */
class ProviderFieldSoftHsmTest {
  private static final byte[] MESSAGE = "from the field".getBytes(StandardCharsets.UTF_8);
  private static final byte[] NOT_UTF8 = {'b', (byte) 0xFF, 'a'};
  private static final Set<String> KEY_ENTRIES = Set.of("k2048", "own", "spare", "wrong");
  private static final Set<String> CERTIFICATE_ENTRIES = Set.of("cert-only", "root", "sub");
  /** Labels with a private key that no key manager may choose: it may not sign, or two. */
  private static final Set<String> NEITHER = Set.of("dec", "twin");
  private static final int ENTRIES = KEY_ENTRIES.size() + CERTIFICATE_ENTRIES.size()
      + NEITHER.size();

  @BeforeAll
  static void makeTheFieldsObjects() throws Exception {
    Map<String, Token.StoredObject> stored = new HashMap<>();
    Token.objects().forEach(o -> stored.put(o.label(), o));
    try (TokenEdit edit = new TokenEdit()) {
      edit.forbidSigning("dec");
      edit.requireOwnLogin(stored.get("own"));
      edit.addCertificate(Bytes.utf8("twin"), Files.readAllBytes(stored.get("spare").certFile()));
      edit.addPrivateKey("twin", stored.get("spare"), false);
      edit.addPrivateKey("twin", stored.get("k2048"), false);
      edit.addCertificate(Bytes.utf8("wrong"),
          Files.readAllBytes(stored.get("cert-only").certFile()));
      edit.addPrivateKey("wrong", stored.get("spare"), false);
      edit.addCertificate(Bytes.utf8("garbage"), Bytes.of(0x30, 0x03, 0x02, 0x01, 0x07, 0x55));
      edit.addCertificate(NOT_UTF8, Files.readAllBytes(stored.get("spare").certFile()));
    }
  }

  private static final String IDLE_PROPERTY = "org.qorv.provider.heldSessionIdleMillis";

  private static KeyStore loaded() throws Exception {
    return ProviderFixture.cardKeyStore();
  }

  @Test
  void oneLoginTellsEveryKeyEntryAndNoPrivateKeyOperationIsMade() throws Exception {
    Log.mark();
    KeyStore keyStore = loaded();
    ProviderFixture.CardCalls load = ProviderFixture.cardCalls();
    assertEquals(new ProviderFixture.CardCalls(1, 1, 0, 0, 0, 0, 1, 0, 0, 0), load);

    Set<String> keys = new TreeSet<>();
    Set<String> certificates = new TreeSet<>();
    Set<String> neither = new TreeSet<>();
    for (String alias : Collections.list(keyStore.aliases())) {
      (keyStore.isKeyEntry(alias) ? keys : keyStore.isCertificateEntry(alias) ? certificates
          : neither).add(alias);
      assertNotNull(keyStore.getCertificate(alias), alias);
      assertNotNull(keyStore.getCertificateChain(alias), alias);
      if (!NEITHER.contains(alias) && ProviderFixture.held()) {
        assertEquals(keyStore.isCertificateEntry(alias), !keyStore.isKeyEntry(alias), alias);
      }
    }
    assertEquals(new TreeSet<>(KEY_ENTRIES), keys);
    // Without the held session the card's marks of trust are not read: no certificate entry.
    Set<String> trusted = ProviderFixture.held() ? CERTIFICATE_ENTRIES : Set.of();
    assertEquals(new TreeSet<>(trusted), certificates);
    Set<String> noEntry = new TreeSet<>(NEITHER);
    noEntry.addAll(ProviderFixture.held() ? Set.of() : CERTIFICATE_ENTRIES);
    assertEquals(noEntry, neither);
    for (String alias : List.of("k2048", "dec", "own", "spare", "wrong")) {
      assertInstanceOf(PrivateKey.class, keyStore.getKey(alias, ProviderFixture.pin()), alias);
    }
    ProviderFixture.CardCalls all = ProviderFixture.cardCalls();
    // Each certificate label, the two left out included, is read once (on the held session,
    // the open read them all); nothing else is asked.
    assertEquals(new ProviderFixture.CardCalls(1, 1, ProviderFixture.held() ? 0 : 11, 0, 0, 0, 1,
        0, 0, 0), all);
  }

  @Test
  void aKeyThatMayOnlyDecryptDecryptsAndIsRefusedSigningWithoutACardCall() throws Exception {
    PrivateKey dec = (PrivateKey) loaded().getKey("dec", ProviderFixture.pin());
    Cipher encryptor = Cipher.getInstance("RSA/ECB/PKCS1Padding", "SunJCE");
    encryptor.init(Cipher.ENCRYPT_MODE, loaded().getCertificate("dec").getPublicKey());
    Cipher card = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    card.init(Cipher.DECRYPT_MODE, dec);
    assertArrayEquals(MESSAGE, card.doFinal(encryptor.doFinal(MESSAGE)));

    Log.mark();
    InvalidKeyException refused = assertThrows(InvalidKeyException.class,
        () -> Signature.getInstance("SHA256withRSA").initSign(dec));
    assertTrue(refused.getMessage().contains("may not sign (CKA_SIGN is false)"),
        refused.getMessage());
    assertThrows(InvalidKeyException.class,
        () -> Cipher.getInstance("RSA/ECB/PKCS1Padding").init(Cipher.ENCRYPT_MODE, dec));
    assertEquals(List.of(), Log.lines());
  }

  @Test
  void twoKeysUnderOneLabelAreNamedAndNeitherIsUsed() throws Exception {
    KeyStore keyStore = loaded();
    assertFalse(keyStore.isKeyEntry("twin"), "no key manager may choose it");
    assertFalse(keyStore.isCertificateEntry("twin"), "nor trust its certificate");
    Log.mark();
    for (int attempt = 0; attempt < 3; attempt++) {
      UnrecoverableKeyException e = assertThrows(UnrecoverableKeyException.class,
          () -> keyStore.getKey("twin", ProviderFixture.pin()));
      assertTrue(e.getMessage().contains("2 private keys labelled \"twin\""), e.getMessage());
      assertThrows(UnrecoverableKeyException.class, () -> keyStore.getEntry("twin", null));
    }
    assertEquals(0, ProviderFixture.cardCalls().logins());
  }

  /** The card signs with a key that is not its certificate's: nothing wrong is given out. */
  @Test
  void aSignatureThatDoesNotVerifyIsNeverGivenOut() throws Exception {
    PrivateKey wrong = (PrivateKey) loaded().getKey("wrong", ProviderFixture.pin());
    for (String algorithm : List.of("SHA256withRSA", "NONEwithRSA", "SHA256withRSA/PSS")) {
      Signature signer = Signature.getInstance(algorithm);
      signer.initSign(wrong);
      signer.update(MESSAGE);
      SignatureException e = assertThrows(SignatureException.class, signer::sign, algorithm);
      assertTrue(e.getMessage().contains("does not verify with the public key of its "
          + "certificate"), e.getMessage());
    }
    Cipher transform = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    transform.init(Cipher.ENCRYPT_MODE, wrong);
    assertThrows(ProviderException.class, () -> transform.doFinal(MESSAGE));
    // The card took the PIN: another key of the KeyStore signs on.
    Signature signer = Signature.getInstance("SHA256withRSA");
    signer.initSign((PrivateKey) loaded().getKey("k2048", ProviderFixture.pin()));
    signer.update(MESSAGE);
    assertEquals(256, signer.sign().length);
  }

  @Test
  void certificatesThatCannotBeParsedOrReadAgainAreLeftOutWithOneLineEach() throws Exception {
    KeyStore keyStore = loaded();
    ProviderFixture.PROVIDER_LOG.clear();
    for (int pass = 0; pass < 3; pass++) {
      List<String> aliases = Collections.list(keyStore.aliases());
      assertEquals(ENTRIES, aliases.size());
      assertFalse(aliases.contains("garbage"));
      assertFalse(aliases.contains(new String(NOT_UTF8, StandardCharsets.UTF_8)));
      for (String alias : aliases) {
        KeyStore.PasswordProtection pin = new KeyStore.PasswordProtection(ProviderFixture.pin());
        if (CERTIFICATE_ENTRIES.contains(alias) && !ProviderFixture.held()) {
          assertThrows(UnrecoverableEntryException.class, () -> keyStore.getEntry(alias, pin),
              alias + ": no trusted certificate entry without the held session");
        } else if (!alias.equals("twin")) {
          assertNotNull(keyStore.getEntry(alias, pin), alias);
        }
      }
    }
    assertFalse(keyStore.containsAlias("garbage"));
    List<String> told = new ArrayList<>(ProviderFixture.PROVIDER_LOG);
    told.removeIf(t -> t.contains("the label \"twin\" is neither a key entry"));
    assertEquals(2, told.size(), String.join("\n", told));
    assertTrue(told.stream().anyMatch(t -> t.contains("\"garbage\" is not an X.509")), told
        .toString());
    assertTrue(told.stream().anyMatch(t -> t.contains("\"b\uFFFDa\" cannot be read under its "
        + "label, which is not UTF-8")), told.toString());
  }

  @Test
  void keytoolListsEveryEntryAndSignsNothing() throws Exception {
    Log.mark();
    String listing = ProviderFixture.keytool("-list", "-v");
    assertTrue(listing.contains("Your keystore contains " + ENTRIES + " entries"), listing);
    for (String alias : KEY_ENTRIES) {
      assertTrue(listing.contains("Alias name: " + alias + "\n"), alias + " in:\n" + listing);
    }
    ProviderFixture.CardCalls calls = ProviderFixture.cardCalls();
    assertEquals(0, calls.signCalls() + calls.decryptCalls());
    assertEquals(1, calls.logins());
  }

  /**
   * The PIN changes after the load (a card swapped, a PIN reset): the first use makes the one
   * refused login, and nothing tries that PIN again, even given again, until the card has
   * taken a PIN.
   */
  @Test
  void aRefusedPinIsTriedOnceAndThenNeverUntilItIsGivenAgain() throws Exception {
    // A held session stays logged in across the change: its idle time closes it, so that the
    // first use opens it afresh with the old PIN.
    System.setProperty(IDLE_PROPERTY, "200");
    KeyStore keyStore = loaded();
    PrivateKey k2048 = (PrivateKey) keyStore.getKey("k2048", ProviderFixture.pin());
    PrivateKey dec = (PrivateKey) keyStore.getKey("dec", ProviderFixture.pin());
    String newPin = "40302010";
    changePin(Token.pin(), newPin);
    try {
      if (ProviderFixture.held()) {
        Thread.sleep(1_000);
      }
      Log.mark();
      Signature signer = Signature.getInstance("SHA256withRSA");
      signer.initSign(k2048);
      signer.update(MESSAGE);
      SignatureException refused = assertThrows(SignatureException.class, signer::sign);
      assertTrue(refused.getMessage().contains("no longer use this PIN"), refused.getMessage());
      ProviderFixture.CardCalls first = ProviderFixture.cardCalls();
      assertEquals(1, first.loginsRefused());
      assertEquals(0, first.loginsAccepted());

      // Everything made with that PIN fails at once, with no card call.
      Log.mark();
      InvalidKeyException again = assertThrows(InvalidKeyException.class,
          () -> Signature.getInstance("SHA256withRSA").initSign(k2048));
      assertTrue(again.getMessage().contains("no longer has its PIN"), again.getMessage());
      assertThrows(InvalidKeyException.class,
          () -> Cipher.getInstance("RSA/ECB/PKCS1Padding").init(Cipher.DECRYPT_MODE, dec));
      assertThrows(UnrecoverableKeyException.class, () -> keyStore.getEntry("k2048", null));
      assertTrue(keyStore.isKeyEntry("k2048"), "what the card told stays known");
      assertEquals(List.of(), Log.lines());

      // Given again, the old PIN is not sent: the card refused it. The new PIN checks once and
      // works; the old keys stay without one.
      UnrecoverableKeyException old = assertThrows(UnrecoverableKeyException.class,
          () -> keyStore.getKey("k2048", ProviderFixture.pin()));
      assertTrue(old.getMessage().contains("the card refused this PIN before, so it is not sent "
          + "again"), old.getMessage());
      PrivateKey renewed = (PrivateKey) keyStore.getKey("k2048", newPin.toCharArray());
      Signature works = Signature.getInstance("SHA256withRSA");
      works.initSign(renewed);
      works.update(MESSAGE);
      assertEquals(256, works.sign().length);
      assertThrows(InvalidKeyException.class,
          () -> Signature.getInstance("SHA256withRSA").initSign(k2048));
      ProviderFixture.CardCalls total = ProviderFixture.cardCalls();
      assertEquals(0, total.loginsRefused(), "the old PIN, given again to getKey, is not sent");
      assertEquals(ProviderFixture.held() ? 1 : 2, total.loginsAccepted(),
          "the new PIN: its listing (the held session's open), its signature (per call)");
    } finally {
      System.clearProperty(IDLE_PROPERTY);
      changePin(newPin, Token.pin());
    }
  }

  private static void changePin(String from, String to) throws Exception {
    ProviderFixture.run(List.of("pkcs11-tool", "--module",
        System.getenv("QORV_TEST_PKCS11_MODULE"), "--login", "--pin", from, "--change-pin",
        "--new-pin", to), new byte[0]);
  }

  @Test
  void aKeyThatNeedsItsOwnLoginIsAKeyEntry() throws Exception {
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
    keyStore.load(null, ProviderFixture.pin());
    assertTrue(keyStore.isKeyEntry("own"));
    assertInstanceOf(KeyStore.PrivateKeyEntry.class, keyStore.getEntry("own", null));
  }
}
