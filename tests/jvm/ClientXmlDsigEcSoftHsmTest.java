package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.PrivateKey;
import java.security.cert.X509Certificate;
import java.util.List;
import javax.xml.crypto.dsig.CanonicalizationMethod;
import javax.xml.crypto.dsig.DigestMethod;
import javax.xml.crypto.dsig.Reference;
import javax.xml.crypto.dsig.SignedInfo;
import javax.xml.crypto.dsig.Transform;
import javax.xml.crypto.dsig.XMLSignatureFactory;
import javax.xml.crypto.dsig.dom.DOMSignContext;
import javax.xml.crypto.dsig.keyinfo.KeyInfo;
import javax.xml.crypto.dsig.keyinfo.KeyInfoFactory;
import javax.xml.crypto.dsig.spec.C14NMethodParameterSpec;
import javax.xml.crypto.dsig.spec.TransformParameterSpec;
import javax.xml.parsers.DocumentBuilderFactory;
import javax.xml.transform.TransformerFactory;
import javax.xml.transform.dom.DOMSource;
import javax.xml.transform.stream.StreamResult;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.w3c.dom.Document;

/**
 * XML-DSig by the card's EC keys through the JDK's javax.xml.crypto, which turns the DER
 * signature into XML-DSig's r||s by the key's curve: an enveloped signature that xmlsec1
 * verifies, and refuses once the document is changed.
 */
class ClientXmlDsigEcSoftHsmTest {
  private static final String DOCUMENT =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><order><item>a card reader</item></order>";

  @TempDir static Path dir;

  @ParameterizedTest(name = "{0} with {1}")
  @CsvSource({"p256, http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256",
      "p384, http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384"})
  void anEnvelopedSignatureByTheCardVerifiesWithXmlsec(String label, String method)
      throws Exception {
    DocumentBuilderFactory builders = DocumentBuilderFactory.newInstance();
    builders.setNamespaceAware(true);
    Document document = builders.newDocumentBuilder().parse(
        new ByteArrayInputStream(DOCUMENT.getBytes(StandardCharsets.UTF_8)));
    XMLSignatureFactory factory = XMLSignatureFactory.getInstance("DOM");
    Reference whole = factory.newReference("", factory.newDigestMethod(DigestMethod.SHA256,
        null), List.of(factory.newTransform(Transform.ENVELOPED,
            (TransformParameterSpec) null)), null, null);
    SignedInfo signedInfo = factory.newSignedInfo(factory.newCanonicalizationMethod(
        CanonicalizationMethod.INCLUSIVE, (C14NMethodParameterSpec) null),
        factory.newSignatureMethod(method, null), List.of(whole));
    X509Certificate cert = Clients.certificate(label);
    KeyInfoFactory keyInfos = factory.getKeyInfoFactory();
    KeyInfo keyInfo = keyInfos.newKeyInfo(List.of(keyInfos.newX509Data(List.of(cert))));

    CardCalls.start();
    PrivateKey key = (PrivateKey) ProviderFixture.cardKeyStore().getKey(label,
        ProviderFixture.pin());
    factory.newXMLSignature(signedInfo, keyInfo).sign(
        new DOMSignContext(key, document.getDocumentElement()));
    CardCalls.expect("XML-DSig, " + label + ", " + method, 1);

    Path signed = write(document, dir.resolve(label + "-signed.xml"));
    Path trusted = Clients.pemFile(dir, label + ".pem", label);
    String verified = Clients.tool(List.of("xmlsec1", "--verify", "--trusted-pem",
        trusted.toString(), signed.toString()));
    assertTrue(verified.lines().anyMatch(line -> line.equals("OK")), verified);

    Path changed = Files.writeString(dir.resolve(label + "-changed.xml"),
        Files.readString(signed).replace("a card reader", "two card readers"));
    assertThrows(IOException.class, () -> Clients.tool(List.of("xmlsec1", "--verify",
        "--trusted-pem", trusted.toString(), changed.toString())));
  }

  private static Path write(Document document, Path file) throws Exception {
    try (OutputStream out = Files.newOutputStream(file)) {
      TransformerFactory.newInstance().newTransformer().transform(new DOMSource(document),
          new StreamResult(out));
    }
    return file;
  }
}
