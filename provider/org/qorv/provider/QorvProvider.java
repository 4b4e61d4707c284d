package org.qorv.provider;

import java.security.NoSuchAlgorithmException;
import java.security.Provider;
import java.security.ProviderException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The card in the JCA: the KeyStore type {@value #KEYSTORE_TYPE}, RSA signatures and ciphers,
 * ECDSA signatures and ECDH with its private keys, under the names and OIDs other providers
 * use. The Signature, Cipher and KeyAgreement services take only the card's keys
 * ({@link CardPrivateKey}, {@link CardEcKey}), so the JCA gives every other key to the
 * platform's providers even when this one is installed first. For clients that ask the provider
 * they sign or decrypt with for a digest or for parameters too, it also offers the platform's
 * SHA digests and OAEP and RSASSA-PSS parameters under its name.
 */
public final class QorvProvider extends Provider {
  private static final long serialVersionUID = 1L;

  public static final String NAME = "QorvCard";
  public static final String KEYSTORE_TYPE = "QorvCard";

  private static final String OAEP_OID = "1.2.840.113549.1.1.7";
  private static final String PSS_OID = "1.2.840.113549.1.1.10";

  /**
   * Closes the held card session, if the provider holds one: the card is logged out now rather
   * than at the session's idle time. Keys stay usable; the next use opens the session again.
   */
  public static void closeCardSession() {
    HeldCard.closeAny();
  }

  public QorvProvider() {
    super(NAME, 1.0, "Qorv smart card: KeyStore, RSA signatures and ciphers, ECDSA signatures "
        + "and ECDH with the card's private keys");
    Map<String, String> cardKeysOnly = Collections.singletonMap("SupportedKeyClasses",
        CardPrivateKey.class.getName());

    add("KeyStore", KEYSTORE_TYPE, CardKeyStore.class, Collections.<String>emptyList(),
        Collections.<String, String>emptyMap(), () -> new CardKeyStore());

    add("Signature", "NONEwithRSA", RawSignature.class, Collections.<String>emptyList(),
        cardKeysOnly, () -> new RawSignature());
    for (Hashes hash : Hashes.values()) {
      String name = hash.name() + "withRSA";
      add("Signature", name, DigestSignature.class, Arrays.asList(hash.standardName + "withRSA",
          hash.signatureOid, "OID." + hash.signatureOid), cardKeysOnly,
          () -> new DigestSignature(hash));
    }
    add("Signature", "RSASSA-PSS", PssSignature.class, Arrays.asList("PSS", PSS_OID,
        "OID." + PSS_OID), cardKeysOnly, () -> new PssSignature());
    for (Hashes hash : Arrays.asList(Hashes.SHA256, Hashes.SHA384, Hashes.SHA512)) {
      // PSS with fixed parameters: Android's names, and BouncyCastle's (its JSSE and CMS).
      add("Signature", hash.name() + "withRSA/PSS", PssSignature.class,
          Collections.singletonList(hash.name() + "withRSAandMGF1"), cardKeysOnly,
          () -> new PssSignature(hash));
    }

    Map<String, String> cardEcKeysOnly = Collections.singletonMap("SupportedKeyClasses",
        CardEcKey.class.getName());
    for (boolean p1363 : new boolean[] {false, true}) {
      add("Signature", EcdsaSignature.name(null, p1363), EcdsaSignature.class,
          Collections.<String>emptyList(), cardEcKeysOnly, () -> EcdsaSignature.of(null, p1363));
      for (EcdsaSignature.Digest digest : EcdsaSignature.Digest.values()) {
        List<String> aliases = p1363 ? Collections.<String>emptyList()
            : Arrays.asList(digest.signatureOid, "OID." + digest.signatureOid);
        add("Signature", EcdsaSignature.name(digest, p1363), EcdsaSignature.class, aliases,
            cardEcKeysOnly, () -> EcdsaSignature.of(digest, p1363));
      }
    }
    add("KeyAgreement", "ECDH", EcdhAgreement.class, Collections.<String>emptyList(),
        cardEcKeysOnly, () -> new EcdhAgreement());
    // CMS's ECDH with the X9.63 KDF (RFC 5753), by BouncyCastle's names and their OIDs.
    String[][] kdfSchemes = {{"SHA1", "1.3.133.16.840.63.0.2"}, {"SHA224", "1.3.132.1.11.0"},
        {"SHA256", "1.3.132.1.11.1"}, {"SHA384", "1.3.132.1.11.2"},
        {"SHA512", "1.3.132.1.11.3"}};
    for (String[] scheme : kdfSchemes) {
      String name = "ECDHwith" + scheme[0] + "KDF";
      Hashes kdf = Hashes.named(scheme[0]);
      add("KeyAgreement", name, EcdhAgreement.class, Arrays.asList(scheme[1],
          "OID." + scheme[1]), cardEcKeysOnly, () -> new EcdhAgreement(name, kdf));
    }
    // The EC key factory (for the sender's public key) and the AES key wraps that unwrap a CMS
    // content key agreed with ECDH, for a client that asks the provider it agrees with for them
    // too; the platform's work.
    add("KeyFactory", "EC", PlatformKeyFactory.class, Arrays.asList(EcCurve.EC_PUBLIC_KEY_OID,
        "OID." + EcCurve.EC_PUBLIC_KEY_OID), Collections.<String, String>emptyMap(),
        () -> new PlatformKeyFactory("EC"));
    String[][] wraps = {{"AESWrap_128", "5"}, {"AESWrap_192", "25"}, {"AESWrap_256", "45"},
        {"AESWrapPad_128", "8"}, {"AESWrapPad_192", "28"}, {"AESWrapPad_256", "48"}};
    for (String[] wrap : wraps) {
      String oid = "2.16.840.1.101.3.4.1." + wrap[1];
      add("Cipher", wrap[0], PlatformKeyWrap.class, Arrays.asList(oid, "OID." + oid),
          Collections.<String, String>emptyMap(), () -> new PlatformKeyWrap(oid, wrap[0]));
    }

    Map<String, String> cipher = new HashMap<>(cardKeysOnly);
    cipher.put("SupportedModes", "ECB|NONE");
    cipher.put("SupportedPaddings", CardCipher.SUPPORTED_PADDINGS);
    add("Cipher", "RSA", CardCipher.class, Collections.<String>emptyList(), cipher,
        () -> new CardCipher());
    // RSAES-OAEP by its OID, as CMS names it: the parameters come at init.
    add("Cipher", OAEP_OID, CardCipher.class, Collections.singletonList("OID." + OAEP_OID),
        cardKeysOnly, () -> CardCipher.oaep());

    for (Hashes hash : Hashes.values()) {
      List<String> aliases = new ArrayList<>(Arrays.asList(hash.name(), hash.oid,
          "OID." + hash.oid));
      if (hash == Hashes.SHA1) {
        aliases.add("SHA");
      }
      add("MessageDigest", hash.standardName, PlatformDigest.class, aliases,
          Collections.<String, String>emptyMap(), () -> new PlatformDigest(hash.standardName));
    }
    add("AlgorithmParameters", "OAEP", PlatformParameters.class, Arrays.asList(OAEP_OID,
        "OID." + OAEP_OID), Collections.<String, String>emptyMap(),
        () -> new PlatformParameters("OAEP", OAEP_OID));
    add("AlgorithmParameters", "RSASSA-PSS", PlatformParameters.class, Arrays.asList("PSS",
        PSS_OID, "OID." + PSS_OID), Collections.<String, String>emptyMap(),
        () -> new PlatformParameters("RSASSA-PSS", "PSS", PSS_OID));
  }

  /**
   * Makes one engine. Each factory above is a lambda, never a method reference: a method
   * reference is a method handle in the constant pool, which a shrinker that moves classes to
   * another package and widens their members' access (ProGuard's -repackageclasses with
   * -allowaccessmodification) leaves pointing at a member still package-private, so that this
   * constructor fails with IllegalAccessError; a lambda's body is a plain call, widened with the
   * rest.
   */
  private interface Factory {
    Object create() throws NoSuchAlgorithmException;
  }

  private void add(String type, String algorithm, Class<?> engine, List<String> aliases,
      Map<String, String> attributes, Factory factory) {
    putService(new CardService(this, type, algorithm, engine.getName(), aliases, attributes,
        factory));
  }

  /** A service that makes its engine directly, with no reflection (kept apps shrink well). */
  private static final class CardService extends Service {
    private final Factory factory;

    CardService(Provider provider, String type, String algorithm, String className,
        List<String> aliases, Map<String, String> attributes, Factory factory) {
      super(provider, type, algorithm, className, aliases, attributes);
      this.factory = factory;
    }

    @Override
    public Object newInstance(Object constructorParameter) throws NoSuchAlgorithmException {
      if (constructorParameter != null) {
        throw new ProviderException(getType() + "." + getAlgorithm() + " takes no parameter");
      }
      return factory.create();
    }
  }
}
