package org.qorv.provider;

/**
 * What a card key could not do, with the text for the caller: each engine passes it on as its
 * own standard exception (SignatureException, ProviderException, ...).
 */
final class CardFailure extends Exception {
  private static final long serialVersionUID = 1L;

  CardFailure(String message) {
    super(message);
  }
}
