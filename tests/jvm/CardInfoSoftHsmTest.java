package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import org.qorv.card.Card;
import org.qorv.card.pin.CardInfo;
import sun.security.pkcs11.wrapper.CK_TOKEN_INFO;
import sun.security.pkcs11.wrapper.PKCS11;

/**
 * Card.getCardInfo against a SoftHSM2 token, field by field against the record that the JDK's
 * own PKCS #11 wrapper reads from the same token with C_GetTokenInfo.
 */
class CardInfoSoftHsmTest {
  /** The module that the library's stand-in forwards to, set by the test's registration. */
  private static final String MODULE = System.getenv("QORV_PKCS11_MODULE");

  /** The first token's record as the module itself reports it. */
  private static CK_TOKEN_INFO reportedByToken() throws Exception {
    PKCS11 module = PKCS11.getInstance(MODULE, "C_GetFunctionList", null, false);
    try {
      return module.C_GetTokenInfo(module.C_GetSlotList(true)[0]);
    } finally {
      module.C_Finalize(null);
    }
  }

  @Test
  void everyFieldEqualsWhatTheTokenReports() throws Exception {
    // Ours first: the library finalises the module when it is done, while the JDK's wrapper
    // initialises it only once in a process.
    CardInfo ours = assertInstanceOf(CardInfo.class, new Card().getCardInfo());
    CK_TOKEN_INFO token = reportedByToken();

    assertEquals("Carte \u00C3\u00A9" + " ".repeat(24), new String(ours.label));
    assertArrayEquals(token.label, ours.label);
    assertArrayEquals(token.manufacturerID, ours.manufacturerID);
    assertArrayEquals(token.model, ours.model);
    assertArrayEquals(token.serialNumber, ours.serialNumber);
    assertEquals(token.flags, ours.flags);
    assertArrayEquals(
        new long[] {
          token.flags, token.ulMaxSessionCount, token.ulSessionCount, token.ulMaxRwSessionCount,
          token.ulRwSessionCount, token.ulMaxPinLen, token.ulMinPinLen,
          token.ulTotalPublicMemory, token.ulFreePublicMemory, token.ulTotalPrivateMemory,
          token.ulFreePrivateMemory
        },
        CardInfos.numbers(ours));
    assertEquals(token.hardwareVersion.major, ours.hardwareVersion.major);
    assertEquals(token.hardwareVersion.minor, ours.hardwareVersion.minor);
    assertEquals(token.firmwareVersion.major, ours.firmwareVersion.major);
    assertEquals(token.firmwareVersion.minor, ours.firmwareVersion.minor);
    // The token's clock runs on between the two reads.
    assertTrue(new String(ours.utcTime).matches("\\d{16}"), new String(ours.utcTime));
    assertTrue(new String(ours.utcTime).compareTo(new String(token.utcTime)) <= 0,
        new String(ours.utcTime) + " after " + new String(token.utcTime));
  }
}
