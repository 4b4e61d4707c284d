package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.Key;
import java.security.KeyStore;
import java.security.KeyStoreException;
import java.security.PrivateKey;
import java.security.UnrecoverableEntryException;
import java.security.UnrecoverableKeyException;
import java.security.cert.Certificate;
import java.security.interfaces.RSAKey;
import java.security.interfaces.RSAPrivateKey;
import java.util.ArrayList;
import java.util.Collections;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.atomic.AtomicInteger;
import javax.security.auth.Destroyable;
import javax.security.auth.callback.PasswordCallback;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import org.qorv.card.Card;
import org.qorv.provider.QorvProvider;

/** The card KeyStore on a token with key entries, certificate entries and two CA chains. */
class ProviderKeyStoreSoftHsmTest {
  private static Map<String, Token.StoredObject> byLabel() {
    Map<String, Token.StoredObject> objects = new HashMap<>();
    Token.objects().forEach(o -> objects.put(o.label(), o));
    return objects;
  }

  private static byte[] der(String label) throws IOException {
    return Files.readAllBytes(byLabel().get(label).certFile());
  }

  @Test
  void aliasesAreTheCardsLabelsAndEachCertificateIsItsDer() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    Set<String> aliases = new HashSet<>(Collections.list(keyStore.aliases()));
    assertEquals(Set.of(new Card().getAliases()), aliases);
    assertEquals(byLabel().keySet(), aliases);
    assertTrue(aliases.contains("Zoë 證書 😀"));
    for (String alias : aliases) {
      assertArrayEquals(der(alias), keyStore.getCertificate(alias).getEncoded(), alias);
      assertEquals(alias, keyStore.getCertificateAlias(keyStore.getCertificate(alias)));
    }
    assertEquals(aliases.size(), keyStore.size());
    assertNull(keyStore.getCertificate("nobody"));
    assertFalse(keyStore.containsAlias("nobody"));
  }

  @Test
  void aLabelIsAKeyEntryExactlyWhenTheCardHoldsItsPrivateKey() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    for (Token.StoredObject object : Token.objects()) {
      boolean hasKey = object.kind().equals("rsa");
      assertEquals(hasKey, keyStore.isKeyEntry(object.label()), object.label());
      // Without the held session the card's marks of trust are not read: no certificate entry.
      assertEquals(!hasKey && ProviderFixture.held(), keyStore.isCertificateEntry(object.label()),
          object.label());
      Key key = keyStore.getKey(object.label(), ProviderFixture.pin());
      if (!hasKey) {
        assertNull(key, object.label());
        continue;
      }
      assertInstanceOf(PrivateKey.class, key);
      assertInstanceOf(Destroyable.class, key);
      assertFalse(key instanceof RSAPrivateKey, "the card never gives out the exponent");
      assertEquals("RSA", key.getAlgorithm());
      assertNull(key.getEncoded());
      assertEquals(ProviderFixture.publicKey(object).getModulus(), ((RSAKey) key).getModulus());
    }
    assertNull(keyStore.getKey("nobody", ProviderFixture.pin()));
  }

  @ParameterizedTest
  @ValueSource(strings = {"wrong", "empty"})
  void aRefusedPinFailsTheLoadAndGetKey(String which) throws Exception {
    char[] pin = which.equals("empty") ? new char[0] : (Token.pin() + "0").toCharArray();
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE, ProviderFixture.PROVIDER);
    IOException refused = assertThrows(IOException.class, () -> keyStore.load(null, pin));
    assertInstanceOf(UnrecoverableKeyException.class, refused.getCause());
    KeyStore loaded = ProviderFixture.cardKeyStore();
    assertThrows(UnrecoverableKeyException.class, () -> loaded.getKey("k2048", pin));
    assertThrows(UnrecoverableKeyException.class, () -> loaded.getKey("k2048", null));
    // and the right PIN still works afterwards
    assertInstanceOf(PrivateKey.class, loaded.getKey("k2048", ProviderFixture.pin()));
  }

  @Test
  void loadTakesThePinAsPasswordProtectionOrFromACallbackHandler() throws Exception {
    List<KeyStore.ProtectionParameter> ways = List.of(
        new KeyStore.PasswordProtection(ProviderFixture.pin()),
        new KeyStore.CallbackHandlerProtection(callbacks -> {
          for (var callback : callbacks) {
            ((PasswordCallback) callback).setPassword(ProviderFixture.pin());
          }
        }));
    for (KeyStore.ProtectionParameter protection : ways) {
      KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
      keyStore.load(() -> protection);
      assertTrue(keyStore.isKeyEntry("k2048"), protection.getClass().getSimpleName());
    }
    KeyStore.ProtectionParameter wrong =
        new KeyStore.PasswordProtection((Token.pin() + "0").toCharArray());
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
    IOException refused = assertThrows(IOException.class, () -> keyStore.load(() -> wrong));
    assertInstanceOf(UnrecoverableKeyException.class, refused.getCause());
  }

  @Test
  void withoutAPinTheCertificatesAreThereAndGetKeyTakesThePin() throws Exception {
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
    keyStore.load(null, null);
    assertArrayEquals(der("k2048"), keyStore.getCertificate("k2048").getEncoded());
    assertFalse(keyStore.isKeyEntry("k2048"), "no PIN, so no key entry can be told");
    assertInstanceOf(PrivateKey.class, keyStore.getKey("k2048", ProviderFixture.pin()));
    assertTrue(keyStore.isKeyEntry("k2048"), "known once getKey had the PIN");
  }

  @Test
  void getEntryGivesKeyEntriesUnderEachProtectionWithoutAskingTheCardAgain() throws Exception {
    AtomicInteger asked = new AtomicInteger();
    KeyStore.ProtectionParameter handler = new KeyStore.CallbackHandlerProtection(callbacks -> {
      asked.incrementAndGet();
      ((PasswordCallback) callbacks[0]).setPassword(ProviderFixture.pin());
    });
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    Log.mark();
    List<KeyStore.ProtectionParameter> protections = new ArrayList<>(List.of(handler,
        new KeyStore.PasswordProtection(ProviderFixture.pin())));
    protections.add(null);  // after a load with the PIN
    for (KeyStore.ProtectionParameter protection : protections) {
      KeyStore.PrivateKeyEntry entry = assertInstanceOf(KeyStore.PrivateKeyEntry.class,
          keyStore.getEntry("k2048", protection));
      assertEquals(List.of("k2048", "sub", "root"), aliasesOf(keyStore,
          entry.getCertificateChain()));
      assertEquals("RSA", entry.getPrivateKey().getAlgorithm());
      if (ProviderFixture.held()) {
        assertInstanceOf(KeyStore.TrustedCertificateEntry.class,
            keyStore.getEntry("cert-only", protection));
      } else {
        assertThrows(UnrecoverableEntryException.class,
            () -> keyStore.getEntry("cert-only", protection), "trust is not read per call");
      }
      assertNull(keyStore.getEntry("nobody", protection));
    }
    assertEquals(0, asked.get(), "the KeyStore holds the PIN");
    assertEquals(0, ProviderFixture.cardCalls().logins());

    KeyStore withoutPin = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
    withoutPin.load(null, null);
    // Without a PIN no label is known to be a key entry, nor a certificate the card trusts:
    // a label is neither entry until the PIN is given.
    for (String alias : Collections.list(withoutPin.aliases())) {
      assertFalse(withoutPin.isKeyEntry(alias), alias);
      assertFalse(withoutPin.isCertificateEntry(alias), alias);
    }
    UnrecoverableEntryException noPin = assertThrows(UnrecoverableEntryException.class,
        () -> withoutPin.getEntry("k2048", null));
    assertTrue(noPin.getMessage().contains("without a PIN"), noPin.getMessage());
    Log.mark();
    for (String alias : List.of("k2048", "k4096", "self")) {
      assertInstanceOf(KeyStore.PrivateKeyEntry.class, withoutPin.getEntry(alias, handler));
    }
    assertEquals(1, asked.get(), "asked once, when the card first needed it");
    assertEquals(1, ProviderFixture.cardCalls().logins());
    assertInstanceOf(KeyStore.PrivateKeyEntry.class, withoutPin.getEntry("k2048", null));
  }

  private static List<String> aliasesOf(KeyStore keyStore, Certificate[] chain)
      throws KeyStoreException {
    List<String> aliases = new ArrayList<>();
    for (Certificate cert : chain) {
      aliases.add(keyStore.getCertificateAlias(cert));
    }
    return aliases;
  }

  @Test
  void eachChainRunsFromTheCertificateThroughItsIssuersOnTheCard() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    Map<String, List<String>> chains = Map.of("k2048", List.of("k2048", "sub", "root"),
        "k4096", List.of("k4096", "other"), "sub", List.of("sub", "root"),
        "root", List.of("root"), "self", List.of("self"), "cert-only", List.of("cert-only"));
    for (Map.Entry<String, List<String>> expected : chains.entrySet()) {
      List<String> got = new ArrayList<>();
      for (Certificate cert : keyStore.getCertificateChain(expected.getKey())) {
        got.add(keyStore.getCertificateAlias(cert));
      }
      assertEquals(expected.getValue(), got, expected.getKey());
    }
    assertNull(keyStore.getCertificateChain("nobody"));
  }

  private interface Change {
    void apply(KeyStore keyStore) throws Exception;
  }

  @Test
  void theKeyStoreIsReadOnly() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    Certificate cert = keyStore.getCertificate("k2048");
    Key key = keyStore.getKey("k2048", ProviderFixture.pin());
    Map<String, Change> changes = Map.of(
        "setKeyEntry", ks -> ks.setKeyEntry("new", key, ProviderFixture.pin(),
            new Certificate[] {cert}),
        "setKeyEntry (encoded)", ks -> ks.setKeyEntry("new", new byte[16],
            new Certificate[] {cert}),
        "setCertificateEntry", ks -> ks.setCertificateEntry("new", cert),
        "setEntry", ks -> ks.setEntry("new", new KeyStore.TrustedCertificateEntry(cert), null),
        "deleteEntry", ks -> ks.deleteEntry("k2048"));
    for (Map.Entry<String, Change> change : changes.entrySet()) {
      KeyStoreException e = assertThrows(KeyStoreException.class,
          () -> change.getValue().apply(keyStore), change.getKey());
      assertTrue(e.getMessage().contains("read-only"), e.getMessage());
    }
    assertThrows(UnsupportedOperationException.class,
        () -> keyStore.store(null, ProviderFixture.pin()));
    assertTrue(keyStore.containsAlias("k2048"));
    assertFalse(keyStore.containsAlias("new"));
  }

  @Test
  void aNewLoadReadsTheCardAgain() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    assertFalse(keyStore.containsAlias("added later"));
    Path cert = byLabel().get("cert-only").certFile();
    // Marked trusted, so that the certificate entry is one: only a security officer may mark it.
    ProviderFixture.run(List.of("p11tool", "--provider", System.getenv("QORV_TEST_PKCS11_MODULE"),
        "--so-login", "--write", "--mark-trusted", "--load-certificate",
        cert.toString().replace(".der", ".pem"), "--label", "added later", "--id", "7e",
        tokenUri()), new byte[0],
        // p11tool does not load the library: the sanitizer's runtime stays out of it (with it
        // preloaded, p11tool hangs at its start).
        Map.of("GNUTLS_SO_PIN", Files.readString(Token.dir().resolve("so-pin")), "LD_PRELOAD", ""));
    try {
      assertFalse(keyStore.containsAlias("added later"), "the aliases are kept until a load");
      keyStore.load(null, ProviderFixture.pin());
      assertTrue(keyStore.containsAlias("added later"));
      assertArrayEquals(Files.readAllBytes(cert),
          keyStore.getCertificate("added later").getEncoded());
      assertEquals(ProviderFixture.held(), keyStore.isCertificateEntry("added later"));
    } finally {
      pkcs11Tool("--delete-object", "--type", "cert", "--label", "added later");
    }
  }

  // The token in a PKCS #11 URI: each byte of its label percent-encoded.
  private static String tokenUri() {
    StringBuilder uri = new StringBuilder("pkcs11:token=");
    for (byte b : Token.label().getBytes(java.nio.charset.StandardCharsets.UTF_8)) {
      uri.append(String.format("%%%02x", b & 0xFF));
    }
    return uri.toString();
  }

  // The module comes from the build (QORV_TEST_PKCS11_MODULE); the PIN is the test token's.
  private static void pkcs11Tool(String... arguments) throws Exception {
    List<String> command = new ArrayList<>(List.of("pkcs11-tool", "--module",
        System.getenv("QORV_TEST_PKCS11_MODULE"), "--login", "--pin", Token.pin()));
    command.addAll(List.of(arguments));
    ProviderFixture.run(command, new byte[0]);
  }
}
