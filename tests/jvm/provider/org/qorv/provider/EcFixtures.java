package org.qorv.provider;

import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * EC keys, certificates, curve parameters and signatures that OpenSSL makes, for the EC tests:
 * an implementation of its own to check this provider's against.
 */
final class EcFixtures {
  /** Each served curve by OpenSSL's name for it, with secp256k1 as one the provider refuses. */
  static final Map<String, EcCurve> OPENSSL_NAMES = Map.of("prime256v1", EcCurve.P256,
      "secp384r1", EcCurve.P384, "secp521r1", EcCurve.P521,
      "brainpoolP256r1", EcCurve.BRAINPOOL_P256R1, "brainpoolP384r1", EcCurve.BRAINPOOL_P384R1,
      "brainpoolP512r1", EcCurve.BRAINPOOL_P512R1);
  static final String REFUSED = "secp256k1";
  static final String REFUSED_OID = "1.3.132.0.10";

  private final Path dir;
  private final Map<String, X509Certificate> certificates = new HashMap<>();

  EcFixtures(Path dir) throws Exception {
    this.dir = dir;
    List<String> curves = new ArrayList<>(OPENSSL_NAMES.keySet());
    curves.add(REFUSED);
    for (String curve : curves) {
      openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve,
          "-pkeyopt", "ec_param_enc:named_curve", "-out", curve + ".key");
      openssl("req", "-x509", "-new", "-key", curve + ".key", "-subj", "/CN=" + curve, "-days",
          "2", "-out", curve + ".pem");
      certificates.put(curve, read(curve + ".pem"));
    }
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "rsa.key", "-subj",
        "/CN=rsa", "-days", "2", "-out", "rsa.pem");
    certificates.put("rsa", read("rsa.pem"));
  }

  X509Certificate certificate(String name) {
    return certificates.get(name);
  }

  /** The curve's ECParameters as a key's CKA_EC_PARAMS holds them: named, or explicit. */
  byte[] ecParameters(String curve, boolean explicit) throws Exception {
    String file = curve + (explicit ? ".explicit" : ".named") + ".der";
    openssl("ecparam", "-name", curve, "-param_enc", explicit ? "explicit" : "named_curve",
        "-outform", "DER", "-out", file);
    return Files.readAllBytes(dir.resolve(file));
  }

  /** OpenSSL's DER ECDSA signature of {@code digest} with the curve's key. */
  byte[] sign(String curve, byte[] digest) throws Exception {
    Files.write(dir.resolve("digest"), digest);
    openssl("pkeyutl", "-sign", "-inkey", curve + ".key", "-in", "digest", "-out", "sig.der");
    return Files.readAllBytes(dir.resolve("sig.der"));
  }

  static byte[] digest(String algorithm, String text) throws Exception {
    return MessageDigest.getInstance(algorithm).digest(text.getBytes("UTF-8"));
  }

  private X509Certificate read(String name) throws Exception {
    try (InputStream in = Files.newInputStream(dir.resolve(name))) {
      return (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(in);
    }
  }

  private void openssl(String... arguments) throws Exception {
    OpenSsl.run(dir, arguments);
  }
}
