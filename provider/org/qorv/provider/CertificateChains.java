package org.qorv.provider;

import java.security.GeneralSecurityException;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Collection;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;

/**
 * Certificate chains built from the certificates the card holds, with bounded work: each
 * certificate and candidate issuer are checked at most once (the answers are kept for the
 * builder's life), a chain holds at most {@link #MAX_LENGTH} certificates, and one chain costs
 * at most {@link #MAX_CHECKS} signature checks. Many certificates with one subject, on a card
 * or made to attack it, then cost a bounded time, and the chain ends where the bound is met.
 */
final class CertificateChains {
  /** The most certificates in one chain, the leaf included. */
  static final int MAX_LENGTH = 10;
  /** The most signature checks one chain may cost, answers kept from earlier chains free. */
  static final int MAX_CHECKS = 64;

  private final Map<Pair, Boolean> signedBy = new HashMap<>();
  private int checks;

  /** The signature checks made so far, over every chain this builder built. */
  int checks() {
    return checks;
  }

  /**
   * {@code leaf} followed by its issuers from {@code pool}: each next certificate has the
   * previous one's issuer as subject and verifies its signature. The chain ends at a self-signed
   * certificate, where the pool holds no issuer, or at a bound, and holds no certificate twice,
   * so loops and duplicates in the pool end it too.
   */
  List<X509Certificate> build(X509Certificate leaf, Collection<X509Certificate> pool) {
    int budget = MAX_CHECKS;
    List<X509Certificate> chain = new ArrayList<>();
    chain.add(leaf);
    X509Certificate current = leaf;
    while (chain.size() < MAX_LENGTH) {
      Check selfSigned = check(current, current, budget);
      budget = selfSigned.budget;
      if (selfSigned.signed || budget == 0) {
        break;
      }
      X509Certificate issuer = null;
      for (X509Certificate candidate : pool) {
        if (chain.contains(candidate) || !candidate.getSubjectX500Principal()
            .equals(current.getIssuerX500Principal())) {
          continue;
        }
        Check issued = check(current, candidate, budget);
        budget = issued.budget;
        if (issued.signed) {
          issuer = candidate;
          break;
        }
        if (budget == 0) {
          break;
        }
      }
      if (issuer == null) {
        break;
      }
      chain.add(issuer);
      current = issuer;
    }
    return chain;
  }

  /** Whether {@code issuer} signed {@code cert}, and the budget left after finding out. */
  private static final class Check {
    final boolean signed;
    final int budget;

    Check(boolean signed, int budget) {
      this.signed = signed;
      this.budget = budget;
    }
  }

  private Check check(X509Certificate cert, X509Certificate issuer, int budget) {
    if (!cert.getIssuerX500Principal().equals(issuer.getSubjectX500Principal())) {
      return new Check(false, budget);
    }
    Pair pair = new Pair(cert, issuer);
    Boolean known = signedBy.get(pair);
    if (known != null) {
      return new Check(known, budget);
    }
    if (budget == 0) {
      return new Check(false, 0);
    }
    checks++;
    boolean signed = verifies(cert, issuer);
    signedBy.put(pair, signed);
    return new Check(signed, budget - 1);
  }

  private static boolean verifies(X509Certificate cert, X509Certificate issuer) {
    try {
      cert.verify(issuer.getPublicKey());
      return true;
    } catch (GeneralSecurityException | RuntimeException e) {
      return false;
    }
  }

  /** A certificate and a candidate issuer, equal when both are the same encodings. */
  private static final class Pair {
    final X509Certificate cert;
    final X509Certificate issuer;

    Pair(X509Certificate cert, X509Certificate issuer) {
      this.cert = cert;
      this.issuer = issuer;
    }

    @Override
    public boolean equals(Object other) {
      return other instanceof Pair && ((Pair) other).cert.equals(cert)
          && ((Pair) other).issuer.equals(issuer);
    }

    @Override
    public int hashCode() {
      return Objects.hash(cert, issuer);
    }
  }
}
