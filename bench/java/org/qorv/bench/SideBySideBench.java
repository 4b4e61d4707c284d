package org.qorv.bench;

import java.io.PrintWriter;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.security.KeyStore;
import java.security.MessageDigest;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.ProviderException;
import java.security.PublicKey;
import java.security.Security;
import java.security.GeneralSecurityException;
import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.Signature;
import java.security.cert.Certificate;
import java.security.spec.ECGenParameterSpec;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.Callable;
import javax.crypto.Cipher;
import javax.crypto.KeyAgreement;
import org.qorv.provider.EcdsaCheckProbe;
import org.qorv.provider.QorvProvider;

/**
 * One side of the provider against the JDK's SunPKCS11 on the same SoftHSM2 token (the one
 * SOFTHSM2_CONF names; its key k2048, or p256 with ec, and CERTS certificates more), each side
 * in a JVM of its own, since a second login on the token is refused while the first is held:
 *
 * <pre>
 * SideBySideBench provider|sunpkcs11 PKCS11_MODULE CERTS OUT_TSV SERIES_TSV [cold|ec]
 * </pre>
 *
 * The steps an application meets from its start, each timed once, as it happens once: the
 * provider's start (SunPKCS11 initialises the module and reads the slot there), the load with
 * the PIN, the first aliases() and a listing of the one key label (its key entry, certificate
 * and chain), and the first signature (SHA256withRSA, or SHA256withECDSA with ec). Then each
 * further signature and each further decryption (PKCS #1 v1.5), or with ec each further ECDH
 * agreement with a software peer (and, on the provider's side, its check of one signature
 * alone, and the same check by SunEC), in steady state: rounds in blocks whose medians are written
 * to SERIES_TSV until the last blocks agree, then the measured rounds. cold stops after the
 * first steps. Both sides append their rows to OUT_TSV (side, certs, step, ms, p25, p75,
 * rounds, and the aliases listed by the first aliases()).
 */
public final class SideBySideBench {
  private static final String SUNPKCS11_NAME = "card";
  private static final int BLOCK = 100;
  private static final int MEASURED_ROUNDS = 1000;

  /** The token's key, the signature asked of it, and the provider that checks that signature. */
  private enum KeyKind {
    RSA("k2048", "SHA256withRSA", "SunRsaSign"),
    EC("p256", "SHA256withECDSA", "SunEC");

    final String label;
    final String signature;
    final String verifier;

    KeyKind(String label, String signature, String verifier) {
      this.label = label;
      this.signature = signature;
      this.verifier = verifier;
    }
  }

  private final String side;
  private final String certs;
  private final KeyKind kind;
  private final PrintWriter out;
  private final PrintWriter series;

  private SideBySideBench(String side, String certs, KeyKind kind, PrintWriter out,
      PrintWriter series) {
    this.side = side;
    this.certs = certs;
    this.kind = kind;
    this.out = out;
    this.series = series;
  }

  public static void main(String[] args) throws Exception {
    String side = args[0];
    if (!side.equals("provider") && !side.equals("sunpkcs11")) {
      throw new IllegalArgumentException("provider or sunpkcs11, not " + side);
    }
    String mode = args.length > 5 ? args[5] : "";
    KeyKind kind = mode.equals("ec") ? KeyKind.EC : KeyKind.RSA;
    try (PrintWriter out = appending(Path.of(args[3]));
        PrintWriter series = appending(Path.of(args[4]))) {
      new SideBySideBench(side, args[2], kind, out, series).run(args[1], mode.equals("cold"));
    }
  }

  private static PrintWriter appending(Path file) throws Exception {
    return new PrintWriter(Files.newBufferedWriter(file, StandardOpenOption.CREATE,
        StandardOpenOption.APPEND));
  }

  private void run(String module, boolean coldOnly) throws Exception {
    char[] pin = TokenFiles.PIN.toCharArray();
    long t0 = System.nanoTime();
    Provider provider = started(side, module);
    once("start", t0);

    KeyStore store = KeyStore.getInstance(
        side.equals("provider") ? QorvProvider.KEYSTORE_TYPE : "PKCS11", provider);
    t0 = System.nanoTime();
    store.load(null, pin);
    once("load", t0);

    t0 = System.nanoTime();
    int aliases = Collections.list(store.aliases()).size();
    once("first-aliases", t0, aliases);

    t0 = System.nanoTime();
    Certificate[] chain = listing(store);
    once("listing", t0);

    byte[] message = TokenFiles.secretMessage();
    PublicKey publicKey = chain[0].getPublicKey();
    t0 = System.nanoTime();
    PrivateKey key =
        (PrivateKey) store.getKey(kind.label, side.equals("provider") ? pin : null);
    Signature signer = Signature.getInstance(kind.signature, provider);
    Callable<byte[]> sign = () -> {
      signer.initSign(key);
      signer.update(message);
      return signer.sign();
    };
    byte[] signature = sign.call();
    once("first-signature", t0);
    verify(publicKey, message, signature);
    if (coldOnly) {
      return;
    }
    steady("signature", sign);
    if (kind == KeyKind.EC) {
      if (side.equals("provider")) {
        byte[] digest = MessageDigest.getInstance("SHA-256").digest(message);
        steady("check", checked(EcdsaCheckProbe.of(publicKey, digest, signature)));
        steady("check-sunec", checked(sunEcCheck(publicKey, digest, signature)));
      }
      Callable<byte[]> agreement;
      try {
        agreement = agreement(provider, key, publicKey);
      } catch (GeneralSecurityException | ProviderException e) {
        // SunPKCS11 reads the derived secret's value, which SoftHSM2 keeps sensitive.
        System.out.printf("%-9s certs %-4s agreement fails: %s%n", side, certs, e);
        return;
      }
      steady("agreement", agreement);
      return;
    }

    Cipher encryptor = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    encryptor.init(Cipher.ENCRYPT_MODE, publicKey);
    byte[] ciphertext = encryptor.doFinal(message);
    Cipher decryptor = Cipher.getInstance("RSA/ECB/PKCS1Padding", provider);
    Callable<byte[]> decrypt = () -> {
      decryptor.init(Cipher.DECRYPT_MODE, key);
      return decryptor.doFinal(ciphertext);
    };
    if (!Arrays.equals(decrypt.call(), message)) {
      throw new IllegalStateException(side + " gave the wrong plaintext");
    }
    steady("decryption", decrypt);
  }

  /** A check that must pass: a refusal of the right signature ends the run. */
  private static Callable<Boolean> checked(Callable<Boolean> check) throws Exception {
    if (!check.call()) {
      throw new IllegalStateException("the check refused a right signature");
    }
    return check;
  }

  /** The same check by the platform's NONEwithECDSA (SunEC's), for comparison. */
  private static Callable<Boolean> sunEcCheck(PublicKey publicKey, byte[] digest,
      byte[] signature) throws Exception {
    Signature verifier = Signature.getInstance("NONEwithECDSA", "SunEC");
    return () -> {
      verifier.initVerify(publicKey);
      verifier.update(digest);
      return verifier.verify(signature);
    };
  }

  /**
   * ECDH of the card's key with a peer's key made in software, the secret checked once against
   * the peer's own agreement with the certificate's key.
   */
  private Callable<byte[]> agreement(Provider provider, PrivateKey key, PublicKey publicKey)
      throws Exception {
    KeyPairGenerator generator = KeyPairGenerator.getInstance("EC", "SunEC");
    generator.initialize(new ECGenParameterSpec("secp256r1"));
    KeyPair peer = generator.generateKeyPair();
    KeyAgreement agreement = KeyAgreement.getInstance("ECDH", provider);
    Callable<byte[]> derive = () -> {
      agreement.init(key);
      agreement.doPhase(peer.getPublic(), true);
      return agreement.generateSecret();
    };
    KeyAgreement expected = KeyAgreement.getInstance("ECDH", "SunEC");
    expected.init(peer.getPrivate());
    expected.doPhase(publicKey, true);
    if (!Arrays.equals(derive.call(), expected.generateSecret())) {
      throw new IllegalStateException(side + " agreed on another secret than software");
    }
    return derive;
  }

  /**
   * The side's provider, added to the JDK's list: the card's own, or SunPKCS11 configured with
   * the PKCS #11 module and its first slot (which initialises the module and reads the slot).
   */
  static Provider started(String side, String module) throws Exception {
    if (side.equals("provider")) {
      Provider provider = new QorvProvider();
      Security.addProvider(provider);
      return provider;
    }
    Path config = Files.createTempFile("sunpkcs11-", ".cfg");
    Files.writeString(config, "name = " + SUNPKCS11_NAME + "\nlibrary = " + module
        + "\nslotListIndex = 0\n");
    Provider provider = Security.getProvider("SunPKCS11").configure(config.toString());
    Files.delete(config);
    Security.addProvider(provider);
    return provider;
  }

  // What keytool -list -alias asks of one entry on a token (no creation date there).
  private Certificate[] listing(KeyStore store) throws Exception {
    String label = kind.label;
    if (!store.containsAlias(label) || !store.isKeyEntry(label)) {
      throw new IllegalStateException("no key entry " + label);
    }
    store.getCertificate(label);
    Certificate[] chain = store.getCertificateChain(label);
    if (chain == null || chain.length == 0) {
      throw new IllegalStateException("no certificate chain for " + label);
    }
    return chain;
  }

  private void verify(PublicKey publicKey, byte[] message, byte[] signature) throws Exception {
    Signature verifier = Signature.getInstance(kind.signature, kind.verifier);
    verifier.initVerify(publicKey);
    verifier.update(message);
    if (!verifier.verify(signature)) {
      throw new IllegalStateException(side + " gave no valid signature");
    }
  }

  private void once(String step, long startNanos) {
    once(step, startNanos, -1);
  }

  // aliases: the number of aliases the step listed, where it lists them.
  private void once(String step, long startNanos, int aliases) {
    double ms = (System.nanoTime() - startNanos) / 1e6;
    String listed = aliases < 0 ? "" : Integer.toString(aliases);
    out.printf("%s\t%s\t%s\t%.4f\t%.4f\t%.4f\t1\t%s%n", side, certs, step, ms, ms, ms, listed);
    System.out.printf("%-9s certs %-4s %-16s %10.3f ms (once)%s%n", side, certs, step, ms,
        listed.isEmpty() ? "" : ", " + listed + " aliases");
  }

  /** Blocks of rounds until the last blocks' medians agree, then the measured rounds. */
  private void steady(String step, Callable<?> call) throws Exception {
    List<Rounds.Single> r = Rounds.steady(List.of(call), BLOCK, MEASURED_ROUNDS,
        (i, rounds, median) -> series.printf("%s\t%s\t%s\t%d\t%.4f%n", side, certs, step,
            rounds, median));
    Rounds.Single measured = r.get(0);
    out.printf("%s\t%s\t%s\t%.4f\t%.4f\t%.4f\t%d\t%n", side, certs, step, measured.ms(),
        measured.p25(), measured.p75(), measured.rounds());
    System.out.printf("%-9s certs %-4s %-16s %10.3f ms (%d rounds after %d of warm-up%s)%n",
        side, certs, step, measured.ms(), measured.rounds(), r.get(1).rounds(),
        r.get(1).ms() > 0 ? "" : ", not settled");
  }
}
