package org.qorv.bench;

import java.io.PrintWriter;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.PublicKey;
import java.security.Security;
import java.security.Signature;
import java.util.Arrays;
import javax.crypto.Cipher;

/**
 * Sign and decrypt through the JDK's SunPKCS11 provider, which logs in once and keeps its
 * sessions: the cost of a call when nothing is set up or torn down per call.
 *
 * <pre>SunPkcs11Bench TOKEN_DIR EXTRA_CERTS PKCS11_MODULE OUT_TSV SECONDS_PER_CALL</pre>
 */
public final class SunPkcs11Bench {
  private SunPkcs11Bench() {}

  public static void main(String[] args) throws Exception {
    TokenFiles token = new TokenFiles(Path.of(args[0]));
    String certs = args[1];
    double seconds = Double.parseDouble(args[4]);
    Path config = Files.createTempFile("sunpkcs11-", ".cfg");
    Files.writeString(config,
        "name = QorvBench\nlibrary = " + args[2] + "\nslotListIndex = 0\n");
    Provider provider = Security.getProvider("SunPKCS11").configure(config.toString());
    Files.delete(config);
    KeyStore store = KeyStore.getInstance("PKCS11", provider);
    store.load(null, TokenFiles.PIN.toCharArray());

    try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(Path.of(args[3])))) {
      out.println("case\tcerts\tms\tp25\tp75\trounds");
      for (int bits : new int[] {2048, 4096}) {
        TokenFiles.Entry entry = token.key(bits);
        PrivateKey key = (PrivateKey) store.getKey(entry.label(), null);
        PublicKey publicKey = TokenFiles.publicKey(entry);
        byte[] block = TokenFiles.digestInfo();
        Signature signer = Signature.getInstance("NONEwithRSA", provider);
        Signature verifier = Signature.getInstance("NONEwithRSA");
        verifier.initVerify(publicKey);
        verifier.update(block);
        signer.initSign(key);
        signer.update(block);
        if (!verifier.verify(signer.sign())) {
          throw new IllegalStateException("SunPKCS11 gave no valid signature");
        }
        write(out, "encrypt-pkcs1-" + bits, certs, Rounds.single(() -> {
          signer.initSign(key);
          signer.update(block);
          return signer.sign();
        }, seconds));

        Cipher encryptor = Cipher.getInstance("RSA/ECB/PKCS1Padding");
        encryptor.init(Cipher.ENCRYPT_MODE, publicKey);
        byte[] ciphertext = encryptor.doFinal(TokenFiles.secretMessage());
        Cipher decryptor = Cipher.getInstance("RSA/ECB/PKCS1Padding", provider);
        decryptor.init(Cipher.DECRYPT_MODE, key);
        if (!Arrays.equals(decryptor.doFinal(ciphertext), TokenFiles.secretMessage())) {
          throw new IllegalStateException("SunPKCS11 gave the wrong plaintext");
        }
        write(out, "decrypt-pkcs1-" + bits, certs, Rounds.single(() -> {
          decryptor.init(Cipher.DECRYPT_MODE, key);
          return decryptor.doFinal(ciphertext);
        }, seconds));
      }
    }
  }

  private static void write(PrintWriter out, String name, String certs, Rounds.Single r) {
    out.printf("%s\t%s\t%.4f\t%.4f\t%.4f\t%d%n", name, certs, r.ms(), r.p25(), r.p75(),
        r.rounds());
    System.out.printf("%-20s certs %-4s SunPKCS11 %8.3f ms  (%d rounds)%n", name, certs, r.ms(),
        r.rounds());
  }
}
