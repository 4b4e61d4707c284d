package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HexFormat;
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
  /** Every line the library's log can hold starts so. */
  private static final Pattern PREFIX = Pattern.compile("^[VDIWEF]/(QORV-PKCS11|qorv-jni:): ");

  private final Card card = new Card();

  /** The one label on the token that holds a newline, read exactly from objects.tsv. */
  private static String forgingLabel() throws IOException {
    for (String row : Files.readAllLines(Token.dir().resolve("objects.tsv"))) {
      String[] fields = row.split("\t", -1);
      String label =
          new String(HexFormat.of().parseHex(fields[5]), StandardCharsets.UTF_8);
      if (label.contains("\n")) {
        return label;
      }
    }
    throw new IllegalStateException("no label with a newline on the token");
  }

  @BeforeEach
  void forgetEarlierLines() {
    Log.mark();
  }

  @Test
  void theLabelReachesTheLogInsideItsOwnRecords() throws IOException {
    String label = forgingLabel();
    assertTrue(List.of(card.getAliases()).contains(label), "the label, newline and all");
    Path certFile = Token.objects().stream()
        .filter(o -> o.kind().equals("cert")).findFirst().orElseThrow().certFile();
    assertArrayEquals(Files.readAllBytes(certFile), card.getCertChain(label));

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
