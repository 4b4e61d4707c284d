package org.qorv.provider;

import java.security.GeneralSecurityException;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Collection;
import java.util.List;

/** Certificate chains built from the certificates the card holds. */
final class CertificateChains {
  private CertificateChains() {}

  /**
   * {@code leaf} followed by its issuers from {@code pool}: each next certificate has the
   * previous one's issuer as subject and verifies its signature. The chain ends at a self-signed
   * certificate or where the pool holds no issuer, and holds no certificate twice, so loops and
   * duplicates in the pool end it too.
   */
  static List<X509Certificate> build(X509Certificate leaf, Collection<X509Certificate> pool) {
    List<X509Certificate> chain = new ArrayList<>();
    chain.add(leaf);
    X509Certificate current = leaf;
    while (!isSelfSigned(current)) {
      X509Certificate issuer = issuerOf(current, pool, chain);
      if (issuer == null) {
        break;
      }
      chain.add(issuer);
      current = issuer;
    }
    return chain;
  }

  private static X509Certificate issuerOf(X509Certificate cert, Collection<X509Certificate> pool,
      List<X509Certificate> taken) {
    for (X509Certificate candidate : pool) {
      if (!taken.contains(candidate)
          && candidate.getSubjectX500Principal().equals(cert.getIssuerX500Principal())
          && signedBy(cert, candidate)) {
        return candidate;
      }
    }
    return null;
  }

  private static boolean isSelfSigned(X509Certificate cert) {
    return cert.getSubjectX500Principal().equals(cert.getIssuerX500Principal())
        && signedBy(cert, cert);
  }

  private static boolean signedBy(X509Certificate cert, X509Certificate issuer) {
    try {
      cert.verify(issuer.getPublicKey());
      return true;
    } catch (GeneralSecurityException | RuntimeException e) {
      return false;
    }
  }
}
