package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.file.Files;
import java.util.List;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.qorv.card.Card;

/** Card.getAliases and Card.getCertChain against the provisioned SoftHSM2 token. */
class CertsSoftHsmTest {
  private final Card card = new Card();

  // SoftHSM2 returns objects in an order of its own, so labels compare as sorted lists.
  private static List<String> sorted(List<String> labels) {
    return labels.stream().sorted().collect(Collectors.toList());
  }

  private static List<String> provisionedLabels() {
    return Token.objects().stream().map(Token.StoredObject::label).collect(Collectors.toList());
  }

  @Test
  void aliasesAreTheProvisionedLabels() {
    assertEquals(sorted(provisionedLabels()), sorted(List.of(card.getAliases())));
  }

  @Test
  void eachCertificateIsTheImportedDer() throws Exception {
    for (Token.StoredObject object : Token.objects()) {
      assertArrayEquals(
          Files.readAllBytes(object.certFile()), card.getCertChain(object.label()), object.label());
    }
  }

  @Test
  void unknownAndNullAliasesGiveEmptyArrays() {
    assertArrayEquals(new byte[0], card.getCertChain("nobody"));
    assertArrayEquals(new byte[0], card.getCertChain(null));
  }
}
