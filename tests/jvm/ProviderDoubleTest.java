package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.qorv.test.Bytes.utf8;

import java.io.IOException;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.InvalidKeyException;
import java.security.KeyFactory;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Signature;
import java.security.SignatureException;
import java.security.UnrecoverableKeyException;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import javax.security.auth.callback.PasswordCallback;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;
import org.qorv.provider.QorvProvider;

/**
 * The card KeyStore over the scripted token, whose journal shows every module call the
 * provider causes: passing faults, each refusal of the PIN, a card that signs wrongly.
 */
class ProviderDoubleTest {
  private static final byte[] MESSAGE = "over the double".getBytes(StandardCharsets.UTF_8);
  private static final char[] PIN = TokenDouble.PIN.toCharArray();
  private static byte[] certificate;
  private static byte[] modulus;
  private static byte[] rightSignature;
  private static byte[] bigCertificate;
  private static byte[] ecCertificate;

  /** A key pair and certificate from OpenSSL; the double signs with the signature given. */
  @BeforeAll
  static void makeTheKey(@TempDir Path dir) throws Exception {
    ProviderFixture.run(List.of("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
        "-keyout", dir.resolve("key.pem").toString(), "-outform", "DER", "-out",
        dir.resolve("cert.der").toString(), "-subj", "/CN=qorv double", "-days", "2"),
        new byte[0]);
    ProviderFixture.run(List.of("openssl", "pkcs8", "-topk8", "-nocrypt", "-in",
        dir.resolve("key.pem").toString(), "-outform", "DER", "-out",
        dir.resolve("key.der").toString()), new byte[0]);
    certificate = Files.readAllBytes(dir.resolve("cert.der"));
    // OpenSSL makes no RSA key of an odd size; SunRsaSign does.
    java.security.KeyPairGenerator generator = java.security.KeyPairGenerator.getInstance("RSA",
        "SunRsaSign");
    generator.initialize(4097);
    Files.writeString(dir.resolve("big.key.pem"), "-----BEGIN PRIVATE KEY-----\n"
        + java.util.Base64.getMimeEncoder().encodeToString(
            generator.generateKeyPair().getPrivate().getEncoded())
        + "\n-----END PRIVATE KEY-----\n");
    bigCertificate = selfSigned(dir, "big", "-key", dir.resolve("big.key.pem").toString());
    ecCertificate = selfSigned(dir, "ec", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:prime256v1");
    X509Certificate cert = ProviderFixture.certificate(certificate);
    BigInteger n = ((RSAPublicKey) cert.getPublicKey()).getModulus();
    modulus = Arrays.copyOfRange(n.toByteArray(), 1, 257);
    PrivateKey software = KeyFactory.getInstance("RSA", "SunRsaSign")
        .generatePrivate(new PKCS8EncodedKeySpec(Files.readAllBytes(dir.resolve("key.der"))));
    Signature signer = Signature.getInstance("SHA256withRSA", "SunRsaSign");
    signer.initSign(software);
    signer.update(MESSAGE);
    rightSignature = signer.sign();
  }

  private static byte[] selfSigned(Path dir, String name, String... key) throws Exception {
    List<String> command = new java.util.ArrayList<>(List.of("openssl", "req", "-x509"));
    command.addAll(List.of(key));
    command.addAll(List.of("-nodes", "-keyout", dir.resolve(name + ".pem").toString(),
        "-outform", "DER", "-out", dir.resolve(name + ".der").toString(), "-subj",
        "/CN=qorv " + name, "-days", "2"));
    ProviderFixture.run(command, new byte[0]);
    return Files.readAllBytes(dir.resolve(name + ".der"));
  }

  @BeforeEach
  void aTokenWithTwoKeys() throws Exception {
    TokenDouble.reset();
    ProviderFixture.forgetRefusedPins();
    TokenDouble.addCertificate(utf8("alice"), certificate);
    TokenDouble.addPrivateKey(utf8("alice"), modulus, rightSignature);
    TokenDouble.addCertificate(utf8("bob"), certificate);
    TokenDouble.addPrivateKey(utf8("bob"), modulus, null);
    Log.mark();
    ProviderFixture.PROVIDER_LOG.clear();
  }

  private static KeyStore loaded() throws Exception {
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE, ProviderFixture.PROVIDER);
    keyStore.load(null, PIN);
    return keyStore;
  }

  private static byte[] sign(PrivateKey key) throws Exception {
    Signature signer = Signature.getInstance("SHA256withRSA");
    signer.initSign(key);
    signer.update(MESSAGE);
    return signer.sign();
  }

  private static int logins() {
    return (int) Arrays.stream(TokenDouble.calls()).filter("C_Login"::equals).count();
  }

  @Test
  void aFailedListingFailsTheLoadAndIsNotKept() throws Exception {
    TokenDouble.fail("C_FindObjects", 0x30, 1);
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
    IOException failed = assertThrows(IOException.class, () -> keyStore.load(null, PIN));
    assertTrue(failed.getMessage().contains("could not list its private keys (result 0x30"),
        failed.getMessage());
    assertFalse(failed.getCause() instanceof UnrecoverableKeyException, "the PIN was right");
    keyStore.load(null, PIN);
    assertTrue(keyStore.isKeyEntry("alice"));
    assertEquals(0, count("C_GetTokenInfo"), "not a refused PIN: the flags are not read");
  }

  /**
   * The token flags a module sets after a refused PIN (the double reports them in no other
   * way here: its device error is 0), and the state the exception names: worst first, from one
   * read of the token information, at the load and at getKey. The library's own refusal of an
   * empty PIN reaches no card, so nothing is read.
   */
  @ParameterizedTest(name = "flags 0x{0}")
  @CsvSource({"0,''", "10000,tries left low", "30000,final try", "20400,final try",
      "70000,the PIN is locked", "ffffffffffffffff,the PIN is locked"})
  void aRefusedPinNamesTheTriesTheTokenFlagsTell(String flags, String state) throws Exception {
    TokenDouble.setDeviceError(0);
    TokenDouble.setTokenInfo(new TokenInfoRecord().number(0, Long.parseUnsignedLong(flags, 16))
        .array());
    char[] wrong = "wrong".toCharArray();
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
    IOException atLoad = assertThrows(IOException.class, () -> keyStore.load(null, wrong));
    assertNamesTheState(state, atLoad);
    assertEquals(atLoad.getMessage(), atLoad.getCause().getMessage());
    assertEquals(1, count("C_GetTokenInfo"), "one read of the flags");
    assertEquals(1, logins(), "one login");

    keyStore.load(null, null);
    ProviderFixture.forgetRefusedPins();  // else the PIN refused above is not sent again
    UnrecoverableKeyException atGetKey = assertThrows(UnrecoverableKeyException.class,
        () -> keyStore.getKey("alice", wrong));
    assertNamesTheState(state, atGetKey);
    assertEquals(2, count("C_GetTokenInfo"));
    assertEquals(2, logins());
    assertEquals(0, TokenDouble.openSessions());

    UnrecoverableKeyException empty = assertThrows(UnrecoverableKeyException.class,
        () -> keyStore.getKey("alice", new char[0]));
    assertEquals("the card refused the PIN (result 0x1)", empty.getMessage());
    assertEquals(2, count("C_GetTokenInfo"), "no read after the library's own refusal");
  }

  private static void assertNamesTheState(String state, Exception refused) {
    String refusal = "the card refused the PIN (result 0xa0)";
    String message = refused.getMessage();
    assertTrue(state.isEmpty() ? message.equals(refusal)
        : message.startsWith(refusal + "; " + state + ": "), message);
  }

  /** A handler that gives {@code pin} to every PasswordCallback and keeps each prompt. */
  private static KeyStore.CallbackHandlerProtection giving(char[] pin, List<String> prompts) {
    return new KeyStore.CallbackHandlerProtection(callbacks -> {
      for (javax.security.auth.callback.Callback callback : callbacks) {
        PasswordCallback asked = (PasswordCallback) callback;
        prompts.add(asked.getPrompt());
        asked.setPassword(pin);
      }
    });
  }

  private static KeyStore.Builder builder(KeyStore.ProtectionParameter protection) {
    return KeyStore.Builder.newInstance(QorvProvider.KEYSTORE_TYPE, ProviderFixture.PROVIDER,
        protection);
  }

  /**
   * Every path that takes a PIN, given one the card refused: none sends it again (no login),
   * whether the JDK's builder asks its callback again or not, until a login succeeds on that
   * card; another card (another serial number) is asked as ever.
   */
  @Test
  void aRefusedPinIsNeverSentAgainByAnyPathUntilTheCardTakesOne() throws Exception {
    char[] wrong = "4321".toCharArray();
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
    assertThrows(IOException.class, () -> keyStore.load(null, wrong));
    assertEquals(1, logins());
    assertEquals(2, TokenDouble.triesLeft());

    IOException again = assertThrows(IOException.class, () -> keyStore.load(null, wrong));
    assertInstanceOf(UnrecoverableKeyException.class, again.getCause());
    assertTrue(again.getMessage().contains("refused this PIN before"), again.getMessage());
    keyStore.load(null, null);
    assertThrows(UnrecoverableKeyException.class, () -> keyStore.getKey("alice", wrong));
    assertThrows(UnrecoverableKeyException.class,
        () -> keyStore.getEntry("alice", new KeyStore.PasswordProtection(wrong)));
    List<String> prompts = new java.util.ArrayList<>();
    assertThrows(UnrecoverableKeyException.class,
        () -> keyStore.getEntry("alice", giving(wrong, prompts)));
    for (int handshake = 0; handshake < 10; handshake++) {
      assertThrows(java.security.KeyStoreException.class,
          () -> builder(new KeyStore.PasswordProtection(wrong)).getKeyStore());
      assertThrows(java.security.KeyStoreException.class,
          () -> builder(giving(wrong, prompts)).getKeyStore());
    }
    assertEquals(1 + 10 * 3, prompts.size(), "the JDK's builder asks three times");
    assertEquals(1, logins(), "the refused PIN was sent once");
    assertEquals(2, TokenDouble.triesLeft());

    // Another card: the PIN is its own to refuse.
    TokenDouble.setTokenInfo(new TokenInfoRecord()
        .text(TokenInfoRecord.SERIAL_NUMBER, 16, utf8("another")).array());
    assertThrows(IOException.class, () -> keyStore.load(null, wrong));
    assertEquals(2, logins());
    // A login that succeeds on a card clears what it refused.
    TokenDouble.setTokenInfo(new byte[204]);
    keyStore.load(null, PIN);
    assertEquals(3, logins());
    assertThrows(IOException.class, () -> keyStore.load(null, wrong));
    assertEquals(4, logins(), "sent again after the card took a PIN");
  }

  /**
   * At the final try, or locked, a refusal is one that the JDK's builder does not answer by
   * asking again, and the provider's next prompt names the state; a locked card gets no login.
   */
  @ParameterizedTest(name = "flags 0x{0}")
  @CsvSource({"20000,final try: one more wrong PIN locks the card,2",
      "40000,the PIN is locked: the card takes no PIN until its own tools unblock it,1"})
  void atTheFinalTryOrLockedTheBuilderDoesNotAskAgain(String flags, String state, int logins)
      throws Exception {
    TokenDouble.setTokenInfo(new TokenInfoRecord().number(0, Long.parseLong(flags, 16)).array());
    List<String> prompts = new java.util.ArrayList<>();
    java.security.KeyStoreException failed = assertThrows(java.security.KeyStoreException.class,
        () -> builder(giving("4321".toCharArray(), prompts)).getKeyStore());
    assertEquals(List.of("PIN of the card: "), prompts, "asked once");
    Throwable cause = failed.getCause().getCause();
    assertEquals(java.security.UnrecoverableEntryException.class, cause.getClass());
    assertTrue(cause.getMessage().contains(state), cause.getMessage());
    assertEquals(1, logins());

    prompts.clear();
    assertThrows(java.security.KeyStoreException.class,
        () -> builder(giving("5678".toCharArray(), prompts)).getKeyStore());
    assertEquals(List.of("PIN of the card (" + state + "): "), prompts);
    assertEquals(logins, logins(), "a locked card gets no login");
  }

  private static final char[] OWN_PIN = "8642".toCharArray();

  /** A key that needs its own login, with a PIN of its own (CKA_ALWAYS_AUTHENTICATE). */
  private static long keyWithItsOwnPin() {
    TokenDouble.addCertificate(utf8("own"), certificate);
    long own = TokenDouble.addPrivateKey(utf8("own"), modulus, rightSignature);
    TokenDouble.setAttribute(own, 0x202, new byte[] {1});
    TokenDouble.setOwnPin(own, utf8(new String(OWN_PIN)));
    return own;
  }

  /**
   * The user PIN, sent as the key's own PIN when the app gave none, costs that PIN at most one
   * try: refused once, it is not sent for that key again, and the exception says the key needs
   * its own PIN. Given through getKey, the key's PIN signs; the user's tries are untouched.
   */
  @Test
  void aKeyWithItsOwnPinLosesAtMostOneTryToTheUserPinAndSignsWithItsOwn() throws Exception {
    long own = keyWithItsOwnPin();
    KeyStore keyStore = loaded();
    for (int attempt = 0; attempt < 3; attempt++) {
      PrivateKey withoutItsPin = (PrivateKey) keyStore.getKey("own", PIN);
      SignatureException refused = assertThrows(SignatureException.class,
          () -> sign(withoutItsPin));
      assertTrue(refused.getMessage().contains("\"own\" needs a PIN of its own"),
          refused.getMessage());
      assertEquals(2, TokenDouble.ownTriesLeft(own), "one try lost, at the first attempt");
    }
    assertEquals(1, count("C_Sign"), "one refused signature, then no card call");
    assertEquals(3, TokenDouble.triesLeft(), "the user PIN was right each time");

    assertArrayEquals(rightSignature, sign((PrivateKey) keyStore.getKey("own", OWN_PIN)));
    assertEquals(3, TokenDouble.ownTriesLeft(own));
    assertArrayEquals(rightSignature, sign((PrivateKey) keyStore.getKey("alice", PIN)),
        "the user PIN stays the KeyStore's");
  }

  /** A CallbackHandlerProtection is asked for the key's own PIN by the key's label. */
  @Test
  void aCallbackIsAskedForTheKeysOwnPinByItsLabel() throws Exception {
    long own = keyWithItsOwnPin();
    List<String> prompts = new java.util.ArrayList<>();
    KeyStore.CallbackHandlerProtection handler = new KeyStore.CallbackHandlerProtection(
        callbacks -> {
          PasswordCallback asked = (PasswordCallback) callbacks[0];
          prompts.add(asked.getPrompt());
          asked.setPassword(asked.getPrompt().contains("\"own\"") ? OWN_PIN : PIN);
        });
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
    keyStore.load(new KeyStore.LoadStoreParameter() {
      @Override
      public KeyStore.ProtectionParameter getProtectionParameter() {
        return handler;
      }
    });
    KeyStore.PrivateKeyEntry entry = (KeyStore.PrivateKeyEntry) keyStore.getEntry("own", handler);
    assertEquals(List.of("PIN of the card: ", "PIN of the key \"own\": "), prompts);
    assertArrayEquals(rightSignature, sign(entry.getPrivateKey()));
    assertEquals(3, TokenDouble.ownTriesLeft(own));
    assertEquals(3, TokenDouble.triesLeft());
    assertInstanceOf(KeyStore.PrivateKeyEntry.class, keyStore.getEntry("alice", handler));
    assertEquals(2, prompts.size(), "a key without a login of its own asks for nothing");
  }

  private static final String TWIN = "twin\u0085\u2028";

  /** A key under the label, with CKA_SIGN and CKA_DECRYPT as given. */
  private static void key(String label, byte[] cert, boolean signs, boolean decrypts) {
    if (cert != null) {
      TokenDouble.addCertificate(utf8(label), cert);
    }
    long key = TokenDouble.addPrivateKey(utf8(label), modulus, rightSignature);
    TokenDouble.setAttribute(key, 0x108, new byte[] {(byte) (signs ? 1 : 0)});
    TokenDouble.setAttribute(key, 0x105, new byte[] {(byte) (decrypts ? 1 : 0)});
  }

  /**
   * A card whose keys are listed before its one signing key: one whose label the card will not
   * give, one that may only decrypt, one that may neither sign nor decrypt, two under one
   * label, a 4097-bit one, one whose certificate holds an EC key, and one whose label holds a
   * NUL byte after the label of a certificate.
   */
  private static void aCardWhoseSigningKeyComesLast() {
    TokenDouble.reset();
    TokenDouble.addPrivateKey(utf8("unreadable"), modulus, null);
    key("dec", certificate, false, true);
    key("inert", certificate, false, false);
    key(TWIN, certificate, true, true);
    key(TWIN, null, true, true);
    key("big", bigCertificate, true, true);
    key("ec", ecCertificate, true, true);
    TokenDouble.addCertificate(utf8("nul"), certificate);
    key("nul\0x", null, true, true);
    key("signer", certificate, true, true);
    TokenDouble.fail("C_GetAttributeValue", 0x11, 1);  // CKR_ATTRIBUTE_SENSITIVE, the first label
  }

  /**
   * The JDK's key managers init over whatever the card holds, and choose the key that may
   * sign; every label whose key cannot be used is neither a key entry nor a trusted
   * certificate, with one warning that names it (escaped) and why.
   */
  @ParameterizedTest(name = "{0}")
  @ValueSource(strings = {"SunX509", "PKIX"})
  void keyManagersInitOverAnyCardAndChooseAKeyThatMaySign(String algorithm) throws Exception {
    aCardWhoseSigningKeyComesLast();
    KeyStore keyStore = loaded();
    javax.net.ssl.KeyManagerFactory factory =
        javax.net.ssl.KeyManagerFactory.getInstance(algorithm);
    factory.init(keyStore, PIN);
    javax.net.ssl.X509KeyManager chooser =
        (javax.net.ssl.X509KeyManager) factory.getKeyManagers()[0];
    String client = chooser.chooseClientAlias(new String[] {"RSA"}, null, null);
    String server = chooser.chooseServerAlias("RSA", null, null);
    for (String chosen : new String[] {client, server}) {
      assertTrue(chosen.equals("signer") || chosen.endsWith(".signer"), chosen);
    }
    assertEquals("signer", Collections.list(keyStore.aliases()).get(0), "signing keys first");

    java.util.Map<String, String> reasons = java.util.Map.of("dec", "",
        "inert", "neither sign nor decrypt", TWIN, "2 private keys labelled",
        "big", "4097 bits", "ec", "type EC", "nul", "holds a NUL byte");
    for (java.util.Map.Entry<String, String> label : reasons.entrySet()) {
      String alias = label.getKey();
      assertFalse(keyStore.isKeyEntry(alias), alias);
      assertFalse(keyStore.isCertificateEntry(alias), alias);
      if (!label.getValue().isEmpty()) {
        UnrecoverableKeyException refused = assertThrows(UnrecoverableKeyException.class,
            () -> keyStore.getEntry(alias, new KeyStore.PasswordProtection(PIN)), alias);
        assertTrue(refused.getMessage().contains(label.getValue()), refused.getMessage());
      }
    }
    assertInstanceOf(KeyStore.PrivateKeyEntry.class,
        keyStore.getEntry("dec", new KeyStore.PasswordProtection(PIN)), "it decrypts");
    List<String> told = List.copyOf(ProviderFixture.PROVIDER_LOG);
    for (String named : List.of("\"inert\"", "\"twin\\u0085\\u2028\"", "\"big\"", "\"ec\"",
        "the label \"nul\" is neither", "the card would not give the label of a private key",
        "holds a NUL byte after \"nul\"")) {
      assertEquals(1, told.stream().filter(t -> t.contains(named)).count(), named + " in " + told);
    }
    assertTrue(told.stream().noneMatch(t -> t.contains("\u0085") || t.contains("\u2028")), told
        .toString());
  }

  @Test
  void aCertificateReadThatFailsIsLeftOutOnceAndReadAgainLater() throws Exception {
    KeyStore keyStore = loaded();
    TokenDouble.fail("C_GetAttributeValue", 0x30, 1);
    assertEquals(List.of("bob"), Collections.list(keyStore.aliases()));
    assertEquals(List.of("alice", "bob"), Collections.list(keyStore.aliases()));
    assertTrue(keyStore.isKeyEntry("alice"));
    assertEquals(1, ProviderFixture.PROVIDER_LOG.size(), ProviderFixture.PROVIDER_LOG.toString());
    assertTrue(ProviderFixture.PROVIDER_LOG.get(0).contains("\"alice\" could not be read"));
  }

  /** CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_EXPIRED, CKR_PIN_LOCKED. */
  @ParameterizedTest(name = "0x{0}")
  @ValueSource(strings = {"a0", "a1", "a2", "a3", "a4"})
  void aPinRefusedAtTheLoadIsOneLoginAndNothingIsKept(String code) throws Exception {
    TokenDouble.fail("C_Login", Long.parseLong(code, 16), 1);
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
    IOException refused = assertThrows(IOException.class, () -> keyStore.load(null, PIN));
    assertInstanceOf(UnrecoverableKeyException.class, refused.getCause());
    assertTrue(refused.getMessage().contains("(result 0x" + code + ")"), refused.getMessage());
    assertEquals(1, logins());
    assertEquals(0, TokenDouble.openSessions());
  }

  @ParameterizedTest(name = "0x{0}")
  @ValueSource(strings = {"a0", "a3", "a4"})
  void aRefusedSigningDropsThePinOfTheKeyStoreAndItsKeysBeforeAnyOtherCall(String code)
      throws Exception {
    KeyStore keyStore = loaded();
    PrivateKey alice = (PrivateKey) keyStore.getKey("alice", PIN);
    PrivateKey bob = (PrivateKey) keyStore.getKey("bob", PIN);
    TokenDouble.fail("C_Login", Long.parseLong(code, 16), 1);
    int before = logins();
    assertThrows(SignatureException.class, () -> sign(alice));
    assertEquals(before + 1, logins(), "one refused login");
    int calls = TokenDouble.calls().length;

    assertThrows(InvalidKeyException.class, () -> sign(alice));
    assertThrows(InvalidKeyException.class,
        () -> Cipher.getInstance("RSA/ECB/NoPadding").init(Cipher.DECRYPT_MODE, bob));
    UnrecoverableKeyException entry = assertThrows(UnrecoverableKeyException.class,
        () -> keyStore.getEntry("bob", null));
    assertTrue(entry.getMessage().contains("refused the KeyStore's PIN"), entry.getMessage());
    assertTrue(alice.toString().contains("PIN dropped"), alice.toString());
    assertEquals(calls, TokenDouble.calls().length, "no module call at all");

    // The script refused the right PIN once, which no card does: the provider now holds it
    // as refused on this card, and would not send it again.
    ProviderFixture.forgetRefusedPins();
    PrivateKey again = (PrivateKey) keyStore.getKey("alice", PIN);  // the PIN, given again
    assertArrayEquals(rightSignature, sign(again));
    assertThrows(InvalidKeyException.class, () -> sign(alice), "the old key stays without");
  }

  @Test
  void aSignatureThatDoesNotVerifyIsNotGivenOutAndThePinStays() throws Exception {
    KeyStore keyStore = loaded();
    PrivateKey bob = (PrivateKey) keyStore.getKey("bob", PIN);  // the double signs 0x5A bytes
    SignatureException wrong = assertThrows(SignatureException.class, () -> sign(bob));
    assertTrue(wrong.getMessage().contains("is not given out"), wrong.getMessage());
    int before = logins();
    assertArrayEquals(rightSignature, sign((PrivateKey) keyStore.getKey("alice", PIN)));
    assertEquals(before + 1, logins(), "the PIN is used on");
  }

  /** The double decrypts bob's blocks by echoing them: a block here is the card's raw result. */
  @Test
  void pkcs1DecryptionIsOneRawDecryptionAndAnEmptyMessageDecrypts() throws Exception {
    PrivateKey bob = (PrivateKey) loaded().getKey("bob", PIN);
    byte[] empty = new byte[256];
    Arrays.fill(empty, 2, 255, (byte) 0x4D);
    empty[1] = 2;  // 00 02, 253 bytes of padding, 00, and no message
    byte[] hello = empty.clone();
    hello[250] = 0;
    System.arraycopy("hello".getBytes(StandardCharsets.US_ASCII), 0, hello, 251, 5);
    byte[] shortPadding = hello.clone();
    shortPadding[8] = 0;  // a separator after 6 bytes of padding
    Cipher card = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    card.init(Cipher.DECRYPT_MODE, bob);
    int decrypts = count("C_Decrypt");
    assertArrayEquals(new byte[0], card.doFinal(empty));
    assertArrayEquals("hello".getBytes(StandardCharsets.US_ASCII), card.doFinal(hello));
    BadPaddingException bad = assertThrows(BadPaddingException.class,
        () -> card.doFinal(shortPadding));
    assertEquals("PKCS #1 v1.5 decryption failed", bad.getMessage());
    assertEquals(decrypts + 3, count("C_Decrypt"), "one card call each, whatever the padding");
    assertTrue(Log.lines(Log.BRIDGE).stream().noneMatch(l -> l.equals("D padding is 1")),
        "every decryption is raw");
    assertNull(loaded().getKey("nobody", PIN));
  }

  private static int count(String function) {
    return (int) Arrays.stream(TokenDouble.calls()).filter(function::equals).count();
  }
}
