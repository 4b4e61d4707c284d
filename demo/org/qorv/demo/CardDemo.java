package org.qorv.demo;

import java.io.BufferedReader;
import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.GeneralSecurityException;
import java.security.MessageDigest;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.crypto.Cipher;
import org.qorv.card.CK_VERSION;
import org.qorv.card.Card;
import org.qorv.card.pin.CardInfo;

/**
 * Shows what libqorv-jni's Card can do on a token, as a person wants to read it. The PIN comes
 * on standard input (first line) and is never printed. Options: --alias LABEL (the key for the
 * decrypt and sign round trips, and the only certificate shown), --verbose (the library's log
 * after each step), --tls-server-store P12 and --tls-server-password-file FILE (the loopback
 * TLS server's own key, for the TLS step). The library's log file is the one QORV_LOG_FILE names.
 */
public final class CardDemo {
  private static final long UNAVAILABLE = -1L;

  private final Card card;
  private final String pin;
  private final String alias;
  private final boolean verbose;
  private final Path logFile;
  private final boolean demoToken;
  private Path tlsServerStore;
  private Path tlsServerPasswordFile;
  private long logShown;

  private CardDemo(Card card, String pin, String alias, boolean verbose, Path logFile,
      boolean demoToken) {
    this.demoToken = demoToken;
    this.card = card;
    this.pin = pin;
    this.alias = alias;
    this.verbose = verbose;
    this.logFile = logFile;
    this.logShown = logFile != null ? logBytes().length : 0;
  }

  public static void main(String[] args) throws IOException {
    String alias = null;
    boolean verbose = false;
    Path tlsStore = null;
    Path tlsPasswordFile = null;
    for (int i = 0; i < args.length; i++) {
      switch (args[i]) {
        case "--alias" -> alias = args[++i];
        case "--verbose" -> verbose = true;
        case "--tls-server-store" -> tlsStore = Path.of(args[++i]);
        case "--tls-server-password-file" -> tlsPasswordFile = Path.of(args[++i]);
        default -> {
          System.err.println("CardDemo: unknown option " + args[i]);
          System.exit(2);
        }
      }
    }
    String pin = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8))
        .readLine();
    if (pin == null) {
      System.err.println("CardDemo: no PIN on standard input");
      System.exit(2);
    }
    String log = System.getenv("QORV_LOG_FILE");
    Path logFile = log == null || log.isEmpty() ? null : Path.of(log);
    String module = System.getenv("QORV_PKCS11_MODULE");

    System.out.println("libqorv-jni demo");
    System.out.println("  token module: "
        + (module == null || module.isEmpty() ? "SoftHSM2 (the demo token)" : module));
    System.out.println("  library log : " + (logFile == null ? "standard error" : logFile));
    Card card;
    try {
      card = new Card();
    } catch (UnsatisfiedLinkError e) {
      System.out.println("\nlibqorv-jni could not be loaded: " + e.getMessage());
      System.exit(1);
      return;
    }
    CardDemo demo = new CardDemo(card, pin, alias, verbose, logFile,
        module == null || module.isEmpty());
    demo.tlsServerStore = tlsStore;
    demo.tlsServerPasswordFile = tlsPasswordFile;
    demo.run();
  }

  private void run() {
    checkPin();
    List<String> aliases = section("Certificates", this::showCertificates);
    section("Card information", () -> {
      showCardInfo();
      return null;
    });
    String key = alias != null ? alias : aliases != null && !aliases.isEmpty() ? aliases.get(0)
        : null;
    section("Decryption and signing" + (key != null ? " with \"" + key + "\"" : ""), () -> {
      if (key != null) {
        roundTrips(key);
      } else {
        System.out.println(aliases == null ? "  skipped: no alias known (give --alias)"
            : "  skipped: the token holds no certificate");
      }
      return null;
    });
    System.out.println("\n" + TlsClientAuthStep.TITLE + (key != null ? " (\"" + key + "\")" : ""));
    if (key == null) {
      System.out.println("  skipped: no key to sign in with");
    } else if (tlsServerStore == null || tlsServerPasswordFile == null) {
      System.out.println("  skipped: no key for the loopback server (scripts/demo.sh makes one)");
    } else {
      char[] pinChars = pin.toCharArray();
      TlsClientAuthStep.run(pinChars, key, tlsServerStore, tlsServerPasswordFile);
      Arrays.fill(pinChars, '\0');
    }
    showLog();
  }

  private interface Step<T> {
    T run() throws GeneralSecurityException;
  }

  // Runs one part of the demo under its title; a failure of the part is shown, not thrown.
  private <T> T section(String title, Step<T> step) {
    System.out.println("\n" + title);
    try {
      return step.run();
    } catch (GeneralSecurityException e) {
      System.out.println("  failed: " + e.getMessage());
    } finally {
      showLog();
    }
    return null;
  }

  // ---- PIN check

  private void checkPin() {
    System.out.println("\nPIN check");
    long result = card.verifyPIN(pin);
    List<String> log = newLogLines();
    if (result == 0) {
      System.out.println("  the token accepted the PIN");
    } else if (result == 1) {
      System.out.println("  refused by the library before the token was asked (empty PIN?)");
    } else {
      System.out.println("  the token refused the PIN: " + resultName(result));
      String tries = triesLeft(log);
      System.out.println("  tries left: " + (tries == null ? "not reported"
          : demoToken ? tries + " reported; SoftHSM2 keeps no count of tries" : tries));
    }
    show(log);
  }

  private static String triesLeft(List<String> log) {
    Pattern attempts = Pattern.compile("You have (\\d+) more card PIN attempts");
    for (String line : log) {
      Matcher m = attempts.matcher(line);
      if (m.find()) {
        return m.group(1);
      }
    }
    return null;
  }

  private static final Map<Long, String> RESULT_NAMES = Map.ofEntries(
      Map.entry(0x5L, "CKR_GENERAL_ERROR"), Map.entry(0x6L, "CKR_FUNCTION_FAILED"),
      Map.entry(0x7L, "CKR_ARGUMENTS_BAD"), Map.entry(0x30L, "CKR_DEVICE_ERROR"),
      Map.entry(0x31L, "CKR_DEVICE_MEMORY"), Map.entry(0x32L, "CKR_DEVICE_REMOVED"),
      Map.entry(0xA0L, "CKR_PIN_INCORRECT"), Map.entry(0xA1L, "CKR_PIN_INVALID"),
      Map.entry(0xA2L, "CKR_PIN_LEN_RANGE"), Map.entry(0xA3L, "CKR_PIN_EXPIRED"),
      Map.entry(0xA4L, "CKR_PIN_LOCKED"), Map.entry(0xB3L, "CKR_SESSION_HANDLE_INVALID"),
      Map.entry(0xE0L, "CKR_TOKEN_NOT_PRESENT"), Map.entry(0xE1L, "CKR_TOKEN_NOT_RECOGNIZED"),
      Map.entry(0x100L, "CKR_USER_ALREADY_LOGGED_IN"),
      Map.entry(0x190L, "CKR_CRYPTOKI_NOT_INITIALIZED"));

  private static String resultName(long result) {
    long code = result & 0xFFFFFFFFL;
    String name = code >= 0x80000000L ? "vendor-defined" : RESULT_NAMES.get(code);
    return String.format("0x%08x", code) + (name != null ? " " + name : "");
  }

  // ---- certificates

  private List<String> showCertificates() throws GeneralSecurityException {
    List<String> aliases;
    if (alias != null) {
      aliases = List.of(alias);
    } else {
      aliases = new ArrayList<>(Arrays.asList(card.getAliases()));
      aliases.sort(null);
      System.out.println("  aliases: " + (aliases.isEmpty() ? "none" : String.join(", ", aliases)));
    }
    for (String label : aliases) {
      System.out.println("  " + label);
      byte[] der = card.getCertChain(label);
      if (der.length == 0) {
        System.out.println("    no certificate with this label");
        continue;
      }
      X509Certificate cert = certificate(der);
      System.out.println("    subject : " + cert.getSubjectX500Principal());
      System.out.println("    issuer  : " + cert.getIssuerX500Principal());
      System.out.println("    valid   : " + cert.getNotBefore().toInstant() + " to "
          + cert.getNotAfter().toInstant());
      System.out.println("    SHA-256 : " + HexFormat.ofDelimiter(":").withUpperCase()
          .formatHex(MessageDigest.getInstance("SHA-256").digest(der)));
    }
    return aliases;
  }

  private static X509Certificate certificate(byte[] der) throws GeneralSecurityException {
    return (X509Certificate) CertificateFactory.getInstance("X.509")
        .generateCertificate(new ByteArrayInputStream(der));
  }

  // ---- card information

  private static final String[] FLAG_NAMES = new String[25];

  static {
    String[][] flags = {{"0", "CKF_RNG"}, {"1", "CKF_WRITE_PROTECTED"},
        {"2", "CKF_LOGIN_REQUIRED"}, {"3", "CKF_USER_PIN_INITIALIZED"},
        {"5", "CKF_RESTORE_KEY_NOT_NEEDED"}, {"6", "CKF_CLOCK_ON_TOKEN"},
        {"8", "CKF_PROTECTED_AUTHENTICATION_PATH"}, {"9", "CKF_DUAL_CRYPTO_OPERATIONS"},
        {"10", "CKF_TOKEN_INITIALIZED"}, {"11", "CKF_SECONDARY_AUTHENTICATION"},
        {"16", "CKF_USER_PIN_COUNT_LOW"}, {"17", "CKF_USER_PIN_FINAL_TRY"},
        {"18", "CKF_USER_PIN_LOCKED"}, {"19", "CKF_USER_PIN_TO_BE_CHANGED"},
        {"20", "CKF_SO_PIN_COUNT_LOW"}, {"21", "CKF_SO_PIN_FINAL_TRY"},
        {"22", "CKF_SO_PIN_LOCKED"}, {"23", "CKF_SO_PIN_TO_BE_CHANGED"},
        {"24", "CKF_ERROR_STATE"}};
    for (String[] flag : flags) {
      FLAG_NAMES[Integer.parseInt(flag[0])] = flag[1];
    }
  }

  private void showCardInfo() {
    CardInfo info = (CardInfo) card.getCardInfo();
    row("label", text(info.label));
    row("manufacturer", text(info.manufacturerID));
    row("model", text(info.model));
    row("serial number", text(info.serialNumber));
    List<String> flags = flags(info.flags);
    row("flags", flags.get(0));
    for (String name : flags.subList(1, flags.size())) {
      row("", name);
    }
    row("sessions", sessions(info.ulSessionCount, info.ulMaxSessionCount));
    row("r/w sessions", sessions(info.ulRwSessionCount, info.ulMaxRwSessionCount));
    row("PIN length", count(info.ulMinPinLen) + " to " + count(info.ulMaxPinLen));
    row("public memory", memory(info.ulFreePublicMemory, info.ulTotalPublicMemory));
    row("private memory", memory(info.ulFreePrivateMemory, info.ulTotalPrivateMemory));
    row("hardware", version(info.hardwareVersion));
    row("firmware", version(info.firmwareVersion));
    row("clock", clock(text(info.utcTime)));
  }

  private static void row(String name, String value) {
    System.out.printf(name.isEmpty() ? "  %-15s  %s%n" : "  %-15s: %s%n", name, value);
  }

  // A text field of the card: one char per byte, blank-filled; the bytes are UTF-8.
  private static String text(char[] field) {
    if (field == null) {
      return "";
    }
    byte[] bytes = new byte[field.length];
    for (int i = 0; i < field.length; i++) {
      bytes[i] = (byte) field[i];
    }
    return new String(bytes, StandardCharsets.UTF_8).trim();
  }

  // The flags in hex, then the name of each flag that is set, then any bits without a name.
  private static List<String> flags(long flags) {
    List<String> lines = new ArrayList<>(List.of(String.format("0x%08x", flags)));
    long unknown = 0;
    for (int bit = 0; bit < 64; bit++) {
      if ((flags & (1L << bit)) == 0) {
        continue;
      }
      if (bit < FLAG_NAMES.length && FLAG_NAMES[bit] != null) {
        lines.add(FLAG_NAMES[bit]);
      } else {
        unknown |= 1L << bit;
      }
    }
    if (unknown != 0) {
      lines.add(String.format("unnamed bits 0x%x", unknown));
    }
    return lines;
  }

  private static String count(long value) {
    return value == UNAVAILABLE ? "unavailable" : Long.toUnsignedString(value);
  }

  // A maximum of 0 means the token sets no limit.
  private static String sessions(long open, long max) {
    return count(open) + " open, " + (max == 0 ? "no limit" : "at most " + count(max));
  }

  private static String memory(long free, long total) {
    if (free == UNAVAILABLE && total == UNAVAILABLE) {
      return "unavailable";
    }
    return count(free) + " of " + count(total) + " bytes free";
  }

  private static String version(CK_VERSION version) {
    return version == null ? "" : (version.major & 0xFF) + "." + (version.minor & 0xFF);
  }

  private static String clock(String utc) {
    if (utc.matches("\\d{14}.*")) {
      return utc.substring(0, 4) + "-" + utc.substring(4, 6) + "-" + utc.substring(6, 8) + " "
          + utc.substring(8, 10) + ":" + utc.substring(10, 12) + ":" + utc.substring(12, 14)
          + " UTC";
    }
    return utc.isEmpty() ? "none" : utc;
  }

  // ---- decrypt and sign round trips

  private void roundTrips(String key) throws GeneralSecurityException {
    byte[] der = card.getCertChain(key);
    if (der.length == 0) {
      System.out.println("  skipped: no certificate labelled \"" + key + "\"");
      return;
    }
    PublicKey publicKey = certificate(der).getPublicKey();
    if (!(publicKey instanceof RSAPublicKey rsa)) {
      System.out.println("  skipped: the certificate's key is not RSA");
      return;
    }
    int size = (rsa.getModulus().bitLength() + 7) / 8;
    byte[] message = "Hello from the libqorv-jni demo".getBytes(StandardCharsets.UTF_8);

    Cipher padded = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    padded.init(Cipher.ENCRYPT_MODE, rsa);
    byte[] back = card.decrypt(key, padded.doFinal(message), pin, true);
    outcome("decrypt, PKCS #1 v1.5", Arrays.equals(back, message), DECRYPTED);

    byte[] block = new byte[size];
    new SecureRandom().nextBytes(block);
    block[0] = 0;  // keeps the block below the modulus
    Cipher raw = Cipher.getInstance("RSA/ECB/NoPadding");
    raw.init(Cipher.ENCRYPT_MODE, rsa);
    back = card.decrypt(key, raw.doFinal(block), pin, false);
    outcome("decrypt, raw",
        back.length > 0 && new BigInteger(1, back).equals(new BigInteger(1, block)), DECRYPTED);

    byte[] digestInfo = sha256DigestInfo(MessageDigest.getInstance("SHA-256").digest(message));
    outcome("sign SHA-256, PKCS #1 v1.5",
        verifies(rsa, message, card.encrypt(key, digestInfo, pin, true)), VERIFIED);
    outcome("sign SHA-256, raw block",
        verifies(rsa, message, card.encrypt(key, pkcs1Type1(digestInfo, size), pin, false)),
        VERIFIED);
  }

  private static final String DECRYPTED = "ok, the card gave back what Java encrypted";
  private static final String VERIFIED = "ok, the certificate's public key verifies it";

  private void outcome(String what, boolean ok, String success) {
    List<String> log = newLogLines();
    System.out.printf("  %-27s: %s%n", what, ok ? success : "FAILED");
    if (!ok && !verbose) {
      log.stream().filter(l -> l.startsWith("E/") || l.startsWith("W/"))
          .forEach(l -> System.out.println("      " + l));
    }
    show(log);
  }

  private static boolean verifies(PublicKey key, byte[] message, byte[] signature)
      throws GeneralSecurityException {
    if (signature.length == 0) {
      return false;
    }
    Signature verifier = Signature.getInstance("SHA256withRSA");
    verifier.initVerify(key);
    verifier.update(message);
    return verifier.verify(signature);
  }

  // EMSA-PKCS1-v1_5: 00 01 FF..FF 00 DigestInfo, as long as the modulus.
  private static byte[] pkcs1Type1(byte[] digestInfo, int size) {
    byte[] block = new byte[size];
    Arrays.fill(block, (byte) 0xFF);
    block[0] = 0;
    block[1] = 1;
    block[size - digestInfo.length - 1] = 0;
    System.arraycopy(digestInfo, 0, block, size - digestInfo.length, digestInfo.length);
    return block;
  }

  /**
   * The DER DigestInfo around a SHA-256 digest, as a PKCS #1 v1.5 signature holds it (the
   * benchmarks take it from here).
   */
  public static byte[] sha256DigestInfo(byte[] digest) {
    return concat(HexFormat.of().parseHex("3031300d060960864801650304020105000420"), digest);
  }

  private static byte[] concat(byte[] a, byte[] b) {
    byte[] both = Arrays.copyOf(a, a.length + b.length);
    System.arraycopy(b, 0, both, a.length, b.length);
    return both;
  }

  // ---- the library's log

  private byte[] logBytes() {
    try {
      return Files.readAllBytes(logFile);
    } catch (IOException e) {
      return new byte[0];  // not written yet
    }
  }

  // The log lines written since the last call.
  private List<String> newLogLines() {
    if (logFile == null) {
      return List.of();
    }
    byte[] all = logBytes();
    int from = (int) Math.min(logShown, all.length);
    logShown = all.length;
    String text = new String(all, from, all.length - from, StandardCharsets.UTF_8);
    return text.isEmpty() ? List.of() : List.of(text.split("\n"));
  }

  private void showLog() {
    show(newLogLines());
  }

  private void show(List<String> log) {
    if (!verbose) {
      return;
    }
    for (String line : log) {
      // The library never logs the PIN; this guard keeps the demo from showing it even so.
      System.out.println("    | " + (pin.isEmpty() ? line : line.replace(pin, "****")));
    }
  }
}
