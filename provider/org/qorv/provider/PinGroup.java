package org.qorv.provider;

import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.List;

/**
 * The copies of one PIN that the card accepted: the KeyStore's own and those of every key made
 * with it. When the card refuses the PIN, or an operation with it (the natives do not say
 * which), the group drops every copy at once, so that no key tries it again: a card counts each
 * wrong login, and a few lock it.
 */
final class PinGroup {
  private final List<WeakReference<Pin>> pins = new ArrayList<>();
  private boolean dropped;

  /** A new copy of {@code chars} in this group; one of a dropped group is dropped from the start. */
  synchronized Pin copy(char[] chars) {
    Pin pin = new Pin(chars);
    if (dropped) {
      pin.drop();
      return pin;
    }
    for (Iterator<WeakReference<Pin>> it = pins.iterator(); it.hasNext();) {
      if (it.next().get() == null) {
        it.remove();
      }
    }
    pins.add(new WeakReference<>(pin));
    return pin;
  }

  /** Wipes every copy: the card refused the PIN or an operation with it. */
  synchronized void drop() {
    dropped = true;
    for (WeakReference<Pin> reference : pins) {
      Pin pin = reference.get();
      if (pin != null) {
        pin.drop();
      }
    }
    pins.clear();
  }

  synchronized boolean isDropped() {
    return dropped;
  }
}
