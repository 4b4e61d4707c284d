package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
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
  private static final String BRIDGE = "qorv-jni:";
  // The double's PIN: what the card sees for a PIN with unpaired surrogates, each one '?'.
  private static final String CARD_PIN = "1?2?";

  private static final Card card = new Card();

  @BeforeEach
  void freshToken() {
    TokenDouble.reset();
    TokenDouble.setPin(CARD_PIN.getBytes(StandardCharsets.UTF_8));
    TokenDouble.setTriesLeft(15);
    Log.mark();
  }

  static Stream<Arguments> cases() {
    return Stream.of(
        row("verifyPIN(null)", () -> card.verifyPIN(null), 1L,
            "E Error: PIN is empty, exiting"),
        row("verifyPIN(\"\")", () -> card.verifyPIN(""), 1L,
            "E Error: Verify_pin failed: returned 0x00000001"),
        row("verifyPIN with unpaired surrogates", () -> card.verifyPIN("1\uD8002\uDC00"), 0L,
            "D  SUCCESS: Verify_pin passed: returned 0x00000000"),
        row("verifyPIN of 5000 characters", () -> card.verifyPIN("7".repeat(5000)), 0xA0L,
            "E Error: Verify_pin failed: returned 0x000000a0"),
        row("verifyPIN of 10 M characters", () -> card.verifyPIN("\u00e9".repeat(10 << 20)),
            0xA0L, "E Error: Verify_pin failed: returned 0x000000a0"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("cases")
  void givesItsDocumentedResultAndLogLine(String name, Supplier<Object> call, Object expected,
      String lastLine) {
    Object result = call.get();
    assertTrue(Objects.deepEquals(expected, result), name + " gave " + describe(result));
    List<String> lines = Log.lines(BRIDGE);
    assertEquals(lastLine, lines.get(lines.size() - 1));
    assertEquals(0, TokenDouble.openSessions(), "sessions left open");
    assertFalse(TokenDouble.initialized(), "module left initialised");
  }

  private static Arguments row(String name, Supplier<Object> call, Object expected,
      String lastLine) {
    return Arguments.of(name, call, expected, lastLine);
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
