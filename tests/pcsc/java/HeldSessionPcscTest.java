package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.security.Signature;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.qorv.card.Card;
import org.qorv.card.CardSession;

/**
 * The held session on the virtual card: what one signature costs the card, the card pulled out
 * between two signatures and during one, put back, and still out. Each test ends with the
 * module as it was found (the session closed) and the PIN out of the log.
 */
@Timeout(value = 600, unit = TimeUnit.SECONDS)
class HeldSessionPcscTest {
  private static final Token.StoredObject KEY = Token.objects().get(0);
  private final char[] pin = Token.pin().toCharArray();
  private final byte[] digestInfo = Bytes.sha256DigestInfo(Bytes.utf8("one block"));
  private CardSession session;
  private int key;

  @BeforeEach
  void open() {
    VirtualCard.command("insert");
    Log.mark();
    session = CardSession.open(pin);
    assertTrue(session.isOpen(), "status " + session.status() + ", result " + session.result());
    key = session.keyIndex(KEY.label());
    assertTrue(key >= 0, "the card's key");
  }

  @AfterEach
  void close() {
    VirtualCard.command("drop-after off");
    VirtualCard.command("insert");
    session.close();
    VirtualCard.assertLeftClean("after the close");
  }

  private boolean verifies(byte[] signature) {
    try {
      Signature check = Signature.getInstance("NONEwithRSA");
      check.initVerify(ProviderFixture.publicKey(KEY));
      check.update(digestInfo);
      return check.verify(signature);
    } catch (Exception e) {
      return false;
    }
  }

  private byte[] sign() throws CardSession.Failure {
    return session.sign(key, digestInfo, true, pin);
  }

  @Test
  void aHeldSignatureCostsTheCardFewerApdusThanAPerCallOne() throws Exception {
    session.close();
    long before = VirtualCard.apdus();
    session = CardSession.open(pin);
    assertTrue(session.isOpen());
    System.out.println("APDUs of the open: " + (VirtualCard.apdus() - before));
    assertTrue(verifies(sign()));
    before = VirtualCard.apdus();
    assertTrue(verifies(sign()));
    long held = VirtualCard.apdus() - before;
    session.close();
    before = VirtualCard.apdus();
    assertTrue(verifies(new Card().encrypt(KEY.label(), digestInfo, Token.pin(), true)));
    long perCall = VirtualCard.apdus() - before;
    System.out.println("APDUs of one signature: held session " + held + ", per call " + perCall);
    assertTrue(held > 0 && held < perCall, held + " against " + perCall);
  }

  @Test
  void aCardPulledOutAndPutBackBetweenTwoSignaturesIsOpenedAfresh() throws Exception {
    assertTrue(verifies(sign()));
    VirtualCard.command("remove");
    VirtualCard.command("insert");
    long before = VirtualCard.apdus();
    assertTrue(verifies(sign()), "the next signature works without the app doing anything");
    System.out.println("APDUs of the first signature after the card came back: "
        + (VirtualCard.apdus() - before));
    assertTrue(verifies(sign()));
  }

  @Test
  void aCardStillOutFailsAtOnceAndWorksOnceBack() throws Exception {
    assertTrue(verifies(sign()));
    VirtualCard.command("remove");
    CardSession.Failure absent = assertThrows(CardSession.Failure.class, this::sign);
    assertEquals(CardSession.CARD_ABSENT, absent.status(), absent.getMessage());
    VirtualCard.assertLeftClean("the card out: the dropped session let go");
    VirtualCard.command("insert");
    assertTrue(verifies(sign()));
  }

  @Test
  void aCardPulledOutDuringASignatureAfterEveryNumberOfApdus() throws Exception {
    long before = VirtualCard.apdus();
    assertTrue(verifies(sign()));
    long apdus = VirtualCard.apdus() - before;
    for (long n = 0; n < apdus; n++) {
      String where = "dropped after " + n + " of " + apdus + " APDUs";
      VirtualCard.command("drop-after " + n);
      try {
        assertTrue(verifies(sign()), where + ": a signature that verifies, or a refusal");
      } catch (CardSession.Failure refused) {
        assertTrue(refused.status() == CardSession.CARD_ABSENT
            || refused.status() == CardSession.REFUSED, where + ": " + refused.getMessage());
      }
      VirtualCard.command("drop-after off");
      VirtualCard.command("insert");
      assertTrue(verifies(sign()), where + ": the next signature, with the card back");
    }
  }
}
