package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.URL;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.cert.Certificate;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Base64;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.jar.JarOutputStream;
import java.util.jar.Manifest;
import javax.net.ssl.HttpsURLConnection;
import javax.net.ssl.KeyManager;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.TrustManager;
import javax.net.ssl.TrustManagerFactory;
import org.qorv.card.Card;
import org.qorv.provider.QorvProvider;

/**
 * What the tests of outside clients share: the token's objects by label, PEM files for the
 * outside tools, the JDK's tools run with the provider from its jar, and outside servers started
 * on loopback under a timeout and stopped by their process.
 */
final class Clients {
  /** The seconds any one outside program may run: a bound against a hang, not a measure. */
  static final int TOOL_SECONDS = 120;
  /** The variable that carries the PIN to keytool and jarsigner (-storepass:env). */
  static final String PIN_VARIABLE = "QORV_CARD_PIN";
  // An outside tool does not load the library: the sanitizer's runtime stays out of it.
  private static final Map<String, String> OUTSIDE = Map.of("LD_PRELOAD", "");

  private Clients() {}

  static Token.StoredObject object(String label) {
    return Token.objects().stream().filter(o -> o.label().equals(label)).findFirst()
        .orElseThrow(() -> new IllegalStateException("no " + label + " on the token"));
  }

  static X509Certificate certificate(String label) throws Exception {
    return ProviderFixture.certificate(object(label).certFile());
  }

  static String pem(Certificate... chain) throws Exception {
    StringBuilder text = new StringBuilder();
    for (Certificate cert : chain) {
      text.append("-----BEGIN CERTIFICATE-----\n")
          .append(Base64.getMimeEncoder(64, new byte[] {'\n'}).encodeToString(cert.getEncoded()))
          .append("\n-----END CERTIFICATE-----\n");
    }
    return text.toString();
  }

  /** The certificates of these labels, one PEM file. */
  static Path pemFile(Path dir, String name, String... labels) throws Exception {
    List<Certificate> certs = new ArrayList<>();
    for (String label : labels) {
      certs.add(certificate(label));
    }
    return Files.writeString(dir.resolve(name), pem(certs.toArray(new Certificate[0])));
  }

  /** That OpenSSL verifies the certificate request, which holds the key of label's certificate. */
  static void assertRequestVerifies(Path request, String label) throws Exception {
    String verified = tool(List.of("openssl", "req", "-verify", "-noout", "-in",
        request.toString()));
    assertTrue(verified.contains("verify OK"), verified);
    assertEquals(tool(List.of("openssl", "x509", "-noout", "-pubkey", "-inform", "DER", "-in",
        object(label).certFile().toString())),
        tool(List.of("openssl", "req", "-noout", "-pubkey", "-in", request.toString())));
  }

  /** A jar of one text file, with its manifest, for jarsigner to sign. */
  static Path unsignedJar(Path dir, String name) throws IOException {
    Path jar = dir.resolve(name);
    Manifest manifest = new Manifest();
    manifest.getMainAttributes().putValue("Manifest-Version", "1.0");
    try (OutputStream file = Files.newOutputStream(jar);
        JarOutputStream out = new JarOutputStream(file, manifest)) {
      out.putNextEntry(new JarEntry("hello.txt"));
      out.write("signed on the card\n".getBytes(StandardCharsets.UTF_8));
      out.closeEntry();
    }
    return jar;
  }

  /**
   * That jarsigner -verify takes the jar that {@code label}'s key signed, and that OpenSSL
   * verifies its signature block (META-INF/LABEL.EXTENSION, CMS over the .SF file) under
   * {@code roots}.
   */
  static void assertJarVerifies(Path jar, String label, String extension, Path roots)
      throws Exception {
    String verified = tool(List.of(Path.of(System.getProperty("java.home"), "bin",
        "jarsigner").toString(), "-verify", jar.toString()));
    assertTrue(verified.contains("jar verified."), verified);
    Path dir = jar.getParent();
    String name = jar.getFileName().toString();
    Path signatureFile = dir.resolve(name + ".SF");
    Path block = dir.resolve(name + "." + extension);
    try (JarFile signed = new JarFile(jar.toFile())) {
      String base = "META-INF/" + label.toUpperCase(Locale.ROOT);
      Files.write(signatureFile, signed.getInputStream(signed.getEntry(base + ".SF"))
          .readAllBytes());
      Files.write(block, signed.getInputStream(signed.getEntry(base + "." + extension))
          .readAllBytes());
    }
    String cms = tool(List.of("openssl", "cms", "-verify", "-inform", "DER", "-in",
        block.toString(), "-content", signatureFile.toString(), "-binary", "-CAfile",
        roots.toString(), "-purpose", "any", "-out", "/dev/null"));
    assertTrue(cms.contains("Verification successful"), cms);
  }

  /** A server's own key pair in software, with its certificate for 127.0.0.1. */
  record ServerKey(Path key, Path cert, X509Certificate certificate) {}

  /** An EC P-256 key pair, made by OpenSSL. */
  static ServerKey serverKey(Path dir) throws Exception {
    return serverKey(dir, "server", "prime256v1", "SHA256");
  }

  /**
   * An EC key pair on the curve as OpenSSL names it, in files NAME.key and NAME.pem, its
   * certificate signed with the digest given (SHA384, ...).
   */
  static ServerKey serverKey(Path dir, String name, String curve, String digest)
      throws Exception {
    Path key = dir.resolve(name + ".key");
    Path cert = dir.resolve(name + ".pem");
    tool(List.of("openssl", "req", "-x509", "-" + digest.toLowerCase(Locale.ROOT), "-newkey",
        "ec", "-pkeyopt", "ec_paramgen_curve:" + curve, "-nodes", "-keyout", key.toString(), "-out",
        cert.toString(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
        "subjectAltName=IP:127.0.0.1"));
    return new ServerKey(key, cert, ProviderFixture.certificate(
        Base64.getMimeDecoder().decode(Files.readString(cert)
            .replaceAll("-----[A-Z ]+-----", ""))));
  }

  /** A client context that trusts exactly {@code server}, from the JSSE provider named. */
  static SSLContext trustingOnly(X509Certificate server, KeyManager[] keys,
      String jsse) throws Exception {
    SSLContext context = jsse == null ? SSLContext.getInstance("TLS")
        : SSLContext.getInstance("TLS", jsse);
    context.init(keys, trustManagers(server, jsse), null);
    return context;
  }

  /**
   * The card's key managers, from the JSSE provider named (null: the JDK's): PKIX on a fresh
   * load of the card KeyStore.
   */
  static KeyManager[] cardKeyManagers(String jsse) throws Exception {
    KeyManagerFactory keys = jsse == null ? KeyManagerFactory.getInstance("PKIX")
        : KeyManagerFactory.getInstance("PKIX", jsse);
    keys.init(ProviderFixture.cardKeyStore(), ProviderFixture.pin());
    return keys.getKeyManagers();
  }

  /** PKIX trust managers, from the JSSE provider named, whose one anchor is {@code anchor}. */
  static TrustManager[] trustManagers(X509Certificate anchor, String jsse) throws Exception {
    KeyStore trusted = KeyStore.getInstance("PKCS12");
    trusted.load(null, null);
    trusted.setCertificateEntry("anchor", anchor);
    TrustManagerFactory trust = jsse == null ? TrustManagerFactory.getInstance("PKIX")
        : TrustManagerFactory.getInstance("PKIX", jsse);
    trust.init(trusted);
    return trust.getTrustManagers();
  }

  /**
   * The client certificate that s_server's page (-www) shows after the session, as it verified
   * it; a failed assertion shows the page.
   */
  static byte[] openSslClientCertificate(String page) {
    Matcher pem = Pattern.compile("Client certificate\n(?s:.*?)-----BEGIN CERTIFICATE-----\n"
        + "([A-Za-z0-9+/=\n]+)-----END CERTIFICATE-----").matcher(page);
    if (!pem.find()) {
      throw new AssertionError("no client certificate on the page:\n" + page);
    }
    return Base64.getMimeDecoder().decode(pem.group(1));
  }

  /** gnutls-serv with these arguments, ready once it listens on IPv4. */
  static Server gnuTlsServer(List<String> arguments) throws Exception {
    List<String> command = new ArrayList<>(List.of("gnutls-serv"));
    command.addAll(arguments);
    return new Server(command,
        line -> line.contains("listening on IPv4") && line.endsWith("done"));
  }

  /**
   * The JDK client, with the card's key managers, signs in to gnutls-serv on {@code port} and
   * gets its page, which shows the session and the client certificate the server verified; the
   * page's text, without its HTML tags.
   */
  static String gnuTlsPage(Server server, ServerKey serverKey, int port) throws Exception {
    return server.get(trustingOnly(serverKey.certificate(), cardKeyManagers(null), null), port)
        .replaceAll("<[^>]*>", "");
  }

  /**
   * Whether gnutls-serv's page shows the certificate of this label as the client's: by its
   * serial number, which the page shows as the bytes of its encoding.
   */
  static boolean gnuTlsPageShows(String page, String label) throws Exception {
    String serial = HexFormat.of().formatHex(certificate(label).getSerialNumber().toByteArray());
    return page.contains("Serial Number (hex): " + serial + "\n");
  }

  /** GET / over HTTPS with this context; the body. */
  static String get(SSLContext context, int port) throws IOException {
    HttpsURLConnection https = (HttpsURLConnection) new URL("https://127.0.0.1:" + port + "/")
        .openConnection();
    https.setSSLSocketFactory(context.getSocketFactory());
    https.setConnectTimeout(TOOL_SECONDS * 1000);
    https.setReadTimeout(TOOL_SECONDS * 1000);
    try (InputStream in = https.getInputStream()) {
      return new String(in.readAllBytes(), StandardCharsets.ISO_8859_1);
    } finally {
      https.disconnect();
    }
  }

  /** An outside tool, run to its end under the timeout; its output, standard error with it. */
  static String tool(List<String> command) throws IOException, InterruptedException {
    return bounded(command, OUTSIDE);
  }

  /**
   * A JDK tool (keytool, jarsigner) with the card's provider loaded from its jars and the PIN in
   * the environment, never on the command line.
   */
  private static String jdkTool(String name, List<String> arguments, List<String> provider)
      throws Exception {
    List<String> command = new ArrayList<>(List.of(
        Path.of(System.getProperty("java.home"), "bin", name).toString()));
    command.addAll(arguments);
    command.addAll(provider);
    command.addAll(List.of("-storetype", QorvProvider.KEYSTORE_TYPE, "-keystore", "NONE",
        "-storepass:env", PIN_VARIABLE,
        "-J-Djava.library.path=" + System.getProperty("java.library.path"),
        "-J-Dsun.stdout.encoding=UTF-8",
        "-J-Dorg.qorv.provider.heldSession=" + ProviderFixture.held()));
    return bounded(command, Map.of(PIN_VARIABLE, Token.pin()));
  }

  static String keytool(String... arguments) throws Exception {
    return jdkTool("keytool", List.of(arguments), List.of("-providerclass",
        QorvProvider.class.getName(), "-providerpath", providerJars()));
  }

  /** jarsigner has no provider path: its JVM gets the jars on its class path. */
  static String jarsigner(String... arguments) throws Exception {
    return jdkTool("jarsigner", List.of(arguments), List.of("-providerClass",
        QorvProvider.class.getName(), "-J-cp", "-J" + providerJars()));
  }

  /**
   * apksigner with the card's provider and the PIN in the environment. Debian's apksigner starts
   * its jar with -jar, which no class path reaches: the provider's jars go on the module path
   * (automatic modules, which the application class loader serves to Class.forName), and the
   * library's folder as a -J option, which the script passes on after its own.
   */
  static String apksigner(String... arguments) throws Exception {
    List<String> command = new ArrayList<>(List.of("apksigner",
        "-JDjava.library.path=" + System.getProperty("java.library.path")));
    command.addAll(List.of(arguments));
    String modules = "--module-path \"" + providerJars() + "\" --add-modules ALL-MODULE-PATH";
    String inherited = System.getenv("JDK_JAVA_OPTIONS");
    return bounded(command, Map.of(PIN_VARIABLE, Token.pin(), "JDK_JAVA_OPTIONS",
        inherited == null ? modules : inherited + " " + modules));
  }

  // JUnit's launcher loads the jars itself: they are found from their classes.
  private static String providerJars() throws Exception {
    return jarOf(QorvProvider.class) + File.pathSeparator + jarOf(Card.class);
  }

  private static String jarOf(Class<?> type) throws Exception {
    return Path.of(type.getProtectionDomain().getCodeSource().getLocation().toURI()).toString();
  }

  private static List<String> underTimeout(List<String> command) {
    List<String> bounded = new ArrayList<>(List.of("timeout", "-k", "5",
        String.valueOf(TOOL_SECONDS)));
    bounded.addAll(command);
    return bounded;
  }

  private static String bounded(List<String> command, Map<String, String> environment)
      throws IOException, InterruptedException {
    try {
      return ProviderFixture.run(underTimeout(command), new byte[0], environment);
    } catch (IOException e) {
      throw new IOException(command.get(0) + ", under timeout: " + e.getMessage(), e);
    }
  }

  /**
   * An outside server, started under the timeout, its output read line by line; ready when a
   * line matches. close() ends it by its process.
   */
  static final class Server implements AutoCloseable {
    private final Process process;
    private final BlockingQueue<String> lines = new LinkedBlockingQueue<>();
    private final StringBuffer output = new StringBuffer();

    Server(List<String> command, Predicate<String> ready) throws Exception {
      ProcessBuilder builder = new ProcessBuilder(underTimeout(command)).redirectErrorStream(true);
      builder.environment().putAll(OUTSIDE);
      process = builder.start();
      Thread reader = new Thread(this::read, command.get(0) + " output");
      reader.setDaemon(true);
      reader.start();
      readyLine = awaitLine(ready);
    }

    /** The line that told the server was ready. */
    final String readyLine;

    private void read() {
      try (BufferedReader in = new BufferedReader(
          new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
        for (String line = in.readLine(); line != null; line = in.readLine()) {
          output.append(line).append('\n');
          lines.add(line);
        }
      } catch (IOException e) {
        output.append("(output lost: ").append(e).append(")\n");
      }
    }

    /** The next line of the server's that matches, read on from the last one awaited. */
    String awaitLine(Predicate<String> wanted) throws Exception {
      while (true) {
        String line = lines.poll(TOOL_SECONDS, TimeUnit.SECONDS);
        if (line == null) {
          close();
          throw new IOException("the server never wrote the line awaited:\n" + output);
        }
        if (wanted.test(line)) {
          return line;
        }
      }
    }

    /** GET / from this server on {@code port}; a failure tells what the server wrote. */
    String get(SSLContext context, int port) throws IOException {
      try {
        return Clients.get(context, port);
      } catch (IOException e) {
        throw new IOException(e.getMessage() + "; the server wrote:\n" + output, e);
      }
    }

    /** Everything the server wrote so far. */
    String output() {
      return output.toString();
    }

    @Override
    public void close() throws InterruptedException {
      process.destroy();
      if (!process.waitFor(TOOL_SECONDS, TimeUnit.SECONDS)) {
        process.destroyForcibly().waitFor();
      }
    }
  }
}
