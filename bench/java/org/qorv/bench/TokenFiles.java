package org.qorv.bench;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.PublicKey;
import java.security.cert.CertificateException;
import java.security.cert.CertificateFactory;
import java.util.ArrayList;
import java.util.List;
import org.qorv.demo.CardDemo;

/** The objects a provisioned token holds, as its objects.tsv lists them. */
final class TokenFiles {
  static final String PIN = "123456";

  record Entry(String kind, String label, int bits, Path certFile) {}

  final List<Entry> entries = new ArrayList<>();

  TokenFiles(Path dir) throws IOException {
    for (String line : Files.readAllLines(dir.resolve("objects.tsv"))) {
      String[] f = line.split("\t", -1);
      entries.add(new Entry(f[0], f[1], Integer.parseInt(f[2]), Path.of(f[3])));
    }
  }

  Entry key(int bits) {
    for (Entry e : entries) {
      if (e.kind().equals("rsa") && e.bits() == bits) {
        return e;
      }
    }
    throw new IllegalStateException("no " + bits + "-bit key on the token");
  }

  static PublicKey publicKey(Entry e) throws IOException, CertificateException {
    byte[] der = Files.readAllBytes(e.certFile());
    return CertificateFactory.getInstance("X.509")
        .generateCertificate(new ByteArrayInputStream(der))
        .getPublicKey();
  }

  /** What a signer hands to CKM_RSA_PKCS: the DER DigestInfo of a SHA-256 digest. */
  static byte[] digestInfo() {
    byte[] digest = new byte[32];
    for (int i = 0; i < digest.length; i++) {
      digest[i] = (byte) (0xA0 ^ i);
    }
    return CardDemo.sha256DigestInfo(digest);
  }

  static byte[] secretMessage() {
    byte[] message = new byte[32];
    for (int i = 0; i < message.length; i++) {
      message[i] = (byte) (0x5A + i);
    }
    return message;
  }
}
