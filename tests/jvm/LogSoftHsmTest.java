package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.qorv.card.Card;

/**
 * A certificate label that holds a newline and the text of an error line, on a SoftHSM2 token:
 * the log file shows it inside its own record's lines, each prefixed with that record's
 * priority and tag, so no label can write a line that reads as a record of its own.
 */
class LogSoftHsmTest {
  private static final String FORGED = "E/QORV-PKCS11: C_Login returned 160: exiting";
  /** The label tests/jvm/CMakeLists.txt provisions, in hex there. */
  private static final String LABEL = "forged\n" + FORGED;
  /** Every line the library's log can hold starts so. */
  private static final Pattern PREFIX = Pattern.compile("^[VDIWEF]/(QORV-PKCS11|qorv-jni:): ");

  private final Card card = new Card();

  @BeforeEach
  void forgetEarlierLines() {
    Log.mark();
  }

  @Test
  void theLabelReachesTheLogInsideItsOwnRecords() throws IOException {
    assertTrue(List.of(card.getAliases()).contains(LABEL), "the label, newline and all");
    Path certFile = Token.objects().stream()
        .filter(o -> o.kind().equals("cert")).findFirst().orElseThrow().certFile();
    assertArrayEquals(Files.readAllBytes(certFile), card.getCertChain(LABEL));

    List<String> lines = Log.lines();
    List<String> unprefixed =
        lines.stream().filter(l -> !PREFIX.matcher(l).find()).collect(Collectors.toList());
    assertEquals(List.of(), unprefixed, "lines without a record's prefix");
    // Both calls succeed: any error line would be the forged one.
    assertEquals(List.of(),
        lines.stream().filter(l -> l.startsWith("E/")).collect(Collectors.toList()));
    // The label's second line, inside the debug records that print the label: the aliases
    // (the card's line and the bridge's) and the retrieval's "Cert id passed here is".
    long inside = lines.stream()
        .filter(l -> l.equals("D/QORV-PKCS11: " + FORGED) || l.equals("D/qorv-jni:: " + FORGED))
        .count();
    assertTrue(inside >= 3, inside + " lines hold the label's second line: " + lines);
  }
}
