package org.qorv.card;

/** A PKCS #11 version: major and minor, each one unsigned byte held in a Java byte. */
public class CK_VERSION {
  public byte major;
  public byte minor;

  @Override
  public String toString() {
    return (major & 0xFF) + "." + (minor & 0xFF);
  }
}
