package org.qorv.test;

import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Security;
import java.security.Signature;
import java.util.Collections;
import java.util.TreeSet;
import org.qorv.provider.QorvProvider;

/**
 * Run in a JVM of its own, with host classes that lack CardKeys (an app that ships Card alone):
 * loads the card KeyStore with the PIN, prints its key entries, and signs with one of them.
 */
public final class NoListingProbe {
  private NoListingProbe() {}

  public static void main(String[] args) throws Exception {
    Security.insertProviderAt(new QorvProvider(), 1);
    char[] pin = Token.pin().toCharArray();
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE);
    keyStore.load(null, pin);
    TreeSet<String> keys = new TreeSet<>();
    for (String alias : Collections.list(keyStore.aliases())) {
      if (keyStore.isKeyEntry(alias)) {
        keys.add(alias);
      }
    }
    System.out.println("key entries: " + keys);
    Signature signer = Signature.getInstance("SHA256withRSA");
    signer.initSign((PrivateKey) keyStore.getKey(args[0], pin));
    signer.update(new byte[] {1, 2, 3});
    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(keyStore.getCertificate(args[0]).getPublicKey());
    verifier.update(new byte[] {1, 2, 3});
    System.out.println("signed with " + args[0] + ": " + verifier.verify(signer.sign()));
  }
}
