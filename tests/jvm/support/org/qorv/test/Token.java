package org.qorv.test;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;

/** The SoftHSM2 token that the test runner provisioned for this JVM. */
public final class Token {
  /** One object stored on the token; keyFile is null for a certificate without a key. */
  /** One object of objects.tsv; {@code curve} is an EC key's curve as provisioned, else null. */
  public record StoredObject(String kind, String label, int bits, Path certFile, Path keyFile,
      String curve) {}

  private Token() {}

  public static Path dir() {
    return Path.of(required("QORV_TOKEN_DIR"));
  }

  /**
   * The user PIN, which the provisioning script wrote beside the token; the runner hands it
   * over hex-encoded, so no locale can alter it.
   */
  public static String pin() {
    return new String(HexFormat.of().parseHex(required("QORV_TOKEN_PIN_HEX")),
        StandardCharsets.UTF_8);
  }

  /** The token's label, as the provisioning script wrote it beside the token. */
  public static String label() {
    try {
      return Files.readString(dir().resolve("token-label"), StandardCharsets.UTF_8);
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
  }

  /**
   * The rows of objects.tsv: kind, label, bits, certificate DER file, key PEM file (empty for a
   * certificate alone, or a key that never leaves its token), and an ec row's curve.
   */
  public static List<StoredObject> objects() {
    List<StoredObject> objects = new ArrayList<>();
    try {
      for (String row : Files.readAllLines(dir().resolve("objects.tsv"), StandardCharsets.UTF_8)) {
        String[] f = row.split("\t", -1);
        objects.add(new StoredObject(f[0], f[1], Integer.parseInt(f[2]), Path.of(f[3]),
            f[4].isEmpty() ? null : Path.of(f[4]), f.length > 5 ? f[5] : null));
      }
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
    return objects;
  }

  private static String required(String name) {
    String value = System.getenv(name);
    if (value == null) {
      throw new IllegalStateException(name + " is not set: run this test through CTest");
    }
    return value;
  }
}
