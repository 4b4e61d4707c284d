package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.function.BiFunction;
import org.junit.jupiter.api.Test;
import org.qorv.card.Card;
import org.qorv.card.CardKeys;
import org.qorv.card.pin.CardInfo;

/**
 * The shipped library, through the forwarding stand-in, against the hostile module of
 * tests/hostile, playing the row that QORV_HOSTILE names (one JVM per row). For every case of
 * the row every native runs once (Card's six, CardKeys.list, and CardKeys.transform decrypting
 * and signing), and each call must give the row's result or refusal, leave the module with no
 * session or login of its own (another user's as it was), and keep the PIN out of the log. A
 * crash ends the JVM, and so the run.
 */
class HostileModuleTest {
  // The module's token, as the token double inside it holds it (tests/hostile/hostile_rows.cpp).
  static final String PIN = HostileModule.pin();
  static final byte[] ALICE = Bytes.ascii("alice");
  static final int RECORD_BYTES = 204;

  static final byte[] DATA = {0x2A};
  // The private keys of the module's token, each without the flags the listing reads.
  static final List<String> KEY_LABELS = List.of("alice", "bob");
  static final int FLAGS_UNKNOWN = CardKeys.SIGN_UNKNOWN | CardKeys.DECRYPT_UNKNOWN
      | CardKeys.ALWAYS_AUTHENTICATE_UNKNOWN;
  static final long CKR_FUNCTION_FAILED = 0x06;
  static final long CKR_DATA_LEN_RANGE = 0x21;
  static final long CKR_KEY_SIZE_RANGE = 0x62;
  static final long CKR_SESSION_HANDLE_INVALID = 0xB3;

  private final Card card = new Card();

  /** The calls every case makes, in this order. */
  enum Step {
    VERIFY_PIN,
    DECRYPT_RAW,
    DECRYPT_PADDED,
    ENCRYPT_RAW,
    ENCRYPT_PADDED,
    ALIASES,
    CERT,
    CARD_INFO,
    KEY_LIST,
    // CardKeys.transform, padded, with the user PIN alone (the token's keys need no login of
    // their own): the ciphers of Card on the char[] PIN's path, their code in its outcome.
    TRANSFORM_DECRYPT,
    TRANSFORM_ENCRYPT;

    boolean cipher() {
      return encrypts() || decrypts();
    }

    boolean encrypts() {
      return this == ENCRYPT_RAW || this == ENCRYPT_PADDED || this == TRANSFORM_ENCRYPT;
    }

    boolean decrypts() {
      return this == DECRYPT_RAW || this == DECRYPT_PADDED || this == TRANSFORM_DECRYPT;
    }

    boolean padded() {
      return this == DECRYPT_PADDED || this == ENCRYPT_PADDED || transforms();
    }

    boolean transforms() {
      return this == TRANSFORM_DECRYPT || this == TRANSFORM_ENCRYPT;
    }

    /** The steps that log in with the PIN, and so give the login's code when it is refused. */
    boolean logsIn() {
      return this == VERIFY_PIN || cipher() || this == KEY_LIST;
    }
  }

  /** What CardKeys.list gave: its result code, and the labels and usage bits of the keys. */
  record Keys(long result, List<String> labels, List<Integer> usages) {
    static Keys of(CardKeys keys) {
      List<Integer> usages = new ArrayList<>();
      for (int usage : keys.usages()) {
        usages.add(usage);
      }
      return new Keys(keys.result(), List.of(keys.labels()), usages);
    }

    /** The keys listed with their labels, none of whose flags the module answers. */
    static Keys listed(List<String> labels) {
      return new Keys(0, labels, labels.stream().map(label -> FLAGS_UNKNOWN).toList());
    }
  }

  /**
   * What one step must give: the honest module's result, a refusal (with its code for the PIN
   * check and the ciphers; NO_CODE for any), a given value, or either of the first two.
   */
  record Outcome(Kind kind, long code, Object value) {
    enum Kind {
      RIGHT,
      REFUSED,
      VALUE,
      RIGHT_OR_REFUSED
    }
  }

  static final long NO_CODE = Long.MIN_VALUE;
  static final Outcome RIGHT = new Outcome(Outcome.Kind.RIGHT, 0, null);
  static final Outcome REFUSED = refused(NO_CODE);
  static final Outcome RIGHT_OR_REFUSED = new Outcome(Outcome.Kind.RIGHT_OR_REFUSED, 0, null);

  static Outcome refused(long code) {
    return new Outcome(Outcome.Kind.REFUSED, code, null);
  }

  static Outcome value(Object value) {
    return new Outcome(Outcome.Kind.VALUE, 0, value);
  }

  /** How the module stands between calls: as the row started it, which each call must keep. */
  record Rest(boolean initialized, long sessions, boolean loggedIn) {}

  static final Rest FINALISED = new Rest(false, 0, false);
  static final Rest FOUND_INITIALISED = new Rest(true, 0, false);
  static final Rest ANOTHER_USER = new Rest(true, 1, true);

  /**
   * A row: its cases, the alias asked for, the module's rest, each step's outcome and the
   * ciphers' input by case.
   */
  record Row(int cases, String alias, Rest rest, BiFunction<Integer, Step, Outcome> expect,
      BiFunction<Integer, Step, byte[]> data) {}

  // --- What the rows must give: the words of the module's clauses ---

  /**
   * No slot with a token: the PIN check, the ciphers and the key listing log in on no
   * session.
   */
  static Outcome noToken(Step step, long code) {
    return step.logsIn() ? refused(code) : REFUSED;
  }

  /**
   * A token but no session: only the card information, which needs none, is read. The key
   * listing gives the module's refusal of the session, `openCode`; the PIN check and the
   * ciphers the refusal of their login on no session.
   */
  static Outcome noSession(Step step, long openCode) {
    if (step == Step.KEY_LIST) {
      return refused(openCode);
    }
    return step == Step.CARD_INFO ? RIGHT : noToken(step, CKR_SESSION_HANDLE_INVALID);
  }

  static Outcome loginRefused(Step step, long code) {
    return step.logsIn() ? refused(code) : RIGHT;
  }

  /**
   * Attributes that cannot be read: the modulus (with `code`), the key labels (with `code`),
   * the certificate labels and the value.
   */
  static Outcome attributesRefused(Step step, long code) {
    if (step.encrypts() || step == Step.KEY_LIST) {
      return refused(code);
    }
    return step == Step.ALIASES || step == Step.CERT ? REFUSED : RIGHT;
  }

  /** Encryption with the modulus that alice's key has in the case. */
  static Outcome withModulus(Step step) {
    if (!step.encrypts()) {
      return RIGHT;
    }
    int significant = significantBytes(TokenDouble.keyModulus(ALICE));
    if (significant == 0) {
      return refused(CKR_FUNCTION_FAILED);
    }
    if (significant > 512) {
      return refused(CKR_KEY_SIZE_RANGE);
    }
    if (step.encrypts() && step.padded() && significant < DATA.length + 11) {
      return refused(CKR_DATA_LEN_RANGE);
    }
    return value(hex(aliceOutput("C_Sign")));
  }

  static final Map<String, Row> ROWS = rows();

  /**
   * The module's rows, as it describes them (token_double/lie_rows.h): each row's cases, the
   * module's rest, the alias, and clauses of what its steps must give and of the ciphers'
   * input, the first clause that applies to a case and step deciding.
   */
  static Map<String, Row> rows() {
    Map<String, Row> rows = new LinkedHashMap<>();
    for (String line : HostileModule.rowsDescribed()) {
      String[] fields = line.split("\t", -1);
      assertEquals(6, fields.length, "a row's fields: " + line);
      List<Clause> expect = clauses(fields[4]);
      List<Clause> inputs = clauses(fields[5]);
      for (Clause clause : expect) {
        outcome(clause, Step.VERIFY_PIN);  // a word this test does not know fails every row
      }
      Row row = new Row(Integer.parseInt(fields[1]), fields[3], rest(fields[2]),
          (c, step) -> first(expect, c, step).map(clause -> outcome(clause, step)).orElse(RIGHT),
          (c, step) -> first(inputs, c, step).map(HostileModuleTest::input).orElse(DATA));
      assertNull(rows.put(fields[0], row), "one row named " + fields[0]);
    }
    return rows;
  }

  /** A clause: the case it is for (or every case), the steps it names, its outcome, a code. */
  record Clause(int only, String steps, List<String> outcome, long code) {
    boolean appliesTo(int c, Step step) {
      return (only < 0 || only == c) && (steps.equals("*")
          || Arrays.stream(steps.split(" ")).anyMatch(name -> names(name, step)));
    }

    static boolean names(String name, Step step) {
      return switch (name) {
        case "cipher" -> step.cipher();
        case "encrypts" -> step.encrypts();
        case "decrypts" -> step.decrypts();
        default -> Step.valueOf(name) == step;
      };
    }
  }

  static List<Clause> clauses(String text) {
    List<Clause> clauses = new ArrayList<>();
    for (String clause : text.isEmpty() ? new String[0] : text.split(";")) {
      String[] parts = clause.split("\\|", -1);
      assertEquals(4, parts.length, "a clause's parts: " + clause);
      clauses.add(new Clause(parts[0].equals("*") ? -1 : Integer.parseInt(parts[0]), parts[1],
          List.of(parts[2].split(" ")),
          parts[3].equals("-") ? NO_CODE : Long.parseUnsignedLong(parts[3], 16)));
    }
    return clauses;
  }

  static Optional<Clause> first(List<Clause> clauses, int c, Step step) {
    return clauses.stream().filter(clause -> clause.appliesTo(c, step)).findFirst();
  }

  static Rest rest(String name) {
    return switch (name) {
      case "finalised" -> FINALISED;
      case "found-initialised" -> FOUND_INITIALISED;
      case "another-user" -> ANOTHER_USER;
      default -> throw new IllegalArgumentException("no rest named " + name);
    };
  }

  static byte[] input(Clause clause) {
    List<String> words = clause.outcome();
    if (!words.get(0).equals("pattern")) {
      throw new IllegalArgumentException("no input named " + words);
    }
    return Bytes.pattern(Integer.parseInt(words.get(1)));
  }

  /** What a clause's outcome, a word and its arguments, asks of the step. */
  static Outcome outcome(Clause clause, Step step) {
    List<String> words = clause.outcome();
    List<String> args = words.subList(1, words.size());
    long code = clause.code();
    return switch (words.get(0)) {
      case "right" -> RIGHT;
      case "refused" -> refused(code);
      case "right-or-refused" -> RIGHT_OR_REFUSED;
      case "no-token" -> noToken(step, code);
      case "no-session" -> noSession(step, code);
      case "login-refused" -> loginRefused(step, code);
      case "attributes-refused" -> attributesRefused(step, code);
      case "with-modulus" -> withModulus(step);
      case "labels" -> value(List.copyOf(args));
      case "keys" -> value(Keys.listed(List.copyOf(args)));
      case "labels-to-ceiling" -> value(labelsUpToTheCeiling());
      case "labels-halved" -> value(halves(certificateLabels()));
      case "keys-halved" -> value(Keys.listed(halves(KEY_LABELS)));
      case "keys-unreadable" -> value(new Keys(0, KEY_LABELS.stream().map(label -> "").toList(),
          KEY_LABELS.stream().map(label -> FLAGS_UNKNOWN | CardKeys.LABEL_UNREADABLE).toList()));
      case "certificate-grown" -> value(hex(Arrays.copyOf(aliceCertificate(),
          aliceCertificate().length + Integer.parseInt(args.get(0)))));
      case "certificate-halved" -> value(hex(Arrays.copyOf(aliceCertificate(),
          aliceCertificate().length / 2)));
      default -> throw new IllegalArgumentException("no outcome named " + words);
    };
  }

  static List<String> halves(List<String> labels) {
    return labels.stream().map(label -> label.substring(0, label.length() / 2)).toList();
  }

  // --- The honest module's results, as the token double inside it gives them ---

  static byte[] aliceCertificate() {
    return TokenDouble.certificateValue(ALICE);
  }

  /** What alice's key writes for DATA: function is "C_Decrypt" or "C_Sign". */
  static byte[] aliceOutput(String function) {
    return TokenDouble.keyOutput(function, ALICE, DATA);
  }

  /** The labels of the token's certificates that have one. */
  static List<String> certificateLabels() {
    List<String> labels = new ArrayList<>();
    for (byte[] label : TokenDouble.certificateLabels()) {
      if (label.length > 0) {
        labels.add(new String(label, StandardCharsets.UTF_8));
      }
    }
    return labels;
  }

  /** The labels of an enumeration that ends at its ceiling of 65,536 certificates. */
  static List<String> labelsUpToTheCeiling() {
    List<String> labels = certificateLabels();
    for (int i = labels.size(); i < 65536; i++) {
      labels.add(TokenDouble.madeUpLabel(i));
    }
    return labels;
  }

  static int significantBytes(byte[] modulus) {
    int zeros = 0;
    while (zeros < modulus.length && modulus[zeros] == 0) {
      zeros++;
    }
    return modulus.length - zeros;
  }

  static String hex(byte[] bytes) {
    return HexFormat.of().formatHex(bytes);
  }

  /** The right result of a step, in the form that run() gives. */
  static Object right(Step step) {
    return switch (step) {
      case VERIFY_PIN -> 0L;
      case DECRYPT_RAW, DECRYPT_PADDED, TRANSFORM_DECRYPT -> hex(aliceOutput("C_Decrypt"));
      case ENCRYPT_RAW, ENCRYPT_PADDED, TRANSFORM_ENCRYPT -> hex(aliceOutput("C_Sign"));
      case ALIASES -> certificateLabels();
      case CERT -> hex(aliceCertificate());
      case CARD_INFO -> hex(TokenDouble.tokenInfo());
      case KEY_LIST -> Keys.listed(KEY_LABELS);
    };
  }

  /** What a refused step gives (the PIN check and the key listing: any non-zero code). */
  static Object refusal(Step step) {
    return switch (step) {
      case VERIFY_PIN, KEY_LIST -> null;
      case ALIASES -> List.of();
      case CARD_INFO -> hex(new byte[RECORD_BYTES]);
      default -> "";
    };
  }

  // --- Running and checking ---

  /** The packed record the library filled the CardInfo from, byte for byte. */
  static byte[] packed(CardInfo info) {
    ByteBuffer record = ByteBuffer.allocate(RECORD_BYTES).order(ByteOrder.nativeOrder());
    putChars(record, 0, info.label);
    putChars(record, 32, info.manufacturerID);
    putChars(record, 64, info.model);
    putChars(record, 80, info.serialNumber);
    long[] numbers = {
      info.flags, info.ulMaxSessionCount, info.ulSessionCount, info.ulMaxRwSessionCount,
      info.ulRwSessionCount, info.ulMaxPinLen, info.ulMinPinLen, info.ulTotalPublicMemory,
      info.ulFreePublicMemory, info.ulTotalPrivateMemory, info.ulFreePrivateMemory,
    };
    for (int i = 0; i < numbers.length; i++) {
      record.putLong(96 + 8 * i, numbers[i]);
    }
    record.put(184, info.hardwareVersion.major).put(185, info.hardwareVersion.minor);
    record.put(186, info.firmwareVersion.major).put(187, info.firmwareVersion.minor);
    putChars(record, 188, info.utcTime);
    return record.array();
  }

  static void putChars(ByteBuffer record, int offset, char[] chars) {
    for (int i = 0; i < chars.length; i++) {
      assertTrue(chars[i] <= 0xFF, "a record text holds one byte per char");
      record.put(offset + i, (byte) chars[i]);
    }
  }

  Object run(Step step, String alias, byte[] data) {
    return switch (step) {
      case VERIFY_PIN -> card.verifyPIN(PIN);
      case DECRYPT_RAW -> hex(card.decrypt(alias, data, PIN, false));
      case DECRYPT_PADDED -> hex(card.decrypt(alias, data, PIN, true));
      case ENCRYPT_RAW -> hex(card.encrypt(alias, data, PIN, false));
      case ENCRYPT_PADDED -> hex(card.encrypt(alias, data, PIN, true));
      case ALIASES -> List.of(card.getAliases());
      case CERT -> hex(card.getCertChain(alias));
      case CARD_INFO -> hex(packed((CardInfo) card.getCardInfo()));
      case KEY_LIST -> Keys.of(CardKeys.list(PIN.toCharArray()));
      case TRANSFORM_DECRYPT, TRANSFORM_ENCRYPT -> hex(CardKeys.transform(alias, data,
          PIN.toCharArray(), null, step.decrypts(), true, TRANSFORMED));
    };
  }

  /** The outcome CardKeys.transform gave last: its result code and the login refused. */
  static final long[] TRANSFORMED = new long[2];

  static boolean isRefusal(Step step, Object result) {
    return switch (step) {
      case VERIFY_PIN -> (Long) result != 0;
      case KEY_LIST -> ((Keys) result).result() != 0 && ((Keys) result).labels().isEmpty()
          && ((Keys) result).usages().isEmpty();
      default -> refusal(step).equals(result);
    };
  }

  /** The code a refused cipher's native logged, or NO_CODE. */
  static long loggedCode(Step step) {
    String word = step.encrypts() ? "Encrypt" : "Decrypt";
    String prefix = "E Error: " + word + " failed: returned 0x";
    for (String line : Log.lines("qorv-jni:")) {
      if (line.startsWith(prefix)) {
        return Long.parseLong(line.substring(prefix.length()), 16);
      }
    }
    return NO_CODE;
  }

  static void checkRefusal(Step step, long code, Object result, String where) {
    assertTrue(isRefusal(step, result), where + ": refused, but gave " + result);
    if (code == NO_CODE) {
      return;
    }
    if (step == Step.VERIFY_PIN) {
      assertEquals((long) (int) code, result, where + ": the refusal's code");
    } else if (step == Step.KEY_LIST) {
      assertEquals((long) (int) code, ((Keys) result).result(), where + ": the refusal's code");
    } else if (step.transforms()) {
      assertEquals((long) (int) code, TRANSFORMED[0],
          where + ": the refusal's code in the outcome");
      assertEquals(code, loggedCode(step), where + ": the refusal's code in the log");
    } else {
      assertEquals(code, loggedCode(step), where + ": the refusal's code in the log");
    }
  }

  static void check(Outcome outcome, Step step, Object result, String where) {
    if (step.transforms() && !isRefusal(step, result)) {
      assertArrayEquals(new long[] {0, 0}, TRANSFORMED, where + ": the outcome of a result");
    }
    switch (outcome.kind()) {
      case RIGHT -> assertEquals(right(step), result, where);
      case VALUE -> assertEquals(outcome.value(), result, where);
      case REFUSED -> checkRefusal(step, outcome.code(), result, where);
      case RIGHT_OR_REFUSED -> {
        if (step == Step.ALIASES) {
          List<?> all = (List<?>) right(step);
          List<?> labels = (List<?>) result;
          assertTrue(labels.size() <= all.size(), where + ": more labels than the card has");
          assertEquals(all.subList(0, labels.size()), labels, where + ": the first labels");
        } else if (!isRefusal(step, result)) {
          assertEquals(right(step), result, where + ": the right result or a refusal");
        }
      }
    }
  }

  static void checkRest(Rest rest, HostileModule.Status status, String where) {
    assertEquals(rest, new Rest(status.initialized(), status.sessions(), status.loggedIn()),
        where + ": the module as the row started it (initialised, sessions, logged in)");
    assertEquals(0, status.leaks(), where + ": sessions or logins left to C_Finalize");
  }

  static void checkNoPinInLog(String where) {
    for (String line : Log.lines()) {
      assertFalse(line.contains(PIN), where + ": the PIN in the log: " + line);
    }
  }

  @Test
  void everyNativeGivesTheRowsAnswerAndLeavesTheModuleAsItWas() {
    String name = System.getenv("QORV_HOSTILE");
    Row row = ROWS.get(name);
    assertNotNull(row, "no row named " + name);
    HostileModule.Status start = HostileModule.status();
    assertEquals(row.cases(), start.cases(), name + ": the module's cases of the row");
    checkRest(row.rest(), start, name + " before any call");
    for (int c = 0; c < row.cases(); c++) {
      for (Step step : Step.values()) {
        String where = name + " case " + c + " " + step;
        HostileModule.select(c);
        long calls = HostileModule.status().calls();
        Log.mark();
        Object result = run(step, row.alias(), row.data().apply(c, step));
        check(row.expect().apply(c, step), step, result, where);
        HostileModule.Status after = HostileModule.status();
        assertTrue(after.calls() > calls, where + ": the call reached the hostile module");
        checkRest(row.rest(), after, where);
        checkNoPinInLog(where);
      }
    }
  }

  @Test
  void theModuleThisTestAndTheBuildHaveTheSameRows() {
    List<String> module = HostileModule.rowNames();
    assertEquals(module, List.copyOf(ROWS.keySet()), "the rows this test knows");
    String built = System.getenv("QORV_HOSTILE_ROWS");
    if (built == null) {
      fail("QORV_HOSTILE_ROWS is not set: run this test through CTest");
    }
    assertArrayEquals(module.toArray(), built.split(","), "the rows the build runs");
  }
}
