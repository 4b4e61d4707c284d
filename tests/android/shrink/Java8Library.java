import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Path;
import java.util.Enumeration;
import java.util.HashSet;
import java.util.Set;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;

/**
 * Writes the Java 8 platform API as a jar that Debian's ProGuard (6.2.2, which reads class files
 * up to version 57) takes as -libraryjars. The running JDK's lib/ct.sym holds the API of each
 * release that javac --release N compiles against, as class files under folders named by the
 * releases' letters ("8", "78", "789A", ...). Those of release 8 are written out with the class
 * version of Java 8 (52) in place of the JDK's own (61): ProGuard reads a library class for its
 * names, hierarchy and member signatures only, and no class here is ever run. The app and the
 * AAR's classes are compiled with --release 8, so they link against exactly this API.
 *
 * <p>java Java8Library.java OUTPUT_JAR
 */
public class Java8Library {
  static final int JAVA_8 = 52;

  public static void main(String[] args) throws IOException {
    Path ctSym = Path.of(System.getProperty("java.home"), "lib", "ct.sym");
    Set<String> written = new HashSet<>();
    try (ZipFile in = new ZipFile(ctSym.toFile());
         ZipOutputStream out = new ZipOutputStream(new FileOutputStream(args[0]))) {
      for (Enumeration<? extends ZipEntry> entries = in.entries(); entries.hasMoreElements(); ) {
        ZipEntry entry = entries.nextElement();
        // RELEASES/MODULE/PATH.sig
        String[] parts = entry.getName().split("/", 3);
        if (parts.length < 3 || !parts[0].contains("8") || !parts[2].endsWith(".sig")
            || parts[2].equals("module-info.sig")) {
          continue;
        }
        String name = parts[2].substring(0, parts[2].length() - ".sig".length()) + ".class";
        if (!written.add(name)) {
          throw new IOException("ct.sym gives release 8 two files for " + name);
        }
        byte[] bytes;
        try (InputStream data = in.getInputStream(entry)) {
          bytes = data.readAllBytes();
        }
        if (bytes.length < 8 || (bytes[0] & 0xFF) != 0xCA || (bytes[1] & 0xFF) != 0xFE) {
          throw new IOException(entry.getName() + " in ct.sym is no class file");
        }
        bytes[4] = 0;  // minor version
        bytes[5] = 0;
        bytes[6] = (byte) (JAVA_8 >> 8);  // major version
        bytes[7] = (byte) JAVA_8;
        out.putNextEntry(new ZipEntry(name));
        out.write(bytes);
        out.closeEntry();
      }
    }
    if (written.isEmpty()) {
      throw new IOException(ctSym + " holds no class of release 8");
    }
    System.out.println(args[0] + ": " + written.size() + " classes of the Java 8 API, version "
                       + JAVA_8);
  }
}
