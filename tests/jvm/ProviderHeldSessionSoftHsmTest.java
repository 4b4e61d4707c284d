package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Signature;
import java.util.Collections;
import java.util.List;
import javax.crypto.Cipher;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * The provider on the held session: one open reads what the KeyStore shows, signatures and
 * decryptions go through it with no login of their own, it closes on a reload, a destroyed key
 * and its idle time (and opens again for the next use), and a key with a login of its own,
 * which takes the per-call path, closes it first so that the card never sees both at once.
 */
class ProviderHeldSessionSoftHsmTest {
  private static final String IDLE_PROPERTY = "org.qorv.provider.heldSessionIdleMillis";
  private static final byte[] MESSAGE = "held".getBytes(StandardCharsets.UTF_8);

  @AfterEach
  void defaultIdleTime() {
    System.clearProperty(IDLE_PROPERTY);
  }

  private static int bridge(String line) {
    return (int) Log.lines(Log.BRIDGE).stream().filter(line::equals).count();
  }

  private static final String OPEN = "D native_held_session: open";
  private static final String CLOSE = "D native_held_session: close";

  private static int opens() {
    return bridge(OPEN);
  }

  private static int closes() {
    return bridge(CLOSE);
  }

  private static byte[] sign(PrivateKey key) throws Exception {
    Signature signer = Signature.getInstance("SHA256withRSA");
    signer.initSign(key);
    signer.update(MESSAGE);
    return signer.sign();
  }

  @Test
  void oneOpenReadsTheKeyStoreAndEachUseCostsTheCardOnlyItsOperation() throws Exception {
    Log.mark();
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    List<String> aliases = Collections.list(keyStore.aliases());
    assertTrue(aliases.containsAll(List.of("alice", "own")), aliases.toString());
    assertTrue(keyStore.isKeyEntry("alice"));
    assertTrue(keyStore.isCertificateEntry("cert-only"));
    PrivateKey alice = (PrivateKey) keyStore.getKey("alice", ProviderFixture.pin());
    for (int round = 0; round < 3; round++) {
      assertEquals(256, sign(alice).length);
    }
    Cipher encrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    encrypt.init(Cipher.ENCRYPT_MODE, keyStore.getCertificate("alice").getPublicKey());
    Cipher decrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    decrypt.init(Cipher.DECRYPT_MODE, alice);
    assertEquals("held", new String(decrypt.doFinal(encrypt.doFinal(MESSAGE)),
        StandardCharsets.UTF_8));

    ProviderFixture.CardCalls calls = ProviderFixture.cardCalls();
    assertEquals(1, opens(), "one open for the load, the signatures and the decryption");
    assertEquals(1, calls.loginsAccepted(), "its one login");
    assertEquals(0, calls.certificateReads(), "the certificates came with the open");
    assertEquals(0, bridge("D native_list_private_keys") + bridge("D native_encrypt")
        + bridge("D native_decrypt") + bridge("D native_get_aliases"), "no per-call native");
    assertEquals(3, bridge("D native_held_session: sign"));
    assertEquals(1, bridge("D native_held_session: decrypt"));
  }

  @Test
  void aReloadADestroyedKeyAndTheIdleTimeCloseItAndTheNextUseOpensItAgain() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    PrivateKey alice = (PrivateKey) keyStore.getKey("alice", ProviderFixture.pin());
    Log.mark();
    keyStore.load(null, ProviderFixture.pin());
    assertEquals(List.of(1, 1), List.of(closes(), opens()), "the reload closes, then opens");

    Log.mark();
    assertEquals(256, sign(alice).length, "a key of the load before still signs");
    assertEquals(List.of(1, 1), List.of(closes(), opens()), "on a session of its own PIN");

    Log.mark();
    alice.destroy();
    assertEquals(1, closes(), "its key destroyed, the session closes");

    System.setProperty(IDLE_PROPERTY, "100");
    Log.mark();
    keyStore.load(null, ProviderFixture.pin());
    PrivateKey fresh = (PrivateKey) keyStore.getKey("alice", ProviderFixture.pin());
    Thread.sleep(1_000);
    assertEquals(List.of(OPEN, CLOSE), Log.lines(Log.BRIDGE).stream()
        .filter(l -> l.equals(OPEN) || l.equals(CLOSE)).toList(), "closed after its idle time");
    Log.mark();
    assertEquals(256, sign(fresh).length);
    assertEquals(1, opens(), "the next signature opens it again, once");
  }

  @Test
  void aKeyWithItsOwnLoginClosesTheSessionBeforeItsPerCallOperation() throws Exception {
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    PrivateKey own = (PrivateKey) keyStore.getKey("own", ProviderFixture.pin());
    PrivateKey alice = (PrivateKey) keyStore.getKey("alice", ProviderFixture.pin());
    Log.mark();
    assertEquals(256, sign(own).length, "the per-call login is not refused as already made");
    assertEquals(1, closes(), "closed before the per-call login");
    assertEquals(List.of(), Log.lines(Log.CARD).stream()
        .filter(l -> l.equals("D engine_login: ret: 256")).toList());
    assertEquals(256, sign(alice).length);
    assertEquals(1, opens(), "the next key of the user PIN alone opens it again");
  }
}
