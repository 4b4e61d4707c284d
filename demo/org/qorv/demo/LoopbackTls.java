package org.qorv.demo;

import java.io.IOException;
import java.net.InetAddress;
import java.net.Socket;
import java.security.AlgorithmConstraints;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.cert.CertificateException;
import java.security.cert.X509Certificate;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import javax.net.ssl.KeyManager;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.SSLContext;
import javax.net.ssl.SSLEngine;
import javax.net.ssl.SSLParameters;
import javax.net.ssl.SSLServerSocket;
import javax.net.ssl.SSLSocket;
import javax.net.ssl.TrustManager;
import javax.net.ssl.X509ExtendedTrustManager;

/**
 * A TLS server on loopback that requires a client certificate, and full handshakes with it: the
 * demo's TLS step, the provider's TLS test and the handshake benchmark. The server takes any client certificate and
 * reports the one it saw; the client trusts exactly the server's certificate.
 */
public final class LoopbackTls implements AutoCloseable {
  private static final int TIMEOUT_MS = 60_000;

  /** What one handshake agreed on, and the client certificate as the server saw it. */
  public record Result(String protocol, String cipherSuite, X509Certificate client) {}

  private final SSLServerSocket listener;
  private final X509Certificate serverCertificate;
  private final BlockingQueue<Object> served = new ArrayBlockingQueue<>(1);
  private final AtomicInteger clientChecks = new AtomicInteger();
  private final Thread acceptor;

  /**
   * Starts the server with the key entry {@code alias} of {@code serverKeys}; it names
   * {@code acceptedIssuer} (if not null) to clients as the issuer it wants.
   */
  public LoopbackTls(KeyStore serverKeys, char[] password, String alias, String protocol,
      X509Certificate acceptedIssuer) throws GeneralSecurityException, IOException {
    this(serverKeys, password, alias, protocol, acceptedIssuer, null);
  }

  /** The same, with the server held to {@code constraints} (the signatures it takes). */
  public LoopbackTls(KeyStore serverKeys, char[] password, String alias, String protocol,
      X509Certificate acceptedIssuer, AlgorithmConstraints constraints)
      throws GeneralSecurityException, IOException {
    this(pkix(serverKeys, password), (X509Certificate) serverKeys.getCertificate(alias),
        protocol, acceptedIssuer, constraints);
  }

  /**
   * The same with the server's key managers as given, whose certificate is
   * {@code serverCertificate} (a benchmark gives a manager that holds its key, as the client's
   * does).
   */
  public LoopbackTls(KeyManager[] serverKeys, X509Certificate serverCertificate, String protocol,
      X509Certificate acceptedIssuer, AlgorithmConstraints constraints)
      throws GeneralSecurityException, IOException {
    this.serverCertificate = serverCertificate;
    SSLContext context = SSLContext.getInstance("TLS");
    context.init(serverKeys, new TrustManager[] {new Trusting(null, acceptedIssuer)}, null);
    listener = (SSLServerSocket) context.getServerSocketFactory()
        .createServerSocket(0, 8, InetAddress.getLoopbackAddress());
    SSLParameters params = listener.getSSLParameters();
    params.setProtocols(new String[] {protocol});
    params.setNeedClientAuth(true);
    if (constraints != null) {
      params.setAlgorithmConstraints(constraints);
    }
    listener.setSSLParameters(params);
    acceptor = new Thread(this::serve, "loopback TLS server");
    acceptor.setDaemon(true);
    acceptor.start();
  }

  private static KeyManager[] pkix(KeyStore keys, char[] password)
      throws GeneralSecurityException {
    KeyManagerFactory factory = KeyManagerFactory.getInstance("PKIX");
    factory.init(keys, password);
    return factory.getKeyManagers();
  }

  // One connection at a time: the handshake, one byte echoed, then the session's facts.
  private void serve() {
    while (!listener.isClosed()) {
      Object outcome;
      try (SSLSocket socket = (SSLSocket) listener.accept()) {
        socket.setSoTimeout(TIMEOUT_MS);
        socket.setTcpNoDelay(true);  // the handshake's small flights, without Nagle's delay
        socket.getOutputStream().write(socket.getInputStream().read());
        socket.getOutputStream().flush();
        outcome = new Result(socket.getSession().getProtocol(),
            socket.getSession().getCipherSuite(),
            (X509Certificate) socket.getSession().getPeerCertificates()[0]);
        socket.getSession().invalidate();
      } catch (IOException e) {
        if (listener.isClosed()) {
          return;
        }
        outcome = e;
      }
      served.offer(outcome);
    }
  }

  /** A client context with these key managers that trusts exactly this server. */
  public SSLContext clientContext(KeyManager[] keyManagers) throws GeneralSecurityException {
    SSLContext client = SSLContext.getInstance("TLS");
    client.init(keyManagers, new TrustManager[] {new Trusting(serverCertificate, null)}, null);
    return client;
  }

  /** One full handshake (the client's session is not kept for resumption). */
  public Result handshake(SSLContext client) throws IOException, InterruptedException {
    try (SSLSocket socket = (SSLSocket) client.getSocketFactory()
        .createSocket(InetAddress.getLoopbackAddress(), listener.getLocalPort())) {
      socket.setSoTimeout(TIMEOUT_MS);
      socket.setTcpNoDelay(true);
      socket.getOutputStream().write(1);
      socket.getOutputStream().flush();
      if (socket.getInputStream().read() != 1) {
        throw new IOException("the server did not echo");
      }
      socket.getSession().invalidate();
    } catch (IOException e) {
      served.poll(TIMEOUT_MS, TimeUnit.MILLISECONDS);  // the server's side of the failure
      throw e;
    }
    Object outcome = served.poll(TIMEOUT_MS, TimeUnit.MILLISECONDS);
    if (outcome instanceof IOException e) {
      throw new IOException("the server's side failed: " + e.getMessage(), e);
    }
    if (outcome == null) {
      throw new IOException("the server did not finish the handshake in time");
    }
    return (Result) outcome;
  }

  /** How many client certificate chains the server has checked: one per full handshake. */
  public int clientChecks() {
    return clientChecks.get();
  }

  @Override
  public void close() throws IOException {
    listener.close();
  }

  /** The server's trust: any client chain, counted; the client's: the server's certificate. */
  private final class Trusting extends X509ExtendedTrustManager {
    private final X509Certificate server;
    private final X509Certificate issuer;

    Trusting(X509Certificate server, X509Certificate issuer) {
      this.server = server;
      this.issuer = issuer;
    }

    private void client(X509Certificate[] chain) throws CertificateException {
      if (chain == null || chain.length == 0) {
        throw new CertificateException("no client certificate");
      }
      clientChecks.incrementAndGet();
    }

    private void server(X509Certificate[] chain) throws CertificateException {
      if (chain == null || chain.length == 0 || !chain[0].equals(server)) {
        throw new CertificateException("not the loopback server's certificate");
      }
    }

    @Override
    public void checkClientTrusted(X509Certificate[] chain, String authType)
        throws CertificateException {
      client(chain);
    }

    @Override
    public void checkClientTrusted(X509Certificate[] chain, String authType, Socket socket)
        throws CertificateException {
      client(chain);
    }

    @Override
    public void checkClientTrusted(X509Certificate[] chain, String authType, SSLEngine engine)
        throws CertificateException {
      client(chain);
    }

    @Override
    public void checkServerTrusted(X509Certificate[] chain, String authType)
        throws CertificateException {
      server(chain);
    }

    @Override
    public void checkServerTrusted(X509Certificate[] chain, String authType, Socket socket)
        throws CertificateException {
      server(chain);
    }

    @Override
    public void checkServerTrusted(X509Certificate[] chain, String authType, SSLEngine engine)
        throws CertificateException {
      server(chain);
    }

    @Override
    public X509Certificate[] getAcceptedIssuers() {
      return issuer == null ? new X509Certificate[0] : new X509Certificate[] {issuer};
    }
  }
}
