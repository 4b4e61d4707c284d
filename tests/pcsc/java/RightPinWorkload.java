package org.qorv.test;

import java.util.ArrayList;
import java.util.List;
import java.util.function.BooleanSupplier;

/**
 * The rotation of CardWorkload without its wrong PIN: a card's verified PIN is the card's, not
 * a program's, so a wrong PIN from one program sharing the card ends the other's login, as on
 * any card. As a program ({@code RightPinWorkload CALLS}) it is the second user of the card;
 * it exits with 1 if a call gave a wrong result.
 */
final class RightPinWorkload {
  private RightPinWorkload() {}

  /** Makes calls from the rotation, at least `calls` and on while `more` holds; what was wrong. */
  static List<String> run(int calls, BooleanSupplier more) {
    CardWorkload workload = new CardWorkload();
    List<String> wrong = new ArrayList<>();
    for (int i = 0; i < calls || more.getAsBoolean(); i++) {
      if (!workload.triesAWrongPin(i)) {
        String problem = workload.call(i);
        if (problem != null) {
          wrong.add("call " + i + ": " + problem);
        }
      }
    }
    return wrong;
  }

  public static void main(String[] args) {
    List<String> wrong = run(Integer.parseInt(args[0]), () -> false);
    wrong.forEach(System.out::println);
    System.exit(wrong.isEmpty() ? 0 : 1);
  }
}
