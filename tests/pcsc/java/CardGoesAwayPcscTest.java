package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.security.Signature;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;
import javax.crypto.Cipher;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.Timeout;
import org.qorv.card.Card;
import org.qorv.card.pin.CardInfo;

/**
 * Cards that go away between calls: pulled out of the reader (every native then fails cleanly,
 * and works again once the card is back), pcscd restarted, and a second process using the
 * card at the same time. Each call must leave the module as it found it and keep the PIN out
 * of the log; a crash ends the JVM and the test.
 */
@Timeout(value = 300, unit = TimeUnit.SECONDS)
class CardGoesAwayPcscTest {
  private final Card card = new Card();
  private final Token.StoredObject key = Token.objects().get(0);
  private final byte[] message = Bytes.utf8("one block for the card");

  /** A native call: its result as a comparable value, and whether that is the right one. */
  record Call(String name, Function<Card, Object> run, Function<Object, Boolean> right,
      Object refusal) {}

  private List<Call> calls() throws Exception {
    byte[] certificate = Files.readAllBytes(key.certFile());
    Cipher rsa = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    rsa.init(Cipher.ENCRYPT_MODE, ProviderFixture.publicKey(key));
    byte[] ciphertext = rsa.doFinal(message);
    byte[] digestInfo = Bytes.sha256DigestInfo(message);
    String pin = Token.pin();
    String alias = key.label();
    return List.of(
        new Call("verifyPIN", c -> c.verifyPIN(pin), r -> r.equals(0L), null),
        new Call("decrypt", c -> c.decrypt(alias, ciphertext, pin, true),
            r -> java.util.Arrays.equals(message, (byte[]) r), new byte[0]),
        new Call("encrypt", c -> c.encrypt(alias, digestInfo, pin, true),
            r -> verifies(digestInfo, (byte[]) r), new byte[0]),
        new Call("getAliases", c -> List.of(c.getAliases()), r -> r.equals(List.of(alias)),
            List.of()),
        new Call("getCertChain", c -> c.getCertChain(alias),
            r -> java.util.Arrays.equals(certificate, (byte[]) r), new byte[0]),
        new Call("getCardInfo", c -> new String(((CardInfo) c.getCardInfo()).label).trim(),
            r -> r.equals(Token.label()), ""));
  }

  private boolean verifies(byte[] digestInfo, byte[] signature) {
    try {
      Signature check = Signature.getInstance("NONEwithRSA");
      check.initVerify(ProviderFixture.publicKey(key));
      check.update(digestInfo);
      return check.verify(signature);
    } catch (Exception e) {
      return false;
    }
  }

  @BeforeEach
  void cardIn() {
    VirtualCard.command("insert");
    Log.mark();
  }

  @AfterEach
  void cardBackIn() {
    VirtualCard.command("insert");
  }

  private void allRight(String when) throws Exception {
    for (Call call : calls()) {
      Log.mark();
      Object result = call.run().apply(card);
      assertTrue(call.right().apply(result), when + ": " + call.name() + " gave " + result);
      VirtualCard.assertLeftClean(when + ": " + call.name());
    }
  }

  private static void assertRefusal(Call call, Object result, String where) {
    if (call.refusal() == null) {
      assertNotEquals(0L, result, where + ": refused");
    } else if (call.refusal() instanceof byte[] empty) {
      assertArrayEquals(empty, (byte[]) result, where + ": refused");
    } else {
      assertEquals(call.refusal(), result, where + ": refused");
    }
  }

  @Test
  void aCardPulledOutBetweenTwoCallsFailsTheNextAndWorksOnceBack() throws Exception {
    allRight("before");
    VirtualCard.command("remove");
    for (Call call : calls()) {
      Log.mark();
      Object result = call.run().apply(card);
      String where = "card out: " + call.name();
      assertRefusal(call, result, where);
      VirtualCard.assertLogged(where);
      VirtualCard.assertLeftClean(where);
    }
    VirtualCard.command("insert");
    allRight("card back");
  }

  @Test
  void pcscdRestartedBetweenTwoCalls() throws Exception {
    allRight("before");
    VirtualCard.restartPcscd();
    allRight("pcscd restarted");
  }

  /** Both programs log in with the right PIN: a wrong one would end the other's login too. */
  @Test
  void aSecondProcessUsesTheCardAtTheSameTime() throws Exception {
    Path dir = VirtualCard.dir();
    List<String> command = new ArrayList<>(List.of(
        ProcessHandle.current().info().command().orElseThrow(), "-Xcheck:jni",
        "-Djava.library.path=" + System.getProperty("java.library.path"), "-cp",
        jarOf(RightPinWorkload.class) + ":" + jarOf(Card.class) + ":" + jarOf(Token.class),
        "org.qorv.test.RightPinWorkload", "60"));
    ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true)
        .redirectOutput(dir.resolve("second-process.txt").toFile());
    builder.environment().put("QORV_LOG_FILE", dir.resolve("second-process.log").toString());
    builder.environment().put("QORV_SESSION_WATCH_FILE", dir.resolve("second-watch").toString());
    Process second = builder.start();
    List<String> wrong = RightPinWorkload.run(12, second::isAlive);
    assertTrue(second.waitFor(240, TimeUnit.SECONDS), "the second process ended");
    String output = Files.readString(dir.resolve("second-process.txt"));
    assertEquals(0, second.exitValue(), "the second process's results:\n" + output);
    assertEquals(List.of(), wrong, "this process's results");
    VirtualCard.assertLeftClean("after both");
  }

  private static String jarOf(Class<?> c) throws Exception {
    return Path.of(c.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
  }
}
