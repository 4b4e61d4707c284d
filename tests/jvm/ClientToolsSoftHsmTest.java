package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * keytool and jarsigner on the card, each result judged by OpenSSL: the listing, an exported
 * certificate, a certificate request (openssl req -verify), a certificate that the card's key
 * issues (openssl verify), and signed jars (jarsigner -verify and openssl cms -verify).
 */
class ClientToolsSoftHsmTest {
  private static final String KEY = "k2048";
  // Self-signed by OpenSSL with CA:TRUE: the card key that issues a certificate.
  private static final String ISSUER = "self";

  @TempDir static Path dir;
  // The root of k2048's chain (k2048, sub, root), which jarsigner puts in the signature.
  private static Path roots;

  @BeforeAll
  static void writeTheRoot() throws Exception {
    roots = Clients.pemFile(dir, "roots.pem", "root");
  }

  @Test
  void listingShowsEveryEntryWithItsTypeAndNeedsNoPrivateKey() throws Exception {
    CardCalls.start();
    String listing = Clients.keytool("-list", "-v");
    CardCalls.expect("keytool -list -v", 0);
    List<Token.StoredObject> objects = Token.objects();
    assertTrue(listing.contains("Your keystore contains " + objects.size() + " entries"),
        listing);
    Map<String, String> types = entryTypes(listing);
    for (Token.StoredObject object : objects) {
      // Without the held session no certificate is trusted: the card's marks are not read.
      String certificate = ProviderFixture.held() ? "trustedCertEntry" : null;
      String type = object.kind().equals("rsa") ? "PrivateKeyEntry" : certificate;
      assertEquals(type, types.get(object.label()), object.label() + " in:\n" + listing);
    }
    assertTrue(!listing.contains(Token.pin()), "the PIN in keytool's output");
  }

  @Test
  void anExportedCertificateIsTheCardsAsOpenSslReadsIt() throws Exception {
    Path exported = dir.resolve("exported.pem");
    CardCalls.start();
    Clients.keytool("-exportcert", "-rfc", "-alias", KEY, "-file", exported.toString());
    CardCalls.expect("keytool -exportcert", 0);
    assertEquals(fingerprint(List.of("-in", Clients.object(KEY).certFile().toString(),
        "-inform", "DER")), fingerprint(List.of("-in", exported.toString())));
  }

  @Test
  void aCertificateRequestSignedByTheCardVerifiesWithItsKey() throws Exception {
    Path request = dir.resolve("request.csr");
    CardCalls.start();
    Clients.keytool("-certreq", "-alias", KEY, "-sigalg", "SHA256withRSA", "-file",
        request.toString());
    CardCalls.expect("keytool -certreq", 1);
    Clients.assertRequestVerifies(request, KEY);
  }

  @Test
  void aCertificateTheCardIssuesVerifiesUnderTheCardsCertificate() throws Exception {
    Path request = dir.resolve("other.csr");
    Path issued = dir.resolve("issued.pem");
    Clients.tool(List.of("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir.resolve("other.key").toString(),
        "-subj", "/CN=issued by the card", "-out", request.toString()));
    CardCalls.start();
    Clients.keytool("-gencert", "-alias", ISSUER, "-rfc", "-infile", request.toString(),
        "-outfile", issued.toString());
    CardCalls.expect("keytool -gencert", 1);
    String verified = Clients.tool(List.of("openssl", "verify", "-CAfile",
        Clients.pemFile(dir, "issuer.pem", ISSUER).toString(), issued.toString()));
    assertTrue(verified.contains(": OK"), verified);
  }

  @ParameterizedTest(name = "{0}")
  @ValueSource(strings = {"SHA256withRSA", "RSASSA-PSS"})
  void aJarTheCardSignsVerifiesWithJarsignerAndOpenSsl(String algorithm) throws Exception {
    Path jar = Clients.unsignedJar(dir, "app-" + algorithm + ".jar");
    CardCalls.start();
    Clients.jarsigner("-sigalg", algorithm, jar.toString(), KEY);
    CardCalls.expect("jarsigner " + algorithm, 1);
    Clients.assertJarVerifies(jar, KEY, "RSA", roots);
  }

  // keytool -list -v: a block per entry, "Alias name: A", then "Entry type: T" a line or two on.
  private static Map<String, String> entryTypes(String listing) {
    Map<String, String> types = new HashMap<>();
    String alias = null;
    for (String line : listing.split("\n")) {
      if (line.startsWith("Alias name: ")) {
        alias = line.substring("Alias name: ".length());
      } else if (line.startsWith("Entry type: ") && alias != null) {
        types.put(alias, line.substring("Entry type: ".length()));
        alias = null;
      }
    }
    return types;
  }

  private static String fingerprint(List<String> input) throws Exception {
    List<String> command = new ArrayList<>(List.of("openssl", "x509", "-noout",
        "-fingerprint", "-sha256"));
    command.addAll(input);
    return Clients.tool(command);
  }
}
