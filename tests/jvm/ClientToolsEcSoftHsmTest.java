package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.stream.Collectors;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.qorv.provider.QorvProvider;

/**
 * keytool, jarsigner and apksigner with the card's EC keys, each result judged by another tool:
 * a certificate request (openssl req -verify), a certificate that the card's key issues
 * (openssl verify), signed jars (jarsigner -verify and openssl cms -verify) and signed APKs
 * (apksigner verify), each with the card's private-key operations counted.
 */
class ClientToolsEcSoftHsmTest {
  @TempDir static Path dir;
  // An APK as aapt packs it: a binary manifest, nothing else.
  private static Path apk;

  @BeforeAll
  static void packAnApk() throws Exception {
    // Without the Android SDK's framework resources the manifest can hold no android:
    // attributes; the minimum SDK goes on apksigner's command line instead.
    Path manifest = Files.writeString(dir.resolve("AndroidManifest.xml"),
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            + "<manifest package=\"org.qorv.test.signed\"/>\n", StandardCharsets.UTF_8);
    apk = dir.resolve("base.apk");
    Clients.tool(List.of("aapt", "package", "-f", "-M", manifest.toString(), "-F",
        apk.toString()));
  }

  @ParameterizedTest(name = "{0} with {1}")
  @CsvSource({"p256, SHA256withECDSA", "p384, SHA384withECDSA"})
  void aCertificateRequestSignedByTheCardVerifiesWithItsKey(String key, String algorithm)
      throws Exception {
    Path request = dir.resolve(key + ".csr");
    CardCalls.start();
    Clients.keytool("-certreq", "-alias", key, "-sigalg", algorithm, "-file",
        request.toString());
    CardCalls.expect("keytool -certreq, " + key, 1);
    Clients.assertRequestVerifies(request, key);
  }

  // OpenSSL's self-signed certificates are CA:TRUE: each card key may issue.
  @ParameterizedTest(name = "{0} with {1}")
  @CsvSource({"p256, SHA256withECDSA, ecdsa-with-SHA256",
      "p384, SHA384withECDSA, ecdsa-with-SHA384"})
  void aCertificateTheCardIssuesVerifiesUnderTheCardsCertificate(String issuer,
      String algorithm, String openSslName) throws Exception {
    Path request = dir.resolve("for-" + issuer + ".csr");
    Path issued = dir.resolve("issued-by-" + issuer + ".pem");
    Clients.tool(List.of("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        dir.resolve("for-" + issuer + ".key").toString(), "-subj", "/CN=issued by " + issuer,
        "-out", request.toString()));
    CardCalls.start();
    Clients.keytool("-gencert", "-alias", issuer, "-sigalg", algorithm, "-rfc", "-infile",
        request.toString(), "-outfile", issued.toString());
    CardCalls.expect("keytool -gencert, " + issuer, 1);
    String verified = Clients.tool(List.of("openssl", "verify", "-CAfile",
        Clients.pemFile(dir, issuer + ".pem", issuer).toString(), issued.toString()));
    assertTrue(verified.contains(": OK"), verified);
    String text = Clients.tool(List.of("openssl", "x509", "-noout", "-text", "-in",
        issued.toString()));
    assertTrue(text.contains("Signature Algorithm: " + openSslName), text);
  }

  // leaf's certificate is root's: the signature block carries the chain the KeyStore builds.
  @ParameterizedTest(name = "{0} with {1}")
  @CsvSource({"leaf, SHA256withECDSA, root", "p384, SHA384withECDSA, p384"})
  void aJarTheCardSignsVerifiesWithJarsignerAndOpenSsl(String key, String algorithm,
      String root) throws Exception {
    Path jar = Clients.unsignedJar(dir, "app-" + key + ".jar");
    CardCalls.start();
    Clients.jarsigner("-sigalg", algorithm, jar.toString(), key);
    CardCalls.expect("jarsigner " + algorithm + ", " + key, 1);
    Clients.assertJarVerifies(jar, key, "EC", Clients.pemFile(dir, "root-" + root + ".pem",
        root));
  }

  // Each scheme signs once: v2 and v3 their blocks, v4 its .idsig file; v1 (JAR signing) is
  // jarsigner's, above. Android checks v3 from API 28 on, and from there no longer v2 beside it.
  @ParameterizedTest(name = "{0}, schemes {2} from API {1}, verified {3}")
  @CsvSource({"p256, 26, 2, 2", "p256, 28, 3, 3", "p256, 26, 2 3, 2 3", "p256, 26, 2 3 4, 2 3 4",
      "p384, 28, 2 3, 3"})
  void anApkTheCardSignsVerifiesWithApksigner(String key, int minSdk, String signedSchemes,
      String verifiedSchemes) throws Exception {
    Set<Integer> schemes = schemes(signedSchemes);
    Path signed = dir.resolve(key + "-" + minSdk + "-v" + signedSchemes.replace(' ', '-')
        + ".apk");
    List<String> sign = new ArrayList<>(List.of("sign", "--ks", "NONE", "--ks-type",
        QorvProvider.KEYSTORE_TYPE, "--provider-class", QorvProvider.class.getName(),
        "--ks-pass", "env:" + Clients.PIN_VARIABLE, "--ks-key-alias", key,
        "--min-sdk-version", String.valueOf(minSdk), "--out", signed.toString()));
    for (int scheme = 1; scheme <= 4; scheme++) {
      sign.addAll(List.of("--v" + scheme + "-signing-enabled",
          String.valueOf(schemes.contains(scheme))));
    }
    sign.add(apk.toString());
    CardCalls.start();
    Clients.apksigner(sign.toArray(new String[0]));
    CardCalls.expect("apksigner, " + key + ", schemes " + signedSchemes, schemes.size());

    List<String> verify = new ArrayList<>(List.of("apksigner", "verify", "-v", "--print-certs",
        "--min-sdk-version", String.valueOf(minSdk)));
    if (schemes.contains(4)) {
      verify.addAll(List.of("--v4-signature-file", signed + ".idsig"));
    }
    verify.add(signed.toString());
    String report = Clients.tool(verify);
    Map<Integer, Boolean> verified = verifiedSchemes(report);
    Set<Integer> expected = schemes(verifiedSchemes);
    for (int scheme = 1; scheme <= 4; scheme++) {
      assertEquals(expected.contains(scheme), verified.get(scheme), "v" + scheme + " in:\n"
          + report);
    }
    byte[] certificate = Files.readAllBytes(Clients.object(key).certFile());
    assertTrue(report.contains("Signer #1 certificate SHA-256 digest: " + HexFormat.of()
        .formatHex(MessageDigest.getInstance("SHA-256").digest(certificate))), report);
    assertTrue(report.contains("Signer #1 key algorithm: EC"), report);
  }

  private static Set<Integer> schemes(String list) {
    return Arrays.stream(list.split(" ")).map(Integer::valueOf)
        .collect(Collectors.toCollection(TreeSet::new));
  }

  // apksigner verify -v: "Verified using vN scheme (...): true" or false, a line each.
  private static Map<Integer, Boolean> verifiedSchemes(String report) {
    Map<Integer, Boolean> verified = new HashMap<>();
    for (String line : report.split("\n")) {
      if (line.startsWith("Verified using v")) {
        verified.put(Character.getNumericValue(line.charAt("Verified using v".length())),
            line.endsWith(": true"));
      }
    }
    return verified;
  }
}
