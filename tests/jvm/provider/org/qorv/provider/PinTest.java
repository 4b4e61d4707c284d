package org.qorv.provider;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.reflect.Field;
import java.security.Provider;
import java.util.ServiceLoader;
import org.junit.jupiter.api.Test;

/** The PIN's lifetime, and the provider as ServiceLoader finds it; no card needed. */
class PinTest {
  @Test
  void thePinIsACopyThatDestroyWipes() throws Exception {
    char[] given = "2468".toCharArray();
    Pin pin = new Pin(given);
    given[0] = 'x';
    assertEquals("2468", pin.forOneCall(), "the caller's array is its own");
    assertTrue(pin.sameAs("2468".toCharArray()));
    assertFalse(pin.sameAs("2469".toCharArray()));
    assertFalse(pin.sameAs("246".toCharArray()));
    assertFalse(pin.toString().contains("2468"));

    Field chars = Pin.class.getDeclaredField("chars");
    chars.setAccessible(true);
    pin.destroy();
    assertArrayEquals(new char[4], (char[]) chars.get(pin), "wiped");
    assertTrue(pin.isDestroyed());
    assertThrows(IllegalStateException.class, pin::forOneCall);
    assertFalse(pin.sameAs(new char[4]));
  }

  @Test
  void droppingAGroupWipesEveryCopyAndLaterCopiesAreBornDropped() throws Exception {
    PinGroup group = new PinGroup();
    Pin kept = group.copy("2468".toCharArray());
    Pin keys = group.copy("2468".toCharArray());
    Pin other = new PinGroup().copy("2468".toCharArray());
    group.drop();
    Field chars = Pin.class.getDeclaredField("chars");
    chars.setAccessible(true);
    for (Pin pin : new Pin[] {kept, keys}) {
      assertArrayEquals(new char[4], (char[]) chars.get(pin), "wiped");
      assertTrue(pin.isDropped());
      assertFalse(pin.isDestroyed(), "dropped is not destroyed: its owner still may");
      assertNull(pin.forOneCall());
      assertNull(pin.copyChars());
      assertFalse(pin.sameAs("2468".toCharArray()));
    }
    assertTrue(group.copy("2468".toCharArray()).isDropped());
    assertEquals("2468", other.forOneCall(), "another group is not touched");
  }

  @Test
  void aKeyHandsNoPinToSerialisationOrToString() throws Exception {
    java.security.interfaces.RSAPublicKey publicKey =
        (java.security.interfaces.RSAPublicKey) java.security.KeyFactory.getInstance("RSA")
            .generatePublic(new java.security.spec.RSAPublicKeySpec(
                java.math.BigInteger.ONE.shiftLeft(2047).add(java.math.BigInteger.ONE),
                java.math.BigInteger.valueOf(65537L)));
    CardPrivateKey key = new CardPrivateKey(null, "label", publicKey, new PinGroup(),
        "97531".toCharArray(), "86420".toCharArray(), 0);
    assertFalse(key.toString().contains("86420"));
    assertFalse(key.toString().contains("97531"));
    assertThrows(java.io.NotSerializableException.class,
        () -> new java.io.ObjectOutputStream(new java.io.ByteArrayOutputStream()).writeObject(key));
    key.destroy();
    assertThrows(IllegalStateException.class, key::getModulus);
  }

  @Test
  void serviceLoaderFindsTheProvider() {
    boolean found = false;
    for (Provider provider : ServiceLoader.load(Provider.class)) {
      found |= provider instanceof QorvProvider;
    }
    assertTrue(found, "META-INF/services/java.security.Provider names QorvProvider");
  }
}
