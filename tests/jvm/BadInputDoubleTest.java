package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.qorv.test.Bytes.modulus;
import static org.qorv.test.Bytes.utf8;

import java.util.List;
import java.util.Objects;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.qorv.card.Card;

/**
 * Bad input from Java, for every argument of every native: nulls, empty and very large
 * arrays, strings with U+0000 or unpaired surrogates, very long texts. Each gives its
 * documented result and a clear log line, and leaves no session and no initialised module.
 */
class BadInputDoubleTest {
  // The double's PIN: what the card sees for a PIN with unpaired surrogates, each one '?'.
  private static final String CARD_PIN = "1?2?";

  private static final String ALIAS = "alice";
  private static final byte[] EMPTY = new byte[0];
  private static final byte[] BLOCK = new byte[32];
  private static final byte[] TEN_MB = new byte[10 << 20];
  // 3000 characters, 4000 bytes of UTF-8: long, yet a log line that shows it stays within the
  // platform log's limit of about 4 KB.
  private static final String LONG_TEXT = "\u00e9".repeat(1000) + "x".repeat(2000);
  // Two certificates: one with a short label, one whose label is LONG_TEXT.
  private static final String CERT_LABEL = "cert";
  private static final byte[] LONG_LABEL_VALUE = {0x30, 0x01, 0x02, 0x03};
  // What the double's key gives for any signing: one block of 0x5A.
  private static final byte[] SIGNATURE = new byte[256];

  private static final Card card = new Card();

  static {
    java.util.Arrays.fill(SIGNATURE, (byte) 0x5A);
  }

  @BeforeEach
  void freshToken() {
    TokenDouble.reset();
    TokenDouble.setPin(utf8(CARD_PIN));
    TokenDouble.setTriesLeft(15);
    TokenDouble.addPrivateKey(utf8(ALIAS), modulus(256), null);
    TokenDouble.addCertificate(utf8(CERT_LABEL), new byte[] {0x30, 0x00});
    TokenDouble.addCertificate(utf8(LONG_TEXT), LONG_LABEL_VALUE);
    Log.mark();
  }

  static Stream<Arguments> cases() {
    return Stream.of(
        row("verifyPIN(\"\")", () -> card.verifyPIN(""), 1L,
            "E Error: Verify_pin failed: returned 0x00000001"),
        row("verifyPIN with unpaired surrogates", () -> card.verifyPIN("1\uD8002\uDC00"), 0L,
            "D  SUCCESS: Verify_pin passed: returned 0x00000000"),
        row("verifyPIN of 5000 characters", () -> card.verifyPIN("7".repeat(5000)), 0xA0L,
            "E Error: Verify_pin failed: returned 0x000000a0"),
        row("verifyPIN of 10 M characters", () -> card.verifyPIN("\u00e9".repeat(10 << 20)),
            0xA0L, "E Error: Verify_pin failed: returned 0x000000a0"),

        row("decrypt(empty data)", () -> card.decrypt(ALIAS, EMPTY, CARD_PIN, true), EMPTY,
            "E Error: Decrypt failed: returned 0x00000001"),
        row("decrypt(10 MB of data)", () -> card.decrypt(ALIAS, TEN_MB, CARD_PIN, true), EMPTY,
            "E Error: Input buffer of 10485760 bytes is longer than 512, exiting"),
        row("decrypt with a U+0000 in the alias",
            () -> card.decrypt(ALIAS + "\u0000x", BLOCK, CARD_PIN, true), EMPTY,
            "E Error: Alias holds U+0000, exiting"),
        row("decrypt with an unpaired surrogate in the alias",
            () -> card.decrypt("ali\uD800", BLOCK, CARD_PIN, true), EMPTY,
            "E Error: Decrypt failed: returned 0x00000060"),
        row("decrypt with an alias of 3000 characters",
            () -> card.decrypt(LONG_TEXT, BLOCK, CARD_PIN, true), EMPTY,
            "E Error: Decrypt failed: returned 0x00000060"),
        row("decrypt with a PIN of 10 M characters",
            () -> card.decrypt(ALIAS, BLOCK, "7".repeat(10 << 20), true), EMPTY,
            "E Error: Decrypt failed: returned 0x000000a0"),
        row("decrypt with unpaired surrogates in the PIN",
            () -> card.decrypt(ALIAS, BLOCK, "1\uD8002\uDC00", true), BLOCK,
            "D  SUCCESS: Decrypt passed: returned 0x00000000"),

        row("encrypt(empty data)", () -> card.encrypt(ALIAS, EMPTY, CARD_PIN, true), EMPTY,
            "E Error: Encrypt failed: returned 0x00000001"),
        row("encrypt(10 MB of data)", () -> card.encrypt(ALIAS, TEN_MB, CARD_PIN, false), EMPTY,
            "E Error: Input buffer of 10485760 bytes is longer than 512, exiting"),
        row("encrypt with a U+0000 in the alias",
            () -> card.encrypt(ALIAS + "\u0000x", BLOCK, CARD_PIN, true), EMPTY,
            "E Error: Alias holds U+0000, exiting"),
        row("encrypt with an alias of 3000 characters",
            () -> card.encrypt(LONG_TEXT, BLOCK, CARD_PIN, true), EMPTY,
            "E Error: Encrypt failed: returned 0x00000060"),
        row("getCertChain(\"\")", () -> card.getCertChain(""), EMPTY,
            "E Error: Get Cert chain failed"),
        row("getCertChain with a U+0000 in the alias",
            () -> card.getCertChain(CERT_LABEL + "\u0000x"), EMPTY,
            "E Error: Alias holds U+0000, exiting"),
        row("getCertChain with an unpaired surrogate in the alias",
            () -> card.getCertChain("cert\uDC00"), EMPTY, "E Error: Get Cert chain failed"),
        row("getCertChain with the alias of 3000 characters", () -> card.getCertChain(LONG_TEXT),
            LONG_LABEL_VALUE, "D CertChain[3] = 3"),
        row("getAliases with a label of 3000 characters", () -> card.getAliases(),
            new String[] {CERT_LABEL, LONG_TEXT}, "D Aliases = " + LONG_TEXT),

        row("encrypt with unpaired surrogates in the PIN",
            () -> card.encrypt(ALIAS, BLOCK, "1\uD8002\uDC00", true), SIGNATURE,
            "D  SUCCESS: Encrypt passed: returned 0x00000000"));
  }

  /**
   * The null arguments of every native, the one table of them: where several are null, the
   * first in the native's own order of checks is the one refused (decrypt checks the data
   * before the PIN, encrypt the PIN before the data). Each native refuses it before it copies
   * anything or calls the card: its entry line, the error, no line of the card's, no call of
   * the module.
   */
  static Stream<Arguments> nullArguments() {
    return Stream.of(
        nullRow("verifyPIN(null)", () -> card.verifyPIN(null), 1L, "native_verify_pin",
            "Error: PIN is empty, exiting"),
        nullRow("decrypt(null alias)", () -> card.decrypt(null, BLOCK, CARD_PIN, true), EMPTY,
            "native_decrypt", "Error: Alias is NULL, exiting!!"),
        nullRow("decrypt(null, null, null)", () -> card.decrypt(null, null, null, true), EMPTY,
            "native_decrypt", "Error: Alias is NULL, exiting!!"),
        nullRow("decrypt(null data)", () -> card.decrypt(ALIAS, null, CARD_PIN, true), EMPTY,
            "native_decrypt", "Error: Input buffer is NULL, exiting!!"),
        nullRow("decrypt(null data, null PIN)", () -> card.decrypt(ALIAS, null, null, true),
            EMPTY, "native_decrypt", "Error: Input buffer is NULL, exiting!!"),
        nullRow("decrypt(null PIN)", () -> card.decrypt(ALIAS, BLOCK, null, true), EMPTY,
            "native_decrypt", "Error: PIN is NULL, exiting!!"),
        nullRow("encrypt(null alias)", () -> card.encrypt(null, BLOCK, CARD_PIN, true), EMPTY,
            "native_encrypt", "Error: Alias is NULL, exiting"),
        nullRow("encrypt(null, null, null)", () -> card.encrypt(null, null, null, true), EMPTY,
            "native_encrypt", "Error: Alias is NULL, exiting"),
        nullRow("encrypt(null PIN)", () -> card.encrypt(ALIAS, BLOCK, null, true), EMPTY,
            "native_encrypt", "Error: PIN is NULL, exiting"),
        nullRow("encrypt(null data, null PIN)", () -> card.encrypt(ALIAS, null, null, true),
            EMPTY, "native_encrypt", "Error: PIN is NULL, exiting"),
        nullRow("encrypt(null data)", () -> card.encrypt(ALIAS, null, CARD_PIN, true), EMPTY,
            "native_encrypt", "Error: Input buffer is NULL, exiting"),
        nullRow("getCertChain(null)", () -> card.getCertChain(null), EMPTY,
            "native_get_cert_chain", "Error: Alias is NULL, exiting!!"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("nullArguments")
  void nullArgumentIsRefusedBeforeTheCard(String name, Supplier<Object> call, Object expected,
      List<String> bridgeLines) {
    Object result = call.get();
    assertTrue(Objects.deepEquals(expected, result), name + " gave " + describe(result));
    assertEquals(bridgeLines, Log.lines(Log.BRIDGE));
    assertEquals(List.of(), Log.lines(Log.CARD));
    assertEquals(0, TokenDouble.calls().length, "module calls");
    assertEquals(0, TokenDouble.openSessions(), "sessions left open");
    assertFalse(TokenDouble.initialized(), "module left initialised");
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("cases")
  void givesItsDocumentedResultAndLogLine(String name, Supplier<Object> call, Object expected,
      String lastLine) {
    Object result = call.get();
    assertTrue(Objects.deepEquals(expected, result), name + " gave " + describe(result));
    List<String> lines = Log.lines(Log.BRIDGE);
    assertEquals(lastLine, lines.get(lines.size() - 1));
    assertEquals(0, TokenDouble.openSessions(), "sessions left open");
    assertFalse(TokenDouble.initialized(), "module left initialised");
  }

  private static Arguments row(String name, Supplier<Object> call, Object expected,
      String lastLine) {
    return Arguments.of(name, call, expected, lastLine);
  }

  private static Arguments nullRow(String name, Supplier<Object> call, Object expected,
      String nativeName, String error) {
    return Arguments.of(name, call, expected, List.of("D " + nativeName, "E " + error));
  }

  private static String describe(Object result) {
    if (result instanceof byte[] bytes) {
      return "byte[" + bytes.length + "]";
    }
    if (result instanceof Object[] array) {
      return List.of(array).toString();
    }
    return String.valueOf(result);
  }
}
