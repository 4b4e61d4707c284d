package org.qorv.test;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.List;

/**
 * The virtual card that scripts/pcsc-card.sh runs for this JVM (QORV_CARD_DIR): commands to its
 * relay (pull it out, put it back, drop it after N APDUs, its APDU count), pcscd restarted,
 * and what the session watch between the library and OpenSC saw.
 */
final class VirtualCard {
  /** What the session watch last wrote (QORV_SESSION_WATCH_FILE). */
  record Watch(boolean initialized, long sessions, boolean loggedIn, long leaks, long calls) {}

  private VirtualCard() {}

  static Path dir() {
    return Path.of(System.getenv("QORV_CARD_DIR"));
  }

  /** One command to the relay and its answer. */
  static String send(String command) {
    try (SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX)) {
      channel.connect(UnixDomainSocketAddress.of(dir().resolve("control")));
      channel.write(ByteBuffer.wrap((command + "\n").getBytes(StandardCharsets.US_ASCII)));
      StringBuilder answer = new StringBuilder();
      ByteBuffer one = ByteBuffer.allocate(1);
      while (channel.read(one) == 1 && one.get(0) != '\n') {
        answer.append((char) one.get(0));
        one.clear();
      }
      return answer.toString();
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  static void command(String command) {
    assertEquals("ok", send(command), command);
  }

  /** The command APDUs the card has answered since it started. */
  static long apdus() {
    return Long.parseLong(send("status").split(" ")[1]);
  }

  static int triesLeft() {
    String[] words = send("status").split(" ");
    return Integer.parseInt(words[List.of(words).indexOf("tries") + 1]);
  }

  static void restartPcscd() throws Exception {
    ProviderFixture.run(List.of(System.getenv("QORV_CARD_SCRIPT"), "restart-pcscd",
        dir().toString()), new byte[0]);
  }

  static Watch watch() {
    try {
      String[] w = Files.readString(Path.of(System.getenv("QORV_SESSION_WATCH_FILE"))).trim()
          .split(" ");
      return new Watch(w[1].equals("1"), Long.parseLong(w[3]), w[5].equals("1"),
          Long.parseLong(w[7]), Long.parseLong(w[9]));
    } catch (NoSuchFileException e) {
      return new Watch(false, 0, false, 0, 0);
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  /**
   * What every call must leave: the module finalised, none of its sessions open, no login
   * held, and nothing left to C_Finalize to clean up; and the PIN nowhere in the log.
   */
  static void assertLeftClean(String where) {
    Watch watch = watch();
    assertEquals(new Watch(false, 0, false, 0, watch.calls()), watch,
        where + ": the module as the call found it (initialised, sessions, login, leaks)");
    String pin = Token.pin();
    for (String line : Log.lines()) {
      assertFalse(line.contains(pin), where + ": the PIN in the log: " + line);
    }
  }

  /** The library's warning and error lines since the last mark: what the log says happened. */
  static List<String> errorLines() {
    return Log.lines().stream().filter(l -> l.startsWith("E/") || l.startsWith("W/")).toList();
  }

  static void assertLogged(String where) {
    assertFalse(errorLines().isEmpty(), where + ": no warning or error line in the log");
  }
}
