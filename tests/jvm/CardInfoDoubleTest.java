package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.qorv.test.Bytes.ascii;
import static org.qorv.test.Bytes.utf8;
import static org.qorv.test.Bytes.widened;

import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.qorv.card.CK_VERSION;
import org.qorv.card.pin.CardInfo;

/** Card.getCardInfo against the token double: the record as the module hands it out. */
class CardInfoDoubleTest extends DoubleFixture {
  private static final long CKR_DEVICE_ERROR = 0x30;
  private static final long ALL_ONES = -1L;

  static TokenInfoRecord sample() {
    TokenInfoRecord record =
        new TokenInfoRecord()
            .text(TokenInfoRecord.LABEL, 32, ascii("ABC"))
            .text(TokenInfoRecord.MANUFACTURER_ID, 32, ascii("Qorv Cards"))
            .text(TokenInfoRecord.MODEL, 16, ascii("QV-7"))
            .text(TokenInfoRecord.SERIAL_NUMBER, 16, ascii("0000A1B2"))
            .text(TokenInfoRecord.UTC_TIME, 16, ascii("2024061512000000"))
            .versions(1, 2, 3, 4);
    for (int i = 0; i <= 10; i++) {
      record.number(i, 100 + i);
    }
    return record;
  }

  CardInfo read() {
    Log.mark();
    return assertInstanceOf(CardInfo.class, card.getCardInfo());
  }

  static long count(List<String> lines, String line) {
    return lines.stream().filter(line::equals).count();
  }

  @Test
  void everyFieldCarriesTheRecordAndTheReadIsDumpedTwice() {
    byte[] record = sample().array();
    TokenDouble.setTokenInfo(record);
    CardInfo info = read();

    assertArrayEquals(widened(record, TokenInfoRecord.LABEL, 32), info.label);
    assertEquals(32, info.label.length);
    assertEquals("ABC" + " ".repeat(29), new String(info.label));
    assertArrayEquals(widened(record, TokenInfoRecord.MANUFACTURER_ID, 32), info.manufacturerID);
    assertArrayEquals(widened(record, TokenInfoRecord.MODEL, 16), info.model);
    assertArrayEquals(widened(record, TokenInfoRecord.SERIAL_NUMBER, 16), info.serialNumber);
    assertArrayEquals(widened(record, TokenInfoRecord.UTC_TIME, 16), info.utcTime);
    assertArrayEquals(
        new long[] {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110}, CardInfos.numbers(info));
    assertEquals("1.2", info.hardwareVersion.toString());
    assertEquals("3.4", info.firmwareVersion.toString());

    List<String> lines = Log.lines(Log.CARD);
    assertEquals(1, count(lines, "D get_token_info : token info not null"));
    assertEquals(2, count(lines, "D print_token_info: Flags = 100"));
    // No session, no login; the module is finalised again.
    assertEquals(
        List.of("C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_GetTokenInfo", "C_Finalize"),
        Arrays.asList(TokenDouble.calls()));
    assertFalse(TokenDouble.initialized());
  }

  @Test
  void refusedReadGivesAZeroCardInfo() {
    TokenDouble.setTokenInfo(sample().array());
    TokenDouble.fail("C_GetTokenInfo", CKR_DEVICE_ERROR, 1);
    CardInfo info = read();

    assertArrayEquals(new char[32], info.label);
    assertArrayEquals(new char[32], info.manufacturerID);
    assertArrayEquals(new char[16], info.model);
    assertArrayEquals(new char[16], info.serialNumber);
    assertArrayEquals(new char[16], info.utcTime);
    assertArrayEquals(new long[11], CardInfos.numbers(info));
    for (CK_VERSION version : new CK_VERSION[] {info.hardwareVersion, info.firmwareVersion}) {
      assertEquals(0, version.major);
      assertEquals(0, version.minor);
    }
    List<String> lines = Log.lines(Log.CARD);
    assertTrue(lines.contains("D qorv_pkcs11_get_token_info: tokenInfo is null"));
    assertEquals(1, count(lines, "D print_token_info: Flags = 0"));
  }

  @Test
  void numbersAndVersionBytesKeepEveryBit() {
    final long topBitFlags = 0x800000000000040DL;
    TokenInfoRecord record = sample().number(0, topBitFlags).versions(0xFF, 0x80, 0x7F, 0);
    long[] expected = new long[11];
    Arrays.fill(expected, ALL_ONES);
    expected[0] = topBitFlags;
    for (int i = 1; i <= 10; i++) {
      record.number(i, ALL_ONES);
    }
    TokenDouble.setTokenInfo(record.array());
    CardInfo info = read();

    assertArrayEquals(expected, CardInfos.numbers(info));
    assertEquals(-1, info.hardwareVersion.major);
    assertEquals(-128, info.hardwareVersion.minor);
    assertEquals(127, info.firmwareVersion.major);
    assertEquals("255.128", info.hardwareVersion.toString());
  }

  @Test
  void labelBytesOutsideAsciiBecomeOneCharEach() {
    byte[] label = utf8("Café\u0000x"); // C a f 0xC3 0xA9 0x00 x
    TokenDouble.setTokenInfo(sample().text(TokenInfoRecord.LABEL, 32, label).array());
    CardInfo info = read();

    assertEquals("Caf\u00C3\u00A9\u0000x" + " ".repeat(25), new String(info.label));
  }

  @Test
  void everyCallGivesNewObjects() {
    TokenDouble.setTokenInfo(sample().array());
    CardInfo first = read();
    CardInfo second = read();

    assertNotSame(first, second);
    assertNotSame(first.label, second.label);
    assertNotSame(first.hardwareVersion, second.hardwareVersion);
    assertNotSame(first.firmwareVersion, second.firmwareVersion);
    assertNotSame(first.hardwareVersion, first.firmwareVersion);
    assertArrayEquals(first.label, second.label);
  }
}
