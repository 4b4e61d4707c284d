package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.util.concurrent.TimeUnit;
import javax.net.ssl.KeyManager;
import javax.net.ssl.KeyManagerFactory;
import javax.net.ssl.KeyStoreBuilderParameters;
import javax.security.auth.callback.PasswordCallback;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Timeout;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;
import org.qorv.demo.LoopbackTls;
import org.qorv.provider.QorvProvider;

/**
 * Key managers that hold a PIN the card refuses, over ten TLS handshakes each on the virtual
 * card (three tries): only the first refusal reaches the card, and the right PIN works after.
 */
class RefusedPinPcscTest {
  private static KeyStore serverKeys;
  private static char[] serverPassword;

  /** Where the wrong PIN is: what the JDK's key managers do with it. */
  enum Holder {
    // The JDK's builder asks its handler again after each refusal, up to three times.
    BUILDER_CALLBACK,
    BUILDER_PASSWORD,
    // KeyManagerFactory("PKIX").init(keyStore, pin) made before the PIN changed: every
    // handshake asks getEntry with the factory's copy.
    KEY_MANAGER_COPY,
  }

  @BeforeAll
  static void makeTheServersKey(@TempDir Path dir) throws Exception {
    ProviderFixture.ServerKeys server = ProviderFixture.serverKeys(dir);
    serverKeys = server.store();
    serverPassword = server.password();
  }

  private static KeyManager[] holding(Holder holder, char[] wrong) throws Exception {
    KeyManagerFactory factory = KeyManagerFactory.getInstance("PKIX");
    switch (holder) {
      case KEY_MANAGER_COPY:
        factory.init(ProviderFixture.cardKeyStore(), wrong);
        break;
      default:
        KeyStore.ProtectionParameter protection = holder == Holder.BUILDER_PASSWORD
            ? new KeyStore.PasswordProtection(wrong)
            : new KeyStore.CallbackHandlerProtection(
                callbacks -> ((PasswordCallback) callbacks[0]).setPassword(wrong));
        factory.init(new KeyStoreBuilderParameters(KeyStore.Builder.newInstance(
            QorvProvider.KEYSTORE_TYPE, ProviderFixture.PROVIDER, protection)));
    }
    return factory.getKeyManagers();
  }

  @ParameterizedTest(name = "{0}")
  @EnumSource(Holder.class)
  @Timeout(value = 300, unit = TimeUnit.SECONDS)
  void aRefusedPinCostsTheCardOneTryOverTenHandshakes(Holder holder) throws Exception {
    char[] wrong = (Token.pin().equals("000000") ? "111111" : "000000").toCharArray();
    Token.StoredObject key = Token.objects().get(0);
    try (LoopbackTls server = new LoopbackTls(serverKeys, serverPassword, "server", "TLSv1.3",
        null)) {
      KeyManager[] keys = holding(holder, wrong);
      for (int handshake = 1; handshake <= 10; handshake++) {
        assertThrows(IOException.class, () -> server.handshake(server.clientContext(keys)),
            "no client certificate, handshake " + handshake);
        assertEquals(2, VirtualCard.triesLeft(), "where the first refusal put it, handshake "
            + handshake);
      }
      KeyManagerFactory right = KeyManagerFactory.getInstance("PKIX");
      right.init(ProviderFixture.cardKeyStore(), ProviderFixture.pin());
      LoopbackTls.Result result = server.handshake(server.clientContext(right.getKeyManagers()));
      assertArrayEquals(Files.readAllBytes(key.certFile()), result.client().getEncoded());
      assertEquals(3, VirtualCard.triesLeft(), "the right PIN works");
    }
    QorvProvider.closeCardSession();
    VirtualCard.assertLeftClean(holder.toString());
  }
}
