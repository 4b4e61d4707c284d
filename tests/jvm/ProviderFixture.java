package org.qorv.test;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyFactory;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Security;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.PKCS8EncodedKeySpec;
import java.util.ArrayList;
import java.util.Base64;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;
import java.util.stream.Stream;
import org.junit.jupiter.api.Named;
import org.qorv.card.Card;
import org.qorv.provider.CardPrivateKey;
import org.qorv.provider.QorvProvider;

/**
 * What the provider's tests share: the provider installed first of all (so that delayed
 * provider selection is what gives other keys to the platform), the card KeyStore on the
 * provisioned token, and the same key pairs in software from the files OpenSSL made.
 */
final class ProviderFixture {
  static final Provider PROVIDER = installFirst();
  /**
   * The messages of the provider's own log (java.util.logging), kept here rather than written
   * to standard error, where the runner takes a line that begins with "WARNING" for the JVM's.
   */
  static final List<String> PROVIDER_LOG = Collections.synchronizedList(new ArrayList<>());
  private static final Logger PROVIDER_LOGGER = captureProviderLog();

  private ProviderFixture() {}

  private static Logger captureProviderLog() {
    Logger logger = Logger.getLogger("org.qorv.provider");
    logger.setUseParentHandlers(false);
    logger.addHandler(new Handler() {
      @Override
      public void publish(LogRecord record) {
        PROVIDER_LOG.add(record.getLevel() + " " + record.getMessage());
      }

      @Override
      public void flush() {}

      @Override
      public void close() {}
    });
    return logger;
  }

  private static Provider installFirst() {
    Provider provider = new QorvProvider();
    Security.insertProviderAt(provider, 1);
    return provider;
  }

  /**
   * Forgets every PIN the provider kept as refused in this process: each test's token is a new
   * card, which the double gives the same serial number and label.
   */
  static void forgetRefusedPins() throws Exception {
    java.lang.reflect.Method forget = Class.forName("org.qorv.provider.RefusedPins")
        .getDeclaredMethod("forgetAll");
    forget.setAccessible(true);
    forget.invoke(null);
  }

  /** A TLS server's key entry "server" (EC, made by keytool) in a PKCS12 store, and its password. */
  record ServerKeys(KeyStore store, char[] password) {}

  static ServerKeys serverKeys(Path dir) throws Exception {
    byte[] random = new byte[18];
    new java.security.SecureRandom().nextBytes(random);
    char[] password = Base64.getEncoder().encodeToString(random).toCharArray();
    Path store = dir.resolve("server.p12");
    run(List.of(Path.of(System.getProperty("java.home"), "bin", "keytool").toString(),
        "-genkeypair", "-alias", "server", "-keyalg", "EC", "-groupname", "secp256r1", "-dname",
        "CN=localhost", "-validity", "2", "-storetype", "PKCS12", "-keystore", store.toString(),
        "-storepass:env", "SERVER_STORE_PASSWORD"), new byte[0],
        Map.of("SERVER_STORE_PASSWORD", new String(password)));
    KeyStore keys = KeyStore.getInstance("PKCS12");
    try (InputStream in = Files.newInputStream(store)) {
      keys.load(in, password);
    }
    return new ServerKeys(keys, password);
  }

  static char[] pin() {
    return Token.pin().toCharArray();
  }

  static KeyStore cardKeyStore() throws Exception {
    KeyStore keyStore = KeyStore.getInstance(QorvProvider.KEYSTORE_TYPE, PROVIDER);
    keyStore.load(null, pin());
    return keyStore;
  }

  /** The token's RSA key entries, smallest first. */
  static List<Token.StoredObject> rsaKeys() {
    return Token.objects().stream().filter(o -> o.kind().equals("rsa"))
        .sorted((a, b) -> Integer.compare(a.bits(), b.bits())).toList();
  }

  /** One of each key size, for parameterised tests. */
  static Stream<Named<Token.StoredObject>> keySizes() {
    return rsaKeys().stream().filter(o -> !o.label().equals("self"))
        .map(o -> Named.of(o.label() + " (" + o.bits() + " bits)", o));
  }

  static CardPrivateKey cardKey(Token.StoredObject key) throws Exception {
    return (CardPrivateKey) cardKeyStore().getKey(key.label(), pin());
  }

  static PrivateKey softwareKey(Token.StoredObject key) throws Exception {
    String pem = Files.readString(key.keyFile(), StandardCharsets.US_ASCII);
    String base64 = pem.replaceAll("-----[A-Z ]+-----", "").replaceAll("\\s", "");
    return KeyFactory.getInstance("RSA", "SunRsaSign")
        .generatePrivate(new PKCS8EncodedKeySpec(Base64.getDecoder().decode(base64)));
  }

  static X509Certificate certificate(Path der) throws Exception {
    try (InputStream in = Files.newInputStream(der)) {
      return (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(in);
    }
  }

  static X509Certificate certificate(byte[] der) throws Exception {
    return (X509Certificate) CertificateFactory.getInstance("X.509")
        .generateCertificate(new ByteArrayInputStream(der));
  }

  static RSAPublicKey publicKey(Token.StoredObject key) throws Exception {
    return (RSAPublicKey) certificate(key.certFile()).getPublicKey();
  }

  /**
   * The card calls in the library's log since the last Log.mark(): each native call by its
   * entry line, the logins by their result, and the private-key operations the card made. A
   * held session's open is one login that lists the keys and reads the labels (and the
   * certificates with them); its signatures and decryptions count as those natives' calls.
   */
  record CardCalls(int listings, int aliasLists, int certificateReads, int pinChecks,
      int signCalls, int decryptCalls, int loginsAccepted, int loginsRefused, int signatures,
      int decryptions) {
    /** Native calls that use the PIN: each is one login. */
    int logins() {
      return loginsAccepted + loginsRefused;
    }
  }

  /** Whether the provider runs on the held session here (the per-call natives otherwise). */
  static boolean held() {
    return !"false".equalsIgnoreCase(System.getProperty("org.qorv.provider.heldSession"));
  }

  static CardCalls cardCalls() {
    List<String> bridge = Log.lines(Log.BRIDGE);
    List<String> card = Log.lines(Log.CARD);
    int heldOpens = count(bridge, "D native_held_session: open");
    return new CardCalls(count(bridge, "D native_list_private_keys") + heldOpens,
        count(card, "D qorv_pkcs11_get_all_aliases: Enter ") + heldOpens,
        count(bridge, "D native_get_cert_chain"), count(bridge, "D native_verify_pin"),
        count(bridge, "D native_encrypt") + count(bridge, "D native_held_session: sign"),
        count(bridge, "D native_decrypt") + count(bridge, "D native_held_session: decrypt"),
        count(card, "D engine_login: ret: 0"),
        (int) card.stream().filter(l -> l.startsWith("D engine_login: ret: ")
            && !l.equals("D engine_login: ret: 0")).count(),
        count(card, "D error_check_function: msg = C_Sign")
            + count(bridge, "D native_held_session: sign"),
        count(card, "D error_check_function: msg = C_Decrypt")
            + count(bridge, "D native_held_session: decrypt"));
  }

  private static int count(List<String> lines, String line) {
    return (int) lines.stream().filter(line::equals).count();
  }

  /**
   * keytool on the card KeyStore through the provider, loaded from its jar, with the token's
   * PIN from the environment; gives its output.
   */
  static String keytool(String... arguments) throws Exception {
    // JUnit's launcher loads the jars itself: they are found from their classes.
    String jars = jarOf(QorvProvider.class) + java.io.File.pathSeparator + jarOf(Card.class);
    List<String> command = new java.util.ArrayList<>(List.of(
        Path.of(System.getProperty("java.home"), "bin", "keytool").toString()));
    command.addAll(List.of(arguments));
    command.addAll(List.of("-storetype", "QorvCard", "-keystore", "NONE",
        "-providerclass", "org.qorv.provider.QorvProvider", "-providerpath", jars,
        "-storepass:env", "QORV_CARD_PIN",
        "-J-Djava.library.path=" + System.getProperty("java.library.path"),
        "-J-Dsun.stdout.encoding=UTF-8",
        "-J-Dorg.qorv.provider.heldSession=" + held()));
    return run(command, new byte[0], Map.of("QORV_CARD_PIN", Token.pin()));
  }

  private static String jarOf(Class<?> type) throws Exception {
    return Path.of(type.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
  }

  /** Runs a command to its end and gives its output; standard error goes with it. */
  static String run(List<String> command, byte[] input) throws IOException, InterruptedException {
    return run(command, input, Map.of());
  }

  /** The same, with more variables in its environment. */
  static String run(List<String> command, byte[] input, Map<String, String> environment)
      throws IOException, InterruptedException {
    ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
    builder.environment().putAll(environment);
    Process process = builder.start();
    try (OutputStream in = process.getOutputStream()) {
      in.write(input);
    }
    String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    int status = process.waitFor();
    if (status != 0) {
      throw new IOException(command.get(0) + " failed with " + status + ":\n" + output);
    }
    return output;
  }
}
