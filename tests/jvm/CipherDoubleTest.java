package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.qorv.test.Bytes.modulus;
import static org.qorv.test.Bytes.pattern;
import static org.qorv.test.Bytes.utf8;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.EnumSource;
import org.junit.jupiter.params.provider.MethodSource;
import org.qorv.card.Card;

/**
 * The natives decrypt and encrypt against the token double. Their null arguments are in
 * BadInputDoubleTest's table of every native's null arguments.
 */
class CipherDoubleTest extends DoubleFixture {
  private static final byte[] EMPTY = new byte[0];

  /** The two natives, with the texts in which they differ. */
  enum Native {
    DECRYPT("native_decrypt", "Decrypt"),
    ENCRYPT("native_encrypt", "Encrypt");

    final String name;
    final String word;

    Native(String name, String word) {
      this.name = name;
      this.word = word;
    }

    byte[] call(Card card, String alias, byte[] data, String pin, boolean padding) {
      return this == DECRYPT ? card.decrypt(alias, data, pin, padding)
          : card.encrypt(alias, data, pin, padding);
    }

    String failed(int code) {
      return String.format("E Error: %s failed: returned 0x%08x", word, code);
    }

    String passed() {
      return "D  SUCCESS: " + word + " passed: returned 0x00000000";
    }
  }


  @Test
  void decryptionLogsTheFlagAndEveryInputByte() {
    // The double's decryption echoes the data: the bytes cross both ways unchanged.
    TokenDouble.addPrivateKey(utf8("alice"), modulus(256), null);
    final byte[] data = {0x01, (byte) 0x80, (byte) 0xFF};
    assertArrayEquals(data, card.decrypt("alice", data, TokenDouble.PIN, false));
    assertEquals(List.of("D native_decrypt", "D padding is 0", "D Plain Data is ...",
        "D inputdata[0] = 1", "D inputdata[1] = 128", "D inputdata[2] = 255",
        Native.DECRYPT.passed()), Log.lines(Log.BRIDGE));
  }

  @Test
  void encryptionLogsTheFlagButNoData() {
    TokenDouble.addPrivateKey(utf8("alice"), modulus(256), null);
    assertEquals(256, card.encrypt("alice", new byte[] {1, 2, 3}, TokenDouble.PIN, true).length);
    assertEquals(List.of("D native_encrypt", "D padding is 1", Native.ENCRYPT.passed()),
        Log.lines(Log.BRIDGE));
  }

  @ParameterizedTest
  @EnumSource(Native.class)
  void emptyDataReachesTheOperationWhichRefusesIt(Native op) {
    assertArrayEquals(EMPTY, op.call(card, "alice", EMPTY, TokenDouble.PIN, true));
    List<String> expected = new ArrayList<>(List.of("D " + op.name, "D padding is 1"));
    if (op == Native.DECRYPT) {
      expected.add("D Plain Data is ...");
    }
    expected.add(op.failed(1));
    assertEquals(expected, Log.lines(Log.BRIDGE));
    assertEquals(0, TokenDouble.calls().length);
  }

  static Stream<Arguments> blocksOf4096BitKeys() {
    return Stream.of(Arguments.of(Native.DECRYPT, true, 512), Arguments.of(Native.DECRYPT, false, 512),
        Arguments.of(Native.ENCRYPT, true, 501), Arguments.of(Native.ENCRYPT, false, 512));
  }

  @ParameterizedTest(name = "{0}, padded {1}, {2} bytes in")
  @MethodSource("blocksOf4096BitKeys")
  void blocksOf4096BitKeysComeBackWhole(Native op, boolean padding, int length) {
    byte[] block = pattern(512);
    TokenDouble.addPrivateKey(utf8("alice"), modulus(512), block);
    assertArrayEquals(block, op.call(card, "alice", pattern(length), TokenDouble.PIN, padding));
  }

  @ParameterizedTest
  @EnumSource(Native.class)
  void dataLongerThanOneBlockIsRefusedBeforeTheCard(Native op) {
    TokenDouble.addPrivateKey(utf8("alice"), modulus(512), null);
    assertArrayEquals(EMPTY, op.call(card, "alice", new byte[513], TokenDouble.PIN, false));
    assertEquals(List.of("D " + op.name,
        "E Error: Input buffer of 513 bytes is longer than 512, exiting"), Log.lines(Log.BRIDGE));
    assertEquals(0, TokenDouble.calls().length);
  }

  static Stream<Arguments> refusedCalls() {
    List<Arguments> rows = new ArrayList<>();
    for (Native op : Native.values()) {
      rows.add(Arguments.of(op, "alice", "0000", 512, 32, 0xA0));  // wrong PIN
      rows.add(Arguments.of(op, "carol", TokenDouble.PIN, 256, 32, 0x60));  // no such key
      rows.add(Arguments.of(op, "cert-only", TokenDouble.PIN, 256, 32, 0x60));  // no key, a certificate
    }
    rows.add(Arguments.of(Native.ENCRYPT, "alice", TokenDouble.PIN, 513, 32, 0x62));  // key beyond 4096 bits
    rows.add(Arguments.of(Native.ENCRYPT, "alice", TokenDouble.PIN, 256, 246, 0x21));  // no room to pad
    return rows.stream();
  }

  @ParameterizedTest(name = "{0} {1} with PIN {2}, modulus {3}, data {4}: code {5}")
  @MethodSource("refusedCalls")
  void refusedCallsGiveAnEmptyArrayAndLeaveNothingOpen(Native op, String alias, String pin,
      int modulus, int data, int code) {
    TokenDouble.addCertificate(utf8("cert-only"), utf8("certificate"));
    TokenDouble.addPrivateKey(utf8("alice"), modulus(modulus), null);
    assertArrayEquals(EMPTY, op.call(card, alias, pattern(data), pin, true));
    List<String> lines = Log.lines(Log.BRIDGE);
    assertEquals(op.failed(code), lines.get(lines.size() - 1));
    assertFalse(Arrays.asList(TokenDouble.calls()).contains("C_Sign"));
    assertEquals(0, TokenDouble.openSessions());
    assertFalse(TokenDouble.initialized());
  }

  @ParameterizedTest
  @EnumSource(Native.class)
  void theCardGetsAliasAndPinAsTheirUtf8Bytes(Native op) {
    TokenDouble.setPin(utf8("1é23\uD83D\uDE00"));
    TokenDouble.addPrivateKey(utf8("clé"), modulus(256), null);
    byte[] out = op.call(card, "clé", new byte[] {1}, "1é23\uD83D\uDE00", false);
    assertEquals(op == Native.DECRYPT ? 1 : 256, out.length);
  }

  @Test
  void neitherNativeLogsThePin() {
    TokenDouble.setPin(utf8("493817"));
    TokenDouble.addPrivateKey(utf8("alice"), modulus(256), null);
    for (Native op : Native.values()) {
      for (String pin : new String[] {"493817", "493818"}) {
        op.call(card, "alice", new byte[] {1}, pin, true);
      }
    }
    for (String line : Log.lines()) {
      assertFalse(line.contains("49381"), line);
    }
  }

  @Test
  void repeatedDecryptionsLeaveNoSessionOpen() {
    TokenDouble.addPrivateKey(utf8("alice"), modulus(256), null);
    for (int i = 0; i < 3; i++) {
      assertArrayEquals(new byte[] {7}, card.decrypt("alice", new byte[] {7}, TokenDouble.PIN, true));
      assertEquals(0, TokenDouble.openSessions());
    }
    assertTrue(Log.lines(Log.BRIDGE).stream().allMatch(l -> !l.startsWith("E ")));
  }
}
