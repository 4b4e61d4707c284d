package org.qorv.card.smoke;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.qorv.test.Bytes.ascii;
import static org.qorv.test.Bytes.modulus;
import static org.qorv.test.Bytes.pattern;
import static org.qorv.test.Bytes.widened;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import org.junit.jupiter.api.Test;
import org.qorv.card.CK_VERSION;
import org.qorv.card.CardKeys;
import org.qorv.card.pin.CardInfo;
import org.qorv.test.CardInfos;
import org.qorv.test.DoubleFixture;
import org.qorv.test.TokenDouble;
import org.qorv.test.TokenInfoRecord;

/**
 * The library as the JVM of the build's target loads it, linked with the token double: the six
 * natives of Card and the two of CardKeys (the listing and the transform) are registered and
 * carry texts, codes, bytes and the token record across unchanged.
 */
class CardSmokeTest extends DoubleFixture {
  private static final long CKR_PIN_INCORRECT = 0xA0;
  private static final long CKA_SIGN = 0x108;
  private static final long CKA_ALWAYS_AUTHENTICATE = 0x202;

  @Test
  void verifyPIN() {
    // A character outside the BMP: the card gets its standard UTF-8 form (4 bytes), not
    // the JVM's modified form (two 3-byte surrogates).
    final String pin = "\uD83D\uDD11p\u00E4";
    TokenDouble.setPin(pin.getBytes(StandardCharsets.UTF_8));

    assertEquals(CKR_PIN_INCORRECT, card.verifyPIN("p\u00E4"));
    assertEquals(2, TokenDouble.triesLeft());
    assertEquals(0L, card.verifyPIN(pin));
    assertEquals(3, TokenDouble.triesLeft());
    assertEquals(1L, card.verifyPIN(""));
  }

  @Test
  void getAliases() {
    TokenDouble.addCertificate(ascii("alice"), new byte[] {0x30, (byte) 0x82, 0x01, 0x0A});
    TokenDouble.addCertificate(ascii("bob"), new byte[] {0x30, 0x03, 0x02, 0x01, 0x05});

    String[] aliases = card.getAliases();
    Arrays.sort(aliases);
    assertArrayEquals(new String[] {"alice", "bob"}, aliases);
  }

  @Test
  void getCertChain() {
    final byte[] der = {0x30, (byte) 0x82, 0x01, 0x0A, 0x00, (byte) 0xFF};
    TokenDouble.addCertificate(ascii("alice"), der);

    assertArrayEquals(der, card.getCertChain("alice"));
    assertArrayEquals(new byte[0], card.getCertChain("bob"));
  }

  @Test
  void getCardInfo() {
    final byte[] label = blankFilled(32, "QORV \u00E9\u0080");
    final byte[] maker = blankFilled(32, "Maker");
    final byte[] model = blankFilled(16, "M\u00FF");
    final byte[] serial = ascii("0123456789ABCDEF");
    final byte[] utcTime = ascii("2026122217450099");
    final long flags = 0x8000_0000_0000_040DL;
    final long[] counters = new long[10];
    for (int i = 0; i < counters.length; i++) {
      counters[i] = 0x0102_0304_0506_0700L + i;
    }
    counters[2] = -1L; // CK_UNAVAILABLE_INFORMATION

    TokenInfoRecord record = new TokenInfoRecord()
        .text(TokenInfoRecord.LABEL, 32, label)
        .text(TokenInfoRecord.MANUFACTURER_ID, 32, maker)
        .text(TokenInfoRecord.MODEL, 16, model)
        .text(TokenInfoRecord.SERIAL_NUMBER, 16, serial)
        .number(0, flags)
        .versions(0xFF, 0x80, 2, 7)
        .text(TokenInfoRecord.UTC_TIME, 16, utcTime);
    for (int i = 0; i < counters.length; i++) {
      record.number(1 + i, counters[i]);
    }
    TokenDouble.setTokenInfo(record.array());

    Object result = card.getCardInfo();
    CardInfo info = assertInstanceOf(CardInfo.class, result);
    assertArrayEquals(widened(label), info.label);
    assertArrayEquals(widened(maker), info.manufacturerID);
    assertArrayEquals(widened(model), info.model);
    assertArrayEquals(widened(serial), info.serialNumber);
    assertEquals(flags, info.flags);
    assertArrayEquals(counters, Arrays.copyOfRange(CardInfos.numbers(info), 1, 11));
    assertVersion(-1, -128, info.hardwareVersion);
    assertVersion(2, 7, info.firmwareVersion);
    assertArrayEquals(widened(utcTime), info.utcTime);
  }

  @Test
  void decrypt() {
    // The double's decryption echoes the ciphertext: the bytes cross both ways unchanged.
    TokenDouble.addPrivateKey(ascii("alice"), modulus(256), new byte[0]);
    final byte[] data = {0x01, (byte) 0x80, (byte) 0xFF, 0x00};

    byte[] plain = card.decrypt("alice", data, TokenDouble.PIN, true);
    assertArrayEquals(data, plain);
    assertArrayEquals(new byte[0], card.decrypt("bob", data, TokenDouble.PIN, true));
  }

  @Test
  void encrypt() {
    // A 4096-bit key: one block of 512 bytes comes back whole.
    final byte[] signature = pattern(512);
    TokenDouble.addPrivateKey(ascii("alice"), modulus(512), signature);

    byte[] out = card.encrypt("alice", new byte[32], TokenDouble.PIN, true);
    assertArrayEquals(signature, out);
    assertArrayEquals(new byte[0], card.encrypt("alice", new byte[32], "4321", true));
  }

  @Test
  void cardKeysList() {
    // A label outside the BMP comes back from the card's UTF-8 whole; a flag the card answers
    // crosses as its bit, the others as unknown.
    final String label = "Zo\u00eb \uD83D\uDD11";
    long alice = TokenDouble.addPrivateKey(ascii("alice"), modulus(256), new byte[0]);
    TokenDouble.setAttribute(alice, CKA_SIGN, new byte[] {1});
    TokenDouble.addPrivateKey(label.getBytes(StandardCharsets.UTF_8), modulus(256), new byte[0]);

    CardKeys keys = CardKeys.list(TokenDouble.PIN.toCharArray());
    assertEquals(0L, keys.result());
    assertArrayEquals(new String[] {"alice", label}, keys.labels());
    final int unknown =
        CardKeys.SIGN_UNKNOWN | CardKeys.DECRYPT_UNKNOWN | CardKeys.ALWAYS_AUTHENTICATE_UNKNOWN;
    assertArrayEquals(new int[] {CardKeys.SIGN | (unknown & ~CardKeys.SIGN_UNKNOWN), unknown},
        keys.usages());
    CardKeys refused = CardKeys.list("0000".toCharArray());
    assertEquals(CKR_PIN_INCORRECT, refused.result());
    assertEquals(0, refused.labels().length);
  }

  @Test
  void cardKeysTransform() {
    // A key with a login of its own and a PIN of its own: the user PIN opens the session, the
    // key's PIN its own login; the outcome's two longs cross back with the block.
    long alice = TokenDouble.addPrivateKey(ascii("alice"), modulus(256), new byte[0]);
    TokenDouble.setAttribute(alice, CKA_ALWAYS_AUTHENTICATE, new byte[] {1});
    TokenDouble.setOwnPin(alice, ascii("8642"));
    final byte[] data = {0x01, (byte) 0x80, (byte) 0xFF, 0x00};
    final byte[] signature = TokenDouble.keyOutput("C_Sign", ascii("alice"), data);
    final char[] pin = TokenDouble.PIN.toCharArray();
    long[] outcome = {-1, -1};

    assertArrayEquals(signature,
        CardKeys.transform("alice", data, pin, "8642".toCharArray(), false, true, outcome));
    assertArrayEquals(new long[] {0, 0}, outcome);
    assertArrayEquals(data,
        CardKeys.transform("alice", data, pin, "8642".toCharArray(), true, true, outcome));
    assertArrayEquals(new long[] {0, 0}, outcome);
    assertArrayEquals(new byte[0],
        CardKeys.transform("alice", data, pin, "0000".toCharArray(), false, true, outcome));
    assertArrayEquals(new long[] {CKR_PIN_INCORRECT, CardKeys.KEY_LOGIN_REFUSED}, outcome);
    assertArrayEquals(new byte[0],
        CardKeys.transform("alice", data, "0000".toCharArray(), null, true, true, outcome));
    assertArrayEquals(new long[] {CKR_PIN_INCORRECT, CardKeys.USER_LOGIN_REFUSED}, outcome);
  }

  private static void assertVersion(int major, int minor, CK_VERSION version) {
    assertEquals((byte) major, version.major);
    assertEquals((byte) minor, version.minor);
  }

  // The text's Latin-1 bytes (one byte per char, 0x80 and up included), blank-filled.
  private static byte[] blankFilled(int width, String text) {
    byte[] field = new byte[width];
    Arrays.fill(field, (byte) ' ');
    byte[] head = text.getBytes(StandardCharsets.ISO_8859_1);
    System.arraycopy(head, 0, field, 0, head.length);
    return field;
  }
}
