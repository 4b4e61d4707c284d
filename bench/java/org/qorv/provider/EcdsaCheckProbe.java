package org.qorv.provider;

import java.security.PublicKey;
import java.util.concurrent.Callable;

/** The provider's own check of an ECDSA signature, for a benchmark that times it alone. */
public final class EcdsaCheckProbe {
  private EcdsaCheckProbe() {}

  /** One check of {@code derSignature}, a signature of {@code digest}, with {@code key}. */
  public static Callable<Boolean> of(PublicKey key, byte[] digest, byte[] derSignature)
      throws Exception {
    byte[] rs = EcdsaEncoding.toP1363(derSignature, EcCurve.of(key).order());
    return () -> EcdsaCheck.verifies(key, digest, rs);
  }
}
