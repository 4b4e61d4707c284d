package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.qorv.card.Card;

/**
 * Card.getCardInfo with a host CardInfo that lacks one of its fields: the native gives no
 * object and leaves NoSuchFieldError pending, and makes no JNI call after it (the JVM runs
 * under -Xcheck:jni, whose warnings fail the run).
 */
class CardInfoWithoutFieldTest {
  @Test
  void missingFieldGivesNoSuchFieldErrorInsteadOfAnObject() {
    assertThrows(NoSuchFieldException.class,
        () -> Class.forName("org.qorv.card.pin.CardInfo").getField("ulMinPinLen"),
        "the CardInfo without ulMinPinLen must come first on the class path");
    TokenDouble.reset();

    NoSuchFieldError error = assertThrows(NoSuchFieldError.class, () -> new Card().getCardInfo());
    assertTrue(String.valueOf(error.getMessage()).contains("ulMinPinLen"), error.getMessage());
    // The record was read as usual before the conversion failed.
    assertEquals(1, Arrays.stream(TokenDouble.calls()).filter("C_GetTokenInfo"::equals).count());
    assertFalse(TokenDouble.initialized());
  }
}
