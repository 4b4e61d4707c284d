package org.qorv.test;

import java.security.AlgorithmConstraints;
import java.security.AlgorithmParameters;
import java.security.CryptoPrimitive;
import java.security.Key;
import java.util.Set;
import java.util.regex.Pattern;

/**
 * A TLS side's algorithm constraints that permit every algorithm but the names that match
 * (signature schemes by their JCA or TLS names, suites, key exchanges): what a side is held to.
 */
record RefusingAlgorithms(Pattern refused) implements AlgorithmConstraints {
  @Override
  public boolean permits(Set<CryptoPrimitive> primitives, String algorithm,
      AlgorithmParameters parameters) {
    return !refused.matcher(algorithm).matches();
  }

  @Override
  public boolean permits(Set<CryptoPrimitive> primitives, Key key) {
    return true;
  }

  @Override
  public boolean permits(Set<CryptoPrimitive> primitives, String algorithm, Key key,
      AlgorithmParameters parameters) {
    return permits(primitives, algorithm, parameters);
  }
}
