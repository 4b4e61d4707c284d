package org.qorv.test;

/**
 * Run in a JVM of its own: loads libqorv-jni and prints one line saying how that went. Card is
 * reached only by reflection, so the probe also runs where Card is not on the class path.
 */
public final class LoadProbe {
  private LoadProbe() {}

  public static void main(String[] args) throws ReflectiveOperationException {
    try {
      System.loadLibrary("qorv-jni");
    } catch (LinkageError e) {
      System.out.println("load failed: " + e.getClass().getName());
      return;
    }
    Class<?> card = Class.forName("org.qorv.card.Card");
    Object result = card.getMethod("verifyPIN", String.class)
        .invoke(card.getConstructor().newInstance(), (Object) null);
    System.out.println("loaded, verifyPIN(null) = " + result);
  }
}
