package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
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
import org.bouncycastle.cert.jcajce.JcaCertStore;
import org.bouncycastle.cms.CMSEnvelopedData;
import org.bouncycastle.cms.CMSProcessableByteArray;
import org.bouncycastle.cms.CMSSignedData;
import org.bouncycastle.cms.CMSSignedDataGenerator;
import org.bouncycastle.cms.RecipientInformation;
import org.bouncycastle.cms.jcajce.JcaSignerInfoGeneratorBuilder;
import org.bouncycastle.cms.jcajce.JceKeyTransEnvelopedRecipient;
import org.bouncycastle.cms.jcajce.JceKeyTransRecipientId;
import org.bouncycastle.jce.provider.BouncyCastleProvider;
import org.bouncycastle.operator.jcajce.JcaContentSignerBuilder;
import org.bouncycastle.operator.jcajce.JcaDigestCalculatorProviderBuilder;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;

/**
 * BouncyCastle's CMS with the card's key, the provider named: SignedData that openssl cms
 * verifies, and EnvelopedData that openssl cms made for the card's certificate, opened.
 */
class ClientCmsSoftHsmTest {
  private static final String KEY = "k2048";
  private static final byte[] CONTENT = "a message for the card\n".getBytes(StandardCharsets.UTF_8);

  @TempDir static Path dir;
  private static Path content;
  private static Path roots;

  @BeforeAll
  static void writeTheContentAndTheRoots() throws Exception {
    content = Files.write(dir.resolve("content.txt"), CONTENT);
    roots = Clients.pemFile(dir, "roots.pem", "root");
  }

  @ParameterizedTest(name = "{0}")
  // BouncyCastle's PSS signer asks the provider named for SHA256withRSAandMGF1 and for its
  // digest.
  @ValueSource(strings = {"SHA256withRSA", "SHA256withRSAandMGF1"})
  void signedDataFromTheCardVerifiesWithOpenSsl(String algorithm) throws Exception {
    X509Certificate cert = Clients.certificate(KEY);
    CardCalls.start();
    KeyStore card = ProviderFixture.cardKeyStore();
    PrivateKey key = (PrivateKey) card.getKey(KEY, ProviderFixture.pin());
    CMSSignedDataGenerator generator = new CMSSignedDataGenerator();
    generator.addSignerInfoGenerator(new JcaSignerInfoGeneratorBuilder(
        new JcaDigestCalculatorProviderBuilder().build()).build(
            new JcaContentSignerBuilder(algorithm).setProvider(ProviderFixture.PROVIDER)
                .build(key), cert));
    generator.addCertificates(new JcaCertStore(Arrays.asList(card.getCertificateChain(KEY))));
    CMSSignedData signed = generator.generate(new CMSProcessableByteArray(CONTENT), false);
    CardCalls.expect("BouncyCastle's SignedData, " + algorithm, 1);

    Path signature = Files.write(dir.resolve(algorithm + ".p7s"), signed.getEncoded());
    String verified = Clients.tool(List.of("openssl", "cms", "-verify", "-inform", "DER", "-in",
        signature.toString(), "-content", content.toString(), "-binary", "-CAfile",
        roots.toString(), "-purpose", "any", "-out", "/dev/null"));
    assertTrue(verified.contains("Verification successful"), verified);
  }

  @ParameterizedTest(name = "{0}")
  // With OAEP, BouncyCastle asks for the Cipher 1.2.840.113549.1.1.7 with OAEP
  // AlgorithmParameters.
  @CsvSource({"PKCS #1, ''", "OAEP with SHA-256, rsa_padding_mode:oaep rsa_oaep_md:sha256"})
  void envelopedDataFromOpenSslOpensWithTheCard(String padding, String keyOptions)
      throws Exception {
    Path recipient = Clients.pemFile(dir, "recipient.pem", KEY);
    Path enveloped = dir.resolve("enveloped-" + padding.replaceAll("\\W", "") + ".der");
    List<String> command = new ArrayList<>(List.of("openssl", "cms", "-encrypt", "-binary",
        "-aes-256-cbc", "-outform", "DER", "-in", content.toString(), "-out",
        enveloped.toString(), "-recip", recipient.toString()));
    for (String option : keyOptions.split(" ")) {
      if (!option.isEmpty()) {
        command.addAll(List.of("-keyopt", option));
      }
    }
    Clients.tool(command);

    CardCalls.start();
    PrivateKey key = (PrivateKey) ProviderFixture.cardKeyStore().getKey(KEY,
        ProviderFixture.pin());
    RecipientInformation info = new CMSEnvelopedData(Files.readAllBytes(enveloped))
        .getRecipientInfos().get(new JceKeyTransRecipientId(Clients.certificate(KEY)));
    byte[] opened = info.getContent(new JceKeyTransEnvelopedRecipient(key)
        .setProvider(ProviderFixture.PROVIDER).setContentProvider(new BouncyCastleProvider()));
    CardCalls.expect("BouncyCastle's EnvelopedData, " + padding, 1);
    assertArrayEquals(CONTENT, opened);
  }
}
