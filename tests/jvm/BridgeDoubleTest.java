package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.qorv.test.Bytes.utf8;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Objects;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;
import org.qorv.card.Card;

/**
 * Load, registration and the PIN native, against the token double. A null PIN is in
 * BadInputDoubleTest's table of every native's null arguments.
 */
class BridgeDoubleTest extends DoubleFixture {

  /** The host Card that the load probe's class path holds. */
  enum HostCard {
    REAL, NONE, WITHOUT_A_NATIVE;

    /** The jar of this Card; null for none. */
    String jar() {
      return switch (this) {
        case REAL -> jarOf(Card.class);
        case NONE -> null;
        case WITHOUT_A_NATIVE -> System.getenv("QORV_CARD_WITHOUT_NATIVE_JAR");
      };
    }
  }

  static Stream<Arguments> hostClassPaths() {
    return Stream.of(
        Arguments.of(HostCard.REAL, "loaded, verifyPIN(null) = 1",
            List.of("D JNI_OnLoad...", "D JNI_OnLoad ...Done", "D native_verify_pin",
                "E Error: PIN is empty, exiting")),
        Arguments.of(HostCard.NONE, "load failed: java.lang.NoClassDefFoundError",
            List.of("D JNI_OnLoad...",
                "E JNI_OnLoad FindClass(org/qorv/card/Card) returned NULL !!!")),
        // RegisterNatives refuses the table: the Card found has no getCardInfo.
        Arguments.of(HostCard.WITHOUT_A_NATIVE, "load failed: java.lang.NoSuchMethodError",
            List.of("D JNI_OnLoad...",
                "E JNI_OnLoad RegisterNatives for org/qorv/card/Card returned error !!!")));
  }

  @ParameterizedTest(name = "host Card: {0}")
  @MethodSource("hostClassPaths")
  void loadingRegistersTheNativesOnlyOnTheWholeCard(HostCard hostCard, String outcome,
      List<String> bridgeLines) throws Exception {
    List<String> output = runLoadProbe(hostCard);
    assertEquals(List.of(outcome), output.stream().filter(l -> !l.isBlank()).toList(),
        "JVM output: " + output);
    assertEquals(bridgeLines, Log.lines(Log.BRIDGE));
  }

  @Test
  void emptyPinReachesTheCardOperationWhichRefusesIt() {
    assertEquals(1L, card.verifyPIN(""));
    assertEquals(List.of("D native_verify_pin", "E Error: Verify_pin failed: returned 0x00000001"),
        Log.lines(Log.BRIDGE));
    assertEquals(List.of("D qorv_pkcs11_verify_pin: ",
        "D qorv_pkcs11_verify_pin: Error: pin_length is ZERO, returning back"), Log.lines(Log.CARD));
    assertEquals(0, TokenDouble.calls().length);
  }

  @Test
  void rightPinLogsTheBridgeAroundTheCardOperation() {
    TokenDouble.setPin(utf8("2468"));
    assertEquals(0L, card.verifyPIN("2468"));
    List<String> lines = Log.lines();
    assertEquals(List.of("D/qorv-jni:: native_verify_pin",
        "D/QORV-PKCS11: qorv_pkcs11_verify_pin: "), lines.subList(0, 2));
    assertEquals(List.of("D/QORV-PKCS11: qorv_pkcs11_verify_pin...Done",
        "D/qorv-jni::  SUCCESS: Verify_pin passed: returned 0x00000000"),
        lines.subList(lines.size() - 2, lines.size()));
    assertEquals(List.of("C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_OpenSession",
        "C_Login", "C_Logout", "C_CloseSession", "C_Finalize"), List.of(TokenDouble.calls()));
    assertEquals(0, TokenDouble.openSessions());
  }

  @Test
  void wrongPinReturnsTheCodeAndLogsTheTriesLeft() {
    assertEquals(0xA0L, card.verifyPIN("0000"));
    assertTrue(Log.lines(Log.CARD).contains(
        "W qorv_pkcs11_verify_pin: You have 2 more card PIN attempts"));
    assertEquals(List.of("D native_verify_pin", "E Error: Verify_pin failed: returned 0x000000a0"),
        Log.lines(Log.BRIDGE));
  }

  static Stream<Arguments> scriptedTokens() {
    return Stream.of(
        Arguments.of("tries in the device error", (Runnable) () -> TokenDouble.setDeviceError(0x13),
            0xA0L, List.of("W qorv_pkcs11_verify_pin: You have 3 more card PIN attempts")),
        Arguments.of("last try", (Runnable) () -> TokenDouble.setTriesLeft(1), 0xA4L,
            List.of("W qorv_pkcs11_verify_pin: You have 0 more card PIN attempts")),
        Arguments.of("no token", (Runnable) () -> TokenDouble.setSlots(new long[0]), 0xB3L,
            List.of()));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("scriptedTokens")
  void refusedPinLeavesTheModuleFinalized(String token, Runnable script, long expected,
      List<String> attemptsLines) {
    script.run();
    assertEquals(expected, card.verifyPIN("0000"));
    assertEquals(attemptsLines,
        Log.lines(Log.CARD).stream().filter(l -> l.contains("PIN attempts")).toList());
    assertFalse(TokenDouble.initialized());
    assertEquals(0, TokenDouble.openSessions());
  }

  @Test
  void doubleRefusesFunctionsItDoesNotKnow() {
    assertThrows(IllegalArgumentException.class, () -> TokenDouble.fail("C_Bogus", 5, 1));
    assertThrows(IllegalArgumentException.class, () -> TokenDouble.setTokenInfo(new byte[8]));
  }

  static Stream<Arguments> loginResults() {
    return Stream.of(Arguments.of(0x80000000L, -2147483648L, "0x80000000"),
        Arguments.of(0xFFFFFFFFL, -1L, "0xffffffff"),
        Arguments.of(0x7FFFFFFFL, 2147483647L, "0x7fffffff"));
  }

  @ParameterizedTest(name = "C_Login answers {2}")
  @MethodSource("loginResults")
  void resultReachesJavaWidenedWithItsSign(long rv, long expected, String hex) {
    TokenDouble.fail("C_Login", rv, 1);
    assertEquals(expected, card.verifyPIN(TokenDouble.PIN));
    assertEquals("E Error: Verify_pin failed: returned " + hex, Log.lines(Log.BRIDGE).get(1));
  }

  // The card compares bytes: the PIN must reach it as standard UTF-8.
  @ParameterizedTest(name = "PIN {0}")
  @ValueSource(strings = {"1é23", "12\uD83D\uDE003", "1\u00002", "\u20AC\u00FF\u0800x"})
  void pinReachesTheCardAsItsUtf8Bytes(String pin) {
    TokenDouble.setPin(utf8(pin));
    assertEquals(0L, card.verifyPIN(pin));
  }

  // Runs LoadProbe in a fresh JVM under -Xcheck:jni with the given host Card, its log going to
  // this JVM's log file.
  private static List<String> runLoadProbe(HostCard hostCard)
      throws IOException, InterruptedException {
    List<String> classPath = new ArrayList<>(List.of(jarOf(LoadProbe.class)));
    if (hostCard != HostCard.NONE) {
      classPath.add(Objects.requireNonNull(hostCard.jar(), "the jar of the host Card " + hostCard));
    }
    Path java = Path.of(System.getProperty("java.home"), "bin", "java");
    Process probe = new ProcessBuilder(java.toString(), "-Xcheck:jni",
        "-Djava.library.path=" + System.getProperty("java.library.path"),
        "-cp", String.join(File.pathSeparator, classPath), LoadProbe.class.getName())
        .redirectErrorStream(true).start();
    String output = new String(probe.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertEquals(0, probe.waitFor(), output);
    return List.of(output.split("\n"));
  }

  private static String jarOf(Class<?> type) {
    try {
      return Path.of(type.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
    } catch (java.net.URISyntaxException e) {
      throw new IllegalStateException(e);
    }
  }
}
