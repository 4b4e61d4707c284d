package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.security.Signature;
import java.util.Arrays;
import java.util.concurrent.TimeUnit;
import java.util.function.Supplier;
import java.util.stream.Stream;
import javax.crypto.Cipher;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.qorv.card.Card;

/**
 * The card pulled out in the middle of a call: the relay drops it after N APDUs, for every N
 * that one signature and one decryption take. The call gives its right result or a refusal,
 * never another; the module is left as it was; the log says what happened; and the next call,
 * with the card back, works. One pcscd serves the whole sweep: only the card comes and goes.
 */
@Timeout(value = 600, unit = TimeUnit.SECONDS)
class CardDroppedMidCallPcscTest {
  private static final Card CARD = new Card();
  private static final Token.StoredObject KEY = Token.objects().get(0);
  private static final byte[] MESSAGE = Bytes.utf8("one block for the card");

  /** The operation, and whether its result is the right one (false for a refusal). */
  record Operation(String name, Supplier<byte[]> call, java.util.function.Predicate<byte[]> right) {
    @Override
    public String toString() {
      return name;
    }
  }

  static Stream<Arguments> operations() throws Exception {
    Cipher rsa = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    rsa.init(Cipher.ENCRYPT_MODE, ProviderFixture.publicKey(KEY));
    byte[] ciphertext = rsa.doFinal(MESSAGE);
    byte[] digestInfo = Bytes.sha256DigestInfo(MESSAGE);
    return Stream.of(
        Arguments.of(new Operation("sign", () -> CARD.encrypt(KEY.label(), digestInfo,
            Token.pin(), true), signature -> verifies(digestInfo, signature))),
        Arguments.of(new Operation("decrypt", () -> CARD.decrypt(KEY.label(), ciphertext,
            Token.pin(), true), plain -> Arrays.equals(MESSAGE, plain))));
  }

  private static boolean verifies(byte[] digestInfo, byte[] signature) {
    try {
      Signature check = Signature.getInstance("NONEwithRSA");
      check.initVerify(ProviderFixture.publicKey(KEY));
      check.update(digestInfo);
      return check.verify(signature);
    } catch (Exception e) {
      return false;
    }
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("operations")
  void droppedAfterEveryNumberOfApdus(Operation operation) {
    long before = VirtualCard.apdus();
    assertTrue(operation.right().test(operation.call().get()), "a whole call first");
    long apdus = VirtualCard.apdus() - before;
    assertTrue(apdus > 0, "the call reached the card");
    for (long n = 0; n < apdus; n++) {
      String where = operation + " with the card dropped after " + n + " of " + apdus + " APDUs";
      VirtualCard.command("drop-after " + n);
      Log.mark();
      byte[] result = operation.call().get();
      VirtualCard.command("drop-after off");
      if (!operation.right().test(result)) {
        assertArrayEquals(new byte[0], result, where + ": refused, or the right result");
        VirtualCard.assertLogged(where);
      }
      VirtualCard.assertLeftClean(where);
      VirtualCard.command("insert");
      Log.mark();
      assertTrue(operation.right().test(operation.call().get()), where + ": the next call");
      VirtualCard.assertLeftClean(where + ": the next call");
    }
  }
}
