package org.qorv.bench;

import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;

/** The control socket of the card relay (scripts/pcsc-card.sh send). */
final class CardRelay {
  private CardRelay() {}

  static String send(Path cardDir, String command) throws Exception {
    try (SocketChannel channel = SocketChannel.open(StandardProtocolFamily.UNIX)) {
      channel.connect(UnixDomainSocketAddress.of(cardDir.resolve("control")));
      channel.write(ByteBuffer.wrap((command + "\n").getBytes(StandardCharsets.US_ASCII)));
      StringBuilder answer = new StringBuilder();
      ByteBuffer one = ByteBuffer.allocate(1);
      while (channel.read(one) == 1 && one.get(0) != '\n') {
        answer.append((char) one.get(0));
        one.clear();
      }
      return answer.toString();
    }
  }

  static void command(Path cardDir, String command) throws Exception {
    if (!send(cardDir, command).equals("ok")) {
      throw new IllegalStateException("the relay refused " + command);
    }
  }

  /** The command APDUs the card has answered since the relay started. */
  static long apdus(Path cardDir) throws Exception {
    return Long.parseLong(send(cardDir, "status").split(" ")[1]);
  }
}
