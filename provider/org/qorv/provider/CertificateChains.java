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
 * builder's life), a chain holds at most {@link #MAX_LENGTH} certificates, one chain costs at
 * most {@link #MAX_CHECKS} signature checks and all the chains of one builder (one load) at most
 * {@link #MAX_TOTAL_CHECKS}. Many certificates with one subject, on a card or put there to
 * attack it, then cost a bounded time, and a chain ends where a bound is met.
 */
final class CertificateChains {
  /** The most certificates in one chain, the leaf included. */
  static final int MAX_LENGTH = 10;
  /** The most signature checks one chain may cost; answers kept from earlier chains are free. */
  static final int MAX_CHECKS = 64;
  /** The most signature checks all the chains of one builder may cost. */
  static final int MAX_TOTAL_CHECKS = 512;

  private final Map<Pair, Boolean> signedBy = new HashMap<>();
  private int checks;
  private int chainChecks;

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
    chainChecks = 0;
    List<X509Certificate> chain = new ArrayList<>();
    chain.add(leaf);
    X509Certificate current = leaf;
    while (chain.size() < MAX_LENGTH && !signed(current, current)) {
      X509Certificate issuer = null;
      for (X509Certificate candidate : pool) {
        if (!chain.contains(candidate) && signed(current, candidate)) {
          issuer = candidate;
          break;
        }
        if (!mayCheck()) {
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

  private boolean mayCheck() {
    return chainChecks < MAX_CHECKS && checks < MAX_TOTAL_CHECKS;
  }

  // Whether `issuer` signed `cert`: a kept answer, or one check while the bounds allow it
  // (false once they do not).
  private boolean signed(X509Certificate cert, X509Certificate issuer) {
    if (!cert.getIssuerX500Principal().equals(issuer.getSubjectX500Principal())) {
      return false;
    }
    Pair pair = new Pair(cert, issuer);
    Boolean known = signedBy.get(pair);
    if (known != null) {
      return known;
    }
    if (!mayCheck()) {
      return false;
    }
    checks++;
    chainChecks++;
    boolean signed = verifies(cert, issuer);
    signedBy.put(pair, signed);
    return signed;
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
