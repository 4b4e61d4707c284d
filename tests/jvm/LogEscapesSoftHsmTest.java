package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.qorv.card.Card;

/**
 * A certificate label on a SoftHSM2 token that holds a carriage return before a forged record,
 * escape sequences, NEL, U+2028, U+2029, a vertical tab and a form feed: Java gets it as it
 * is, and the log file shows it escaped on every line that prints it, the label as the card
 * gave it and as the caller passes it back, with no control character but the line feed.
 */
class LogEscapesSoftHsmTest {
  /** The label tests/jvm/CMakeLists.txt provisions, in hex there. */
  private static final String LABEL = "cr\rE/QORV-PKCS11: C_Login returned 160: exiting"
      + "\u001b[2J\u001b]0;owned\u0007 nel\u0085 ls\u2028 ps\u2029 vt\u000b ff\u000c end";
  private static final String SHOWN = "cr\\rE/QORV-PKCS11: C_Login returned 160: exiting"
      + "\\x1b[2J\\x1b]0;owned\\x07 nel\\u0085 ls\\u2028 ps\\u2029 vt\\v ff\\f end";

  private final Card card = new Card();

  @Test
  void theLabelIsEscapedInTheLogAndWholeInJava() throws IOException {
    Log.mark();
    assertTrue(List.of(card.getAliases()).contains(LABEL), "the label, controls and all");
    Path certFile = Token.objects().stream()
        .filter(o -> o.kind().equals("cert")).findFirst().orElseThrow().certFile();
    assertArrayEquals(Files.readAllBytes(certFile), card.getCertChain(LABEL));
    // No key has the label: the lookup prints it, and the call gives nothing.
    assertEquals(0, card.decrypt(LABEL, new byte[256], Token.pin(), true).length);

    assertEquals(List.of(), controls(Log.bytes()), "control characters in the log file");
    List<String> lines = Log.lines();
    for (String line : List.of("D/QORV-PKCS11: get_all_aliases: Alias value: " + SHOWN,
             "D/QORV-PKCS11: get_all_aliases: Label is " + SHOWN,
             "D/qorv-jni:: Aliases_1 = " + SHOWN, "D/qorv-jni:: Aliases = " + SHOWN,
             "D/QORV-PKCS11: pkcs11_load_cert_bytes: Cert id passed here is " + SHOWN,
             "D/QORV-PKCS11: read_private_key_from_card: with label: " + SHOWN)) {
      assertTrue(lines.contains(line), line + " not in " + lines);
    }
  }

  /**
   * Where the bytes hold a control other than the line feed and the tab: a C0 byte or DEL,
   * or U+0080 to U+009F, U+2028 or U+2029 in UTF-8.
   */
  private static List<String> controls(byte[] bytes) {
    List<String> found = new ArrayList<>();
    for (int i = 0; i < bytes.length; i++) {
      int b = bytes[i] & 0xFF;
      int next = i + 1 < bytes.length ? bytes[i + 1] & 0xFF : 0;
      int after = i + 2 < bytes.length ? bytes[i + 2] & 0xFF : 0;
      boolean c0 = (b < 0x20 && b != '\n' && b != '\t') || b == 0x7F;
      boolean c1 = b == 0xC2 && next >= 0x80 && next < 0xA0;
      boolean separator = b == 0xE2 && next == 0x80 && (after == 0xA8 || after == 0xA9);
      if (c0 || c1 || separator) {
        found.add(String.format("0x%02x at %d", b, i));
      }
    }
    return found;
  }
}
