package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.qorv.card.CardSession;

/**
 * The held session when another card is put in the reader: the operation fails as
 * CARD_CHANGED, never signs with the other card's key, and sends that card no PIN.
 */
@Timeout(value = 300, unit = TimeUnit.SECONDS)
class HeldSessionOtherCardPcscTest {
  @Test
  void anotherCardInTheReaderIsAClearFailure() throws Exception {
    char[] pin = Token.pin().toCharArray();
    byte[] digestInfo = Bytes.sha256DigestInfo(Bytes.utf8("one block"));
    try (CardSession session = CardSession.open(pin)) {
      assertTrue(session.isOpen());
      int key = session.keyIndex(Token.objects().get(0).label());
      assertEquals(256, session.sign(key, digestInfo, true, pin).length);
      ProviderFixture.run(List.of(System.getenv("QORV_CARD_SCRIPT"), "new-card",
          VirtualCard.dir().toString()), new byte[0]);
      int triesBefore = VirtualCard.triesLeft();
      CardSession.Failure changed = assertThrows(CardSession.Failure.class,
          () -> session.sign(key, digestInfo, true, pin));
      assertEquals(CardSession.CARD_CHANGED, changed.status(), changed.getMessage());
      assertEquals(triesBefore, VirtualCard.triesLeft(), "the other card got no PIN");
    }
    VirtualCard.assertLeftClean("after the close");
  }
}
