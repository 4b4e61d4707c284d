package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.bouncycastle.asn1.x509.SubjectPublicKeyInfo;
import org.bouncycastle.cert.jcajce.JcaCertStore;
import org.bouncycastle.cms.CMSEnvelopedData;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.CMSSignedDataGenerator;
import org.bouncycastle.cms.KeyAgreeRecipientInformation;
import org.bouncycastle.cms.RecipientInformation;
import org.bouncycastle.cms.jcajce.JcaSignerInfoGeneratorBuilder;
import org.bouncycastle.cms.jcajce.JceKeyAgreeEnvelopedRecipient;
import org.bouncycastle.cms.jcajce.JceKeyAgreeRecipientId;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;
import org.bouncycastle.operator.jcajce.JcaDigestCalculatorProviderBuilder;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * BouncyCastle's CMS with the card's EC keys: SignedData (ECDSA) that openssl cms verifies, and
 * EnvelopedData that openssl cms made for the card's certificate (ECDH, KeyAgreeRecipientInfo),
 * opened with the card's ECDH.
 */
class ClientCmsEcSoftHsmTest {
  private static final byte[] CONTENT =
      "a message for the card's EC key\n".getBytes(StandardCharsets.UTF_8);

  @TempDir static Path dir;
  private static Path content;

  @BeforeAll
  static void writeTheContent() throws Exception {
    content = Files.write(dir.resolve("content.txt"), CONTENT);
  }

  // leaf's certificate is root's: the SignedData carries the chain the KeyStore builds.
  @ParameterizedTest(name = "{0} with {1}")
  @CsvSource({"leaf, SHA256withECDSA, root", "p384, SHA384withECDSA, p384",
      "p384, SHA512withECDSA, p384"})
  void signedDataFromTheCardVerifiesWithOpenSsl(String label, String algorithm, String root)
      throws Exception {
    X509Certificate cert = Clients.certificate(label);
    CardCalls.start();
    KeyStore card = ProviderFixture.cardKeyStore();
    PrivateKey key = (PrivateKey) card.getKey(label, ProviderFixture.pin());
    CMSSignedDataGenerator generator = new CMSSignedDataGenerator();
    generator.addSignerInfoGenerator(new JcaSignerInfoGeneratorBuilder(
        new JcaDigestCalculatorProviderBuilder().build()).build(
            new JcaContentSignerBuilder(algorithm).setProvider(ProviderFixture.PROVIDER)
                .build(key), cert));
    generator.addCertificates(new JcaCertStore(Arrays.asList(card.getCertificateChain(label))));
    CMSSignedData signed = generator.generate(new CMSProcessableByteArray(CONTENT), false);
    CardCalls.expect("BouncyCastle's SignedData, " + label + ", " + algorithm, 1);

    Path signature = Files.write(dir.resolve(label + "-" + algorithm + ".p7s"),
        signed.getEncoded());
    String verified = Clients.tool(List.of("openssl", "cms", "-verify", "-inform", "DER", "-in",
        signature.toString(), "-content", content.toString(), "-binary", "-CAfile",
        Clients.pemFile(dir, "root-" + root + ".pem", root).toString(), "-purpose", "any",
        "-out", "/dev/null"));
    assertTrue(verified.contains("Verification successful"), verified);
  }

  // OpenSSL's KDF is X9.63 over SHA-1 unless a key option names another digest; the wrap key's
  // size follows the content cipher's.
  @ParameterizedTest(name = "{0} with {1}, KDF {2}")
  @CsvSource({"p256, aes-256-cbc, sha1", "p256, aes-128-cbc, sha256", "leaf, aes-256-cbc, sha1",
      "p384, aes-256-cbc, sha384"})
  void envelopedDataFromOpenSslOpensWithTheCardsEcdh(String label, String cipher, String kdf)
      throws Exception {
    Path enveloped = dir.resolve("enveloped-" + label + "-" + cipher + "-" + kdf + ".der");
    List<String> command = new ArrayList<>(List.of("openssl", "cms", "-encrypt", "-binary",
        "-" + cipher, "-outform", "DER", "-in", content.toString(), "-out",
        enveloped.toString(), "-recip", Clients.pemFile(dir, label + ".pem", label).toString()));
    if (!kdf.equals("sha1")) {
      command.addAll(List.of("-keyopt", "ecdh_kdf_md:" + kdf));
    }
    Clients.tool(command);
    X509Certificate cert = Clients.certificate(label);
    RecipientInformation info = new CMSEnvelopedData(Files.readAllBytes(enveloped))
        .getRecipientInfos().get(new JceKeyAgreeRecipientId(cert));
    assertNotNull(info, "no recipient for " + label);
    assertTrue(info instanceof KeyAgreeRecipientInformation, info.getClass().getName());

    CardCalls.start();
    PrivateKey key = (PrivateKey) ProviderFixture.cardKeyStore().getKey(label,
        ProviderFixture.pin());
    assertNull(key.getEncoded(), "a card key has no encoding to give");
    // A key with no encoding names its curve through the certificate's public key.
    byte[] opened = info.getContent(new JceKeyAgreeEnvelopedRecipient(key)
        .setPrivateKeyAlgorithmIdentifier(SubjectPublicKeyInfo.getInstance(
            cert.getPublicKey().getEncoded()).getAlgorithm())
        .setProvider(ProviderFixture.PROVIDER).setContentProvider(new BouncyCastleProvider()));
    CardCalls.expect("BouncyCastle's EnvelopedData, " + label + ", KDF " + kdf, 1);
    assertArrayEquals(CONTENT, opened);
  }
}
