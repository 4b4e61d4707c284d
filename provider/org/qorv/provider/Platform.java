package org.qorv.provider;

import java.security.GeneralSecurityException;
import java.security.InvalidKeyException;
import java.security.NoSuchAlgorithmException;
import java.security.Provider;
import java.security.Security;

/**
 * The platform's own providers, for what this provider leaves to them: verification with a
 * public key, encryption with a public key, any key that is not the card's, and the digests
 * and parameters it offers under its own name.
 */
final class Platform {
  /** The refusal of a null key, which no provider is asked to take. */
  static final String NO_KEY = "no key given";

  private Platform() {}

  /** What to set up with one provider; NoSuchAlgorithmException moves on to the next. */
  interface Attempt<T> {
    T with(Provider provider) throws GeneralSecurityException;
  }

  /** The first installed provider other than this one that takes the job. */
  static <T> T first(String what, Attempt<T> attempt) throws InvalidKeyException {
    GeneralSecurityException refusal = null;
    for (Provider provider : Security.getProviders()) {
      if (provider instanceof QorvProvider) {
        continue;
      }
      try {
        return attempt.with(provider);
      } catch (NoSuchAlgorithmException e) {
        // this provider does not offer it
      } catch (GeneralSecurityException e) {
        if (refusal == null) {
          refusal = e;
        }
      }
    }
    if (refusal instanceof InvalidKeyException) {
      throw (InvalidKeyException) refusal;
    }
    InvalidKeyException e = new InvalidKeyException("no other installed provider takes this key"
        + " for " + what);
    e.initCause(refusal);
    throw e;
  }

  /** Makes the service of one name from one provider. */
  interface Maker<T> {
    T make(String name, Provider provider) throws GeneralSecurityException;
  }

  /**
   * The service of the first installed provider other than this one that offers {@code type}
   * under one of {@code names}, made by {@code maker}.
   */
  static <T> T offering(String type, String[] names, Maker<T> maker)
      throws NoSuchAlgorithmException {
    for (Provider provider : Security.getProviders()) {
      if (provider instanceof QorvProvider) {
        continue;
      }
      for (String name : names) {
        if (provider.getService(type, name) == null) {
          continue;
        }
        try {
          return maker.make(name, provider);
        } catch (GeneralSecurityException e) {
          // this provider's service could not be made: another may
        }
      }
    }
    throw new NoSuchAlgorithmException("no other installed provider offers " + type + " "
        + String.join(" or ", names));
  }
}
