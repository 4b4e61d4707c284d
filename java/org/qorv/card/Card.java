package org.qorv.card;

/**
 * The smart card, reached through libqorv-jni. Every call stands alone: it opens what it
 * needs on the card and closes it again. A refused call gives 1 (verifyPIN), an empty array
 * (encrypt, decrypt, getCertChain, getAliases) or a zeroed CardInfo; the reason is in the
 * platform log.
 */
public class Card {
  static {
    System.loadLibrary("qorv-jni");
  }

  /** Checks the user PIN: 0 when accepted, otherwise the card's result code. */
  public native long verifyPIN(String pin);

  /** Transforms one block with the private key labelled {@code alias} (the card's sign). */
  public native byte[] encrypt(String alias, byte[] data, String pin, boolean padding);

  /** Decrypts one block with the private key labelled {@code alias}. */
  public native byte[] decrypt(String alias, byte[] data, String pin, boolean padding);

  /** The encoded bytes of the certificate labelled {@code alias}. */
  public native byte[] getCertChain(String alias);

  /** The labels of the certificates on the card. */
  public native String[] getAliases();

  /** The token's information record, as a {@link org.qorv.card.pin.CardInfo}. */
  public native Object getCardInfo();
}
