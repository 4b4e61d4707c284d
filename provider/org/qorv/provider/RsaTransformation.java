package org.qorv.provider;

import java.security.NoSuchAlgorithmException;
import java.util.Locale;
import javax.crypto.NoSuchPaddingException;

/**
 * What an RSA transformation names: its mode (ECB or NONE, which mean the same one block) and
 * its padding, as the caller wrote them. Each setting gives a new value, so that a cipher hands
 * the one it was made with to the role that its key chooses.
 */
final class RsaTransformation {
  enum Padding { NONE, PKCS1, OAEP }

  /** RSA/ECB/PKCS1Padding, what "RSA" alone means. */
  static final RsaTransformation DEFAULT =
      new RsaTransformation("ECB", "PKCS1Padding", Padding.PKCS1, null);
  /** The cipher of the OAEP OID: OAEP, with the parameters given at init or SHA-1's. */
  static final RsaTransformation OAEP_OID =
      new RsaTransformation("ECB", "OAEPPadding", Padding.OAEP, null);
  /** The paddings it takes, as the provider's SupportedPaddings attribute. */
  static final String SUPPORTED_PADDINGS = supportedPaddings();

  final String modeName;
  final String paddingName;
  final Padding padding;
  /** The digest an OAEPWith<digest>AndMGF1Padding name gives; null for OAEPPadding and the OID. */
  final Hashes namedDigest;

  private RsaTransformation(String modeName, String paddingName, Padding padding,
      Hashes namedDigest) {
    this.modeName = modeName;
    this.paddingName = paddingName;
    this.padding = padding;
    this.namedDigest = namedDigest;
  }

  /** The transformation's name, as another provider's Cipher is asked for it. */
  String name() {
    return "RSA/" + modeName + "/" + paddingName;
  }

  RsaTransformation withMode(String name) throws NoSuchAlgorithmException {
    if (!name.equalsIgnoreCase("ECB") && !name.equalsIgnoreCase("NONE")) {
      throw new NoSuchAlgorithmException("RSA takes the mode ECB or NONE, not " + name);
    }
    return new RsaTransformation(name, paddingName, padding, namedDigest);
  }

  RsaTransformation withPadding(String name) throws NoSuchPaddingException {
    String upper = name.toUpperCase(Locale.ROOT);
    Hashes digest = oaepDigestOf(upper);
    if (upper.equals("NOPADDING")) {
      return new RsaTransformation(modeName, name, Padding.NONE, null);
    }
    if (upper.equals("PKCS1PADDING")) {
      return new RsaTransformation(modeName, name, Padding.PKCS1, null);
    }
    if (upper.equals("OAEPPADDING") || digest != null) {
      return new RsaTransformation(modeName, name, Padding.OAEP, digest);
    }
    throw new NoSuchPaddingException("RSA here takes NoPadding, PKCS1Padding, OAEPPadding or "
        + "OAEPWith<digest>AndMGF1Padding with SHA-1 to SHA-512, not " + name);
  }

  // The digest of "OAEPWITH<digest>ANDMGF1PADDING", or null for any other name.
  private static Hashes oaepDigestOf(String upperName) {
    String prefix = "OAEPWITH";
    String suffix = "ANDMGF1PADDING";
    if (!upperName.startsWith(prefix) || !upperName.endsWith(suffix)
        || upperName.length() <= prefix.length() + suffix.length()) {
      return null;
    }
    String digest = upperName.substring(prefix.length(), upperName.length() - suffix.length());
    Hashes hash = Hashes.named(digest);
    return hash != null && (digest.equals(hash.standardName) || digest.equals(hash.name()))
        ? hash : null;
  }

  private static String supportedPaddings() {
    StringBuilder names = new StringBuilder("NOPADDING|PKCS1PADDING|OAEPPADDING");
    for (Hashes hash : Hashes.values()) {
      names.append("|OAEPWITH").append(hash.standardName).append("ANDMGF1PADDING");
      names.append("|OAEPWITH").append(hash.name()).append("ANDMGF1PADDING");
    }
    return names.toString();
  }
}
