package org.qorv.provider;

import java.util.Arrays;
import javax.security.auth.Destroyable;

/**
 * The card's user PIN, held as chars so that {@link #destroy()} can wipe it. The natives take a
 * String, so one is made for each call and dropped right after it.
 */
final class Pin implements Destroyable {
  private final char[] chars;
  private boolean destroyed;

  /** Copies the chars: the caller keeps, and may wipe, its own array. */
  Pin(char[] chars) {
    this.chars = chars.clone();
  }

  /** The PIN as the String one native call takes. */
  synchronized String forOneCall() {
    if (destroyed) {
      throw new IllegalStateException("the PIN has been destroyed");
    }
    return new String(chars);
  }

  /** Whether {@code other} holds the same PIN, in a time that does not depend on where they differ. */
  synchronized boolean sameAs(char[] other) {
    if (destroyed || other.length != chars.length) {
      return false;
    }
    int difference = 0;
    for (int i = 0; i < chars.length; i++) {
      difference |= chars[i] ^ other[i];
    }
    return difference == 0;
  }

  @Override
  public synchronized void destroy() {
    Arrays.fill(chars, '\0');
    destroyed = true;
  }

  @Override
  public synchronized boolean isDestroyed() {
    return destroyed;
  }

  @Override
  public String toString() {
    return "PIN (hidden)";
  }
}
