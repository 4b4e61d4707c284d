package org.qorv.provider;

import java.security.NoSuchAlgorithmException;
import java.security.Provider;
import java.security.ProviderException;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The card in the JCA: the KeyStore type {@value #KEYSTORE_TYPE}, and RSA signatures and
 * ciphers with its private keys. The Signature and Cipher services take only
 * {@link CardPrivateKey}, so the JCA gives every other key to the platform's providers even when
 * this one is installed first.
 */
public final class QorvProvider extends Provider {
  private static final long serialVersionUID = 1L;

  public static final String NAME = "QorvCard";
  public static final String KEYSTORE_TYPE = "QorvCard";

  public QorvProvider() {
    super(NAME, 1.0, "Qorv smart card: KeyStore, RSA signatures and RSA ciphers with the "
        + "card's private keys");
    Map<String, String> cardKeysOnly = Collections.singletonMap("SupportedKeyClasses",
        CardPrivateKey.class.getName());

    add("KeyStore", KEYSTORE_TYPE, CardKeyStore.class, Collections.<String>emptyList(),
        Collections.<String, String>emptyMap(), CardKeyStore::new);

    add("Signature", "NONEwithRSA", RawSignature.class, Collections.<String>emptyList(),
        cardKeysOnly, RawSignature::new);
    for (Hashes hash : Hashes.values()) {
      String name = hash.name() + "withRSA";
      add("Signature", name, DigestSignature.class,
          Arrays.asList(hash.standardName + "withRSA"), cardKeysOnly,
          () -> new DigestSignature(hash));
    }
    add("Signature", "RSASSA-PSS", PssSignature.class, Arrays.asList("PSS",
        "1.2.840.113549.1.1.10", "OID.1.2.840.113549.1.1.10"), cardKeysOnly, PssSignature::new);
    for (Hashes hash : Arrays.asList(Hashes.SHA256, Hashes.SHA384, Hashes.SHA512)) {
      // Android's and other providers' names for PSS with fixed parameters.
      add("Signature", hash.name() + "withRSA/PSS", PssSignature.class,
          Collections.<String>emptyList(), cardKeysOnly, () -> new PssSignature(hash));
    }

    Map<String, String> cipher = new HashMap<>(cardKeysOnly);
    cipher.put("SupportedModes", "ECB|NONE");
    cipher.put("SupportedPaddings", "NOPADDING|PKCS1PADDING|OAEPPADDING"
        + "|OAEPWITHSHA-1ANDMGF1PADDING|OAEPWITHSHA1ANDMGF1PADDING|OAEPWITHSHA-256ANDMGF1PADDING");
    add("Cipher", "RSA", CardCipher.class, Collections.<String>emptyList(), cipher,
        CardCipher::new);
  }

  private interface Factory {
    Object create();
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
