package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.qorv.test.Bytes.utf8;

import java.nio.charset.StandardCharsets;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Card.getAliases and Card.getCertChain over the scripted token. A null alias is in
 * BadInputDoubleTest's table of every native's null arguments.
 */
class CertsDoubleTest extends DoubleFixture {

  @Test
  void aliasesComeInSearchOrderWithTheirLines() {
    TokenDouble.addCertificate(utf8("alice"), Bytes.of(0x30));
    TokenDouble.addCertificate(utf8("bob"), Bytes.of(0x30));
    TokenDouble.addCertificate(utf8("alice"), Bytes.of(0x31));

    assertArrayEquals(new String[] {"alice", "bob", "alice"}, card.getAliases());
    assertEquals(
        List.of(
            "D Aliases_1 = alice", "D Aliases_1 = bob", "D Aliases_1 = alice",
            "D Aliases = alice", "D Aliases = bob", "D Aliases = alice"),
        Log.lines(Log.BRIDGE));
  }

  @Test
  void noCertificateGivesAnEmptyArray() {
    TokenDouble.addPrivateKey(utf8("key"), Bytes.of(0x01, 0x00), null);

    assertArrayEquals(new String[0], card.getAliases());
    assertEquals(List.of("E Error: Get Aliases failed"), Log.lines(Log.BRIDGE));
  }

  // Label bytes as a token may hold them: each becomes the string Java's own decoder makes.
  static Stream<Arguments> labels() {
    return Stream.of(
        Arguments.of("ascii", utf8("plain label")),
        Arguments.of("latin and cjk", utf8("Zo\u00eb \u8b49\u66f8")),
        Arguments.of("outside the BMP", utf8("key \uD83D\uDD11 \uD801\uDC37")),
        Arguments.of("encoded surrogate", Bytes.of('a', 0xED, 0xA0, 0x80, 'b')),
        Arguments.of("overlong NUL", Bytes.of(0xC0, 0x80)),
        Arguments.of("broken off", Bytes.of(0xE2, 0x82, 'z', 0xF0, 0x9F, 0x98)),
        Arguments.of("never valid", Bytes.of(0xFF, 0xFE, 0x80, 0xF5)));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("labels")
  void labelsAreDecodedAsUtf8(String what, byte[] label) {
    TokenDouble.addCertificate(label, Bytes.of(0x30, 0x01));

    assertArrayEquals(
        new String[] {new String(label, StandardCharsets.UTF_8)}, card.getAliases(), what);
  }

  @Test
  void aReturnedAliasFindsItsCertificate() {
    byte[] value = Bytes.of(0x30, 0x82, 0x00, 0x7F);
    TokenDouble.addCertificate(utf8("first"), Bytes.of(0x30));
    TokenDouble.addCertificate(utf8("Zo\u00eb \uD83D\uDD11"), value);

    String alias = card.getAliases()[1];
    assertArrayEquals(value, card.getCertChain(alias));
  }

  @Test
  void certificateBytesAndTheirLines() {
    TokenDouble.addCertificate(utf8("mine"), Bytes.of(0x30, 0x82, 0x01, 0x0A, 0xFF));

    assertArrayEquals(Bytes.of(0x30, 0x82, 0x01, 0x0A, 0xFF), card.getCertChain("mine"));
    assertEquals(
        List.of(
            "D native_get_cert_chain",
            "D  SUCCESS: Get Cert chain passed: returned 0x00000005 bytes",
            "D CertChain[0] = 48",
            "D CertChain[1] = 130",
            "D CertChain[3] = 10",
            "D CertChain[4] = 255"),
        Log.lines(Log.BRIDGE));
  }

  @Test
  void oneByteValueShowsOnlyItsOwnByte() {
    TokenDouble.addCertificate(utf8("tiny"), Bytes.of(0x9C));

    assertArrayEquals(Bytes.of(0x9C), card.getCertChain("tiny"));
    assertEquals(
        List.of(
            "D native_get_cert_chain",
            "D  SUCCESS: Get Cert chain passed: returned 0x00000001 bytes",
            "D CertChain[0] = 156",
            "D CertChain[0] = 156"),
        Log.lines(Log.BRIDGE));
  }

  @Test
  void unknownAliasGivesAnEmptyArray() {
    TokenDouble.addCertificate(utf8("mine"), Bytes.of(0x30));

    assertArrayEquals(new byte[0], card.getCertChain("yours"));
    assertEquals(
        List.of("D native_get_cert_chain", "E Error: Get Cert chain failed"), Log.lines(Log.BRIDGE));
    assertFalse(TokenDouble.initialized());
    assertEquals(0, TokenDouble.openSessions());
  }
}
