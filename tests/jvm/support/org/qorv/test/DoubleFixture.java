package org.qorv.test;

import org.junit.jupiter.api.BeforeEach;
import org.qorv.card.Card;

/** The fixture of the tests against the token double: a Card, and a fresh token and log mark. */
public abstract class DoubleFixture {
  protected final Card card = new Card();

  @BeforeEach
  protected void freshToken() {
    TokenDouble.reset();
    Log.mark();
  }
}
