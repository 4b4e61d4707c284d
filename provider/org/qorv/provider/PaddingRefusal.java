package org.qorv.provider;

import javax.crypto.BadPaddingException;

/**
 * The refusal of a decrypted block whose padding is wrong. It carries no stack trace: filling
 * one walks the caller's stack, microseconds that a successful decryption does not spend, so
 * the time of a refusal would tell a caller (a TLS server's client, say) that the padding was
 * wrong. Its message is the one text of its padding's failures.
 */
final class PaddingRefusal extends BadPaddingException {
  private static final long serialVersionUID = 1L;

  PaddingRefusal(String message) {
    super(message);
  }

  @Override
  public Throwable fillInStackTrace() {
    return this;
  }
}
