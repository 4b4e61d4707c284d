package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Signature;
import java.security.SignatureException;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.api.Timeout;

/**
 * The provider on the virtual card: its signature after the card was pulled out and put back
 * works with nothing done by the app, and another card put in is a clear failure that gets no
 * PIN. The other card stays in: that test runs last.
 */
@Timeout(value = 300, unit = TimeUnit.SECONDS)
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
class ProviderHeldSessionPcscTest {
  private static final byte[] MESSAGE = Bytes.utf8("one message");

  private static PrivateKey key(KeyStore keyStore) throws Exception {
    return (PrivateKey) keyStore.getKey(Token.objects().get(0).label(), ProviderFixture.pin());
  }

  private static Signature signer(PrivateKey key) throws Exception {
    Signature signer = Signature.getInstance("SHA256withRSA", ProviderFixture.PROVIDER);
    signer.initSign(key);
    signer.update(MESSAGE);
    return signer;
  }

  private static boolean verifies(KeyStore keyStore, byte[] signature) throws Exception {
    Signature check = Signature.getInstance("SHA256withRSA");
    check.initVerify(keyStore.getCertificate(Token.objects().get(0).label()));
    check.update(MESSAGE);
    return check.verify(signature);
  }

  // The card put in, its KeyStore loaded, and a first signature that verifies.
  private static KeyStore signedOnce() throws Exception {
    VirtualCard.command("insert");
    KeyStore keyStore = ProviderFixture.cardKeyStore();
    assertTrue(verifies(keyStore, signer(key(keyStore)).sign()));
    return keyStore;
  }

  @Test
  @Order(1)
  void theSignatureAfterTheCardWasPulledOutAndPutBackWorks() throws Exception {
    KeyStore keyStore = signedOnce();
    PrivateKey key = key(keyStore);
    long before = VirtualCard.apdus();
    assertTrue(verifies(keyStore, signer(key).sign()));
    System.out.println("APDUs of a further provider signature: " + (VirtualCard.apdus() - before));
    VirtualCard.command("remove");
    VirtualCard.command("insert");
    before = VirtualCard.apdus();
    assertTrue(verifies(keyStore, signer(key).sign()), "without the app doing anything");
    System.out.println("APDUs of the provider's first signature after the card came back: "
        + (VirtualCard.apdus() - before));
    keyStore.load(null, null);  // closes the held session
    VirtualCard.assertLeftClean("after the reload");
  }

  @Test
  @Order(2)
  void anotherCardPutInIsAClearFailure() throws Exception {
    KeyStore keyStore = signedOnce();
    PrivateKey key = key(keyStore);
    ProviderFixture.run(List.of(System.getenv("QORV_CARD_SCRIPT"), "new-card",
        VirtualCard.dir().toString()), new byte[0]);
    int triesBefore = VirtualCard.triesLeft();
    Signature signer = signer(key);
    SignatureException changed = assertThrows(SignatureException.class, signer::sign);
    assertTrue(changed.getMessage().contains("is another card"), changed.getMessage());
    assertEquals(triesBefore, VirtualCard.triesLeft(), "the other card got no PIN");
    keyStore.load(null, null);
    VirtualCard.assertLeftClean("after the reload");
  }
}
