package org.qorv.provider;

import java.util.Arrays;
import javax.security.auth.Destroyable;

/**
 * One copy of the card's user PIN, held as chars so that it can be wiped: by {@link #destroy()}
 * (its owner lets go of it), or by its {@link PinGroup} when the card refused the PIN or an
 * operation with it. The key listing and the private-key operation of CardKeys take the chars
 * themselves; only Card's natives, without those, take the PIN as a String, which no one can
 * wipe: one is made for each such call.
 */
final class Pin implements Destroyable {
  /** What a user of the chars does with them; it must not keep them. */
  interface CharsUser<T> {
    T use(char[] chars);
  }

  private final char[] chars;
  private boolean destroyed;
  private boolean dropped;

  /** Copies the chars: the caller keeps, and may wipe, its own array. Made by a PinGroup. */
  Pin(char[] chars) {
    this.chars = chars.clone();
  }

  /**
   * The PIN as the String one native call takes, or null when it was dropped after a refusal.
   * The String stays in the heap until the collector reuses its memory.
   */
  synchronized String forOneCall() {
    checkNotDestroyed();
    return dropped ? null : new String(chars);
  }

  /** What {@code user} makes of the chars themselves, or null when the PIN was dropped. */
  synchronized <T> T withChars(CharsUser<T> user) {
    checkNotDestroyed();
    return dropped ? null : user.use(chars);
  }

  /** A copy of the chars, which the caller wipes; null when the PIN was dropped. */
  synchronized char[] copyChars() {
    checkNotDestroyed();
    return dropped ? null : chars.clone();
  }

  private void checkNotDestroyed() {
    if (destroyed) {
      throw new IllegalStateException("the PIN has been destroyed");
    }
  }

  /** Whether {@code other} holds the same PIN, in a time that does not depend on where they differ. */
  synchronized boolean sameAs(char[] other) {
    if (destroyed || dropped || other.length != chars.length) {
      return false;
    }
    int difference = 0;
    for (int i = 0; i < chars.length; i++) {
      difference |= chars[i] ^ other[i];
    }
    return difference == 0;
  }

  /** Wipes the chars after a refusal; the PIN is then used no more. */
  synchronized void drop() {
    Arrays.fill(chars, '\0');
    dropped = true;
  }

  synchronized boolean isDropped() {
    return dropped;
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
