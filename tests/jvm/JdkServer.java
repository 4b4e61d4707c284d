package org.qorv.test;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.InetAddress;
import java.nio.charset.StandardCharsets;
import java.security.cert.Certificate;
import java.security.cert.X509Certificate;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import javax.net.ssl.KeyManager;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLParameters;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManager;

/**
 * A JDK TLS server on loopback for one connection: the handshake, a greeting, the close; and
 * what the session agreed on, as the server saw it. With trust managers for clients it requires
 * a client certificate and checks the client's chain with them.
 */
final class JdkServer implements AutoCloseable {
  static final String GREETING = "served with the card's key";

  /** The session as the server saw it; {@code client} is null when it asked for none. */
  record Served(String protocol, String suite, X509Certificate certificate,
      X509Certificate client) {}

  private final SSLServerSocket listener;
  private final boolean clientAuth;
  private final CompletableFuture<Served> served = new CompletableFuture<>();

  /** A server with these keys that asks for no client certificate. */
  JdkServer(KeyManager[] keys) throws Exception {
    this(keys, null, parameters -> {});
  }

  /**
   * A server with these keys that requires a client certificate when {@code clientTrust} is
   * given (checked by it), its parameters adjusted by {@code adjust} (protocols, constraints).
   */
  JdkServer(KeyManager[] keys, TrustManager[] clientTrust, Consumer<SSLParameters> adjust)
      throws Exception {
    SSLContext context = SSLContext.getInstance("TLS");
    context.init(keys, clientTrust, null);
    listener = (SSLServerSocket) context.getServerSocketFactory()
        .createServerSocket(0, 1, InetAddress.getLoopbackAddress());
    clientAuth = clientTrust != null;
    SSLParameters parameters = listener.getSSLParameters();
    parameters.setNeedClientAuth(clientAuth);
    adjust.accept(parameters);
    listener.setSSLParameters(parameters);
    Thread thread = new Thread(this::serve, "JDK TLS server");
    thread.setDaemon(true);
    thread.start();
  }

  int port() {
    return listener.getLocalPort();
  }

  private void serve() {
    try (SSLSocket socket = (SSLSocket) listener.accept()) {
      socket.setSoTimeout(Clients.TOOL_SECONDS * 1000);
      socket.startHandshake();
      OutputStream out = socket.getOutputStream();
      out.write((GREETING + "\n").getBytes(StandardCharsets.US_ASCII));
      out.flush();
      Certificate[] peer = clientAuth ? socket.getSession().getPeerCertificates() : null;
      served.complete(new Served(socket.getSession().getProtocol(),
          socket.getSession().getCipherSuite(),
          (X509Certificate) socket.getSession().getLocalCertificates()[0],
          peer == null ? null : (X509Certificate) peer[0]));
    } catch (IOException | RuntimeException e) {
      served.completeExceptionally(e);
    }
  }

  /**
   * Connects with this client context, reads the greeting and gives what the server saw; a
   * failure carries the server's side of it.
   */
  Served connect(SSLContext client) throws Exception {
    try (SSLSocket socket = (SSLSocket) client.getSocketFactory()
        .createSocket(InetAddress.getLoopbackAddress(), port())) {
      socket.setSoTimeout(Clients.TOOL_SECONDS * 1000);
      String line = new BufferedReader(new InputStreamReader(socket.getInputStream(),
          StandardCharsets.US_ASCII)).readLine();
      if (!GREETING.equals(line)) {
        throw new IOException("the server did not greet: " + line);
      }
    } catch (IOException e) {
      addItsFailureTo(e);
      throw e;
    }
    return served();
  }

  /**
   * Runs an outside client (under the timeout) against this server to its end and gives its
   * output; a failure carries the server's side of it.
   */
  String answer(List<String> clientCommand) throws Exception {
    try {
      return Clients.tool(clientCommand);
    } catch (IOException e) {
      addItsFailureTo(e);
      throw e;
    }
  }

  // Why the server's side failed, beside the client's failure.
  private void addItsFailureTo(Exception clientFailure) {
    try {
      served();
    } catch (Exception e) {
      clientFailure.addSuppressed(e);
    }
  }

  Served served() throws Exception {
    return served.get(Clients.TOOL_SECONDS, TimeUnit.SECONDS);
  }

  @Override
  public void close() throws IOException {
    listener.close();
  }
}
