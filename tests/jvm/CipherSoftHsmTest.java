package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.qorv.test.Bytes.utf8;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.security.GeneralSecurityException;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.interfaces.RSAPublicKey;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Named;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;
import org.qorv.card.Card;

/**
 * Decryption and private-key encryption from Java on SoftHSM2, for each RSA key the token
 * holds, cross-checked with OpenSSL on the provisioned key and certificate files.
 */
class CipherSoftHsmTest {
  private static final byte[] EMPTY = new byte[0];

  private final Card card = new Card();

  @BeforeEach
  void mark() {
    Log.mark();
  }

  static Stream<Named<Token.StoredObject>> keys() {
    List<Token.StoredObject> keys =
        Token.objects().stream().filter(o -> o.kind().equals("rsa")).toList();
    assertEquals(List.of(2048, 4096), keys.stream().map(Token.StoredObject::bits).toList());
    return keys.stream().map(key -> Named.of(key.label(), key));
  }

  @ParameterizedTest
  @MethodSource("keys")
  void paddedDecryptionGivesTheMessage(Token.StoredObject key) throws Exception {
    byte[] message = utf8("a message for the card");
    byte[] ciphertext = openssl(message, "pkeyutl", "-encrypt", "-certin", "-keyform", "DER",
        "-inkey", key.certFile().toString());
    assertArrayEquals(message, card.decrypt(key.label(), ciphertext, Token.pin(), true));
  }

  @ParameterizedTest
  @MethodSource("keys")
  void rawDecryptionGivesTheWholePaddedBlock(Token.StoredObject key) throws Exception {
    byte[] message = {'r', 'a', 'w'};
    byte[] ciphertext = openssl(message, "pkeyutl", "-encrypt", "-certin", "-keyform", "DER",
        "-inkey", key.certFile().toString());
    byte[] block = card.decrypt(key.label(), ciphertext, Token.pin(), false);
    assertEquals(key.bits() / 8, block.length);
    assertArrayEquals(rawPrivate(key, ciphertext), block);
    assertEquals(0x02, block[1]);  // a PKCS #1 v1.5 encryption block ending in the message
    assertArrayEquals(message, Arrays.copyOfRange(block, block.length - 3, block.length));
  }

  @ParameterizedTest
  @MethodSource("keys")
  void paddedEncryptionOfADigestInfoIsTheSha256Signature(Token.StoredObject key)
      throws Exception {
    byte[] message = utf8("signed by the card");
    byte[] digestInfo = Bytes.sha256DigestInfo(message);
    byte[] signature = card.encrypt(key.label(), digestInfo, Token.pin(), true);
    assertArrayEquals(
        openssl(message, "dgst", "-sha256", "-sign", key.keyFile().toString()), signature);
    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(publicKey(key));
    verifier.update(message);
    assertTrue(verifier.verify(signature));
  }

  @ParameterizedTest
  @MethodSource("keys")
  void rawEncryptionIsThePrivateKeyPower(Token.StoredObject key) throws Exception {
    byte[] block = new byte[key.bits() / 8];
    Arrays.fill(block, (byte) 0xA5);
    block[0] = 0;  // below the modulus
    // OpenSSL's raw private-key operation is its decryption without padding.
    assertArrayEquals(rawPrivate(key, block), card.encrypt(key.label(), block, Token.pin(), false));
  }

  @ParameterizedTest
  @MethodSource("keys")
  void dataTheMechanismCannotTakeNeverReachesTheCard(Token.StoredObject key) {
    // SoftHSM2 would end this JVM on raw input longer than the modulus.
    int modulus = key.bits() / 8;
    assertArrayEquals(EMPTY, card.encrypt(key.label(), new byte[modulus + 1], Token.pin(), false));
    assertArrayEquals(EMPTY, card.encrypt(key.label(), new byte[modulus - 10], Token.pin(), true));
    assertEquals(modulus,
        card.encrypt(key.label(), new byte[modulus - 11], Token.pin(), true).length);
  }

  @Test
  void refusedCallsGiveEmptyArrays() {
    byte[] block = new byte[256];
    block[1] = 1;
    String[][] calls = {{"rsa2048", Token.pin() + "0"}, {"nobody", Token.pin()},
        {"cert-only", Token.pin()}};
    List<String> failures = new ArrayList<>();
    for (String[] call : calls) {
      assertArrayEquals(EMPTY, card.decrypt(call[0], block, call[1], false), call[0]);
      assertArrayEquals(EMPTY, card.encrypt(call[0], new byte[32], call[1], true), call[0]);
    }
    for (String line : Log.lines(Log.BRIDGE)) {
      if (line.startsWith("E ")) {
        failures.add(line);
      }
    }
    assertEquals(List.of("E Error: Decrypt failed: returned 0x000000a0",
        "E Error: Encrypt failed: returned 0x000000a0",
        "E Error: Decrypt failed: returned 0x00000060",
        "E Error: Encrypt failed: returned 0x00000060",
        "E Error: Decrypt failed: returned 0x00000060",
        "E Error: Encrypt failed: returned 0x00000060"), failures);
    // and the token takes the next call as usual
    assertEquals(256, card.decrypt("rsa2048", block, Token.pin(), false).length);
  }

  private static RSAPublicKey publicKey(Token.StoredObject key)
      throws IOException, GeneralSecurityException {
    try (InputStream der = Files.newInputStream(key.certFile())) {
      return (RSAPublicKey) CertificateFactory.getInstance("X.509").generateCertificate(der)
          .getPublicKey();
    }
  }

  // m^d mod n with the provisioned private key.
  private static byte[] rawPrivate(Token.StoredObject key, byte[] block)
      throws IOException, InterruptedException {
    return openssl(block, "pkeyutl", "-decrypt", "-inkey", key.keyFile().toString(), "-pkeyopt",
        "rsa_padding_mode:none");
  }

  // Runs the openssl command with `input` on its standard input and gives its output.
  private static byte[] openssl(byte[] input, String... args)
      throws IOException, InterruptedException {
    List<String> command = new ArrayList<>(List.of("openssl"));
    command.addAll(List.of(args));
    Process process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT)
        .start();
    try (OutputStream in = process.getOutputStream()) {
      new ByteArrayInputStream(input).transferTo(in);
    }
    byte[] output = process.getInputStream().readAllBytes();
    assertEquals(0, process.waitFor(), String.join(" ", command));
    return output;
  }
}
