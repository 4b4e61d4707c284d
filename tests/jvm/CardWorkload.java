package org.qorv.test;

import java.util.List;
import java.util.function.Supplier;
import org.qorv.card.Card;

/**
 * A fixed rotation of Card's calls against the provisioned SoftHSM2 token, each result
 * checked against what the token holds.
 */
final class CardWorkload {
  /** One call of the rotation: its name, and a check that gives null when the result is right. */
  record Step(String name, Supplier<String> check) {}

  private final Card card = new Card();
  private final String pin = Token.pin();
  private final List<Step> steps;

  CardWorkload() {
    steps = List.of(
        new Step("verifyPIN", () -> expect(0L, card.verifyPIN(pin))),
        new Step("verifyPIN (wrong PIN)", () -> expect(0xA0L, card.verifyPIN(pin + "9"))));
  }

  int rotation() {
    return steps.size();
  }

  /** Makes call number i of the rotation: null when its result is right, else what was wrong. */
  String call(int i) {
    Step step = steps.get(Math.floorMod(i, steps.size()));
    String wrong = step.check().get();
    return wrong == null ? null : step.name() + ": " + wrong;
  }

  private static String expect(Object expected, Object actual) {
    return expected.equals(actual) ? null : "gave " + actual + ", not " + expected;
  }
}
