import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.lang.reflect.Constructor;
import java.lang.reflect.Field;
import java.lang.reflect.Member;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;

/**
 * Opens the AAR and checks what an app's build and the device's loader rely on: its entries,
 * the manifest and the version that it and the file name carry, Java 8 class files, an AArch64
 * library without debug sections that needs no glibc, and that every class, native, field and
 * method that the library looks up by name (the table of jni/host_names.h) is declared in
 * classes.jar with that signature and kept by a rule of proguard.txt (an app's release build
 * would otherwise rename or drop it).
 *
 * <p>The stand-in toolchain's AARs link glibc and do not load on a phone: only with --standin
 * does the check take such a library, and then the AAR must hold the entry that marks it as a
 * test artefact ({@value #STANDIN_MARK}); without --standin that entry is refused.
 *
 * <p>java AarCheck.java [--standin] AAR NAMES_HEADER... ; exits 1 naming every fault.
 */
public class AarCheck {
  static final Set<String> ENTRIES =
      Set.of("AndroidManifest.xml", "classes.jar", "proguard.txt", "R.txt",
             "jni/arm64-v8a/libqorv-jni.so");
  static final String STANDIN_MARK = "STANDIN-GLIBC-TEST-ONLY.txt";
  static final int JAVA_8 = 52;
  static final int EM_AARCH64 = 183;
  static final int SHT_DYNAMIC = 6;
  static final long DT_NEEDED = 1;
  /** Libraries of glibc, which Android's loader does not have: the stand-in's mark. */
  static final Pattern GLIBC = Pattern.compile(
      "libc\\.so\\.6|ld-linux-.*|libm\\.so\\.6|libdl\\.so\\.2|libpthread\\.so\\.0|librt\\.so\\.1");

  final List<String> faults = new ArrayList<>();
  final boolean standin;

  AarCheck(boolean standin) {
    this.standin = standin;
  }

  public static void main(String[] args) throws Exception {
    int first = args.length > 0 && args[0].equals("--standin") ? 1 : 0;
    AarCheck check = new AarCheck(first == 1);
    Path file = Path.of(args[first]);
    Map<String, byte[]> aar = unzip(Files.readAllBytes(file));
    List<Path> headers = new ArrayList<>();
    for (int i = first + 1; i < args.length; i++) {
      headers.add(Path.of(args[i]));
    }
    check.entries(aar);
    check.manifest(aar.get("AndroidManifest.xml"), file.getFileName().toString());
    Map<String, byte[]> classes = unzip(aar.getOrDefault("classes.jar", new byte[0]));
    check.classVersions(classes);
    check.library(aar.get("jni/arm64-v8a/libqorv-jni.so"));
    Lookups lookups = Lookups.read(headers);
    check.faults.addAll(lookups.faults);
    Path jar = Files.createTempFile("classes", ".jar");
    try {
      Files.write(jar, aar.getOrDefault("classes.jar", new byte[0]));
      check.keepRules(new String(aar.getOrDefault("proguard.txt", new byte[0]),
                                 StandardCharsets.UTF_8),
                      lookups, jar);
    } finally {
      Files.delete(jar);
    }
    if (!check.faults.isEmpty()) {
      check.faults.forEach(fault -> System.out.println("FAULT: " + fault));
      System.exit(1);
    }
    System.out.printf("%s: entries, manifest, class versions, library and keep rules hold"
                      + " (%d classes and %d members looked up by name)%n",
                      file, lookups.classes.size(), lookups.members.size());
  }

  static Map<String, byte[]> unzip(byte[] zip) throws IOException {
    Map<String, byte[]> files = new TreeMap<>();
    try (ZipInputStream in = new ZipInputStream(new ByteArrayInputStream(zip))) {
      for (ZipEntry entry; (entry = in.getNextEntry()) != null; ) {
        if (!entry.isDirectory()) {
          files.put(entry.getName(), in.readAllBytes());
        }
      }
    }
    return files;
  }

  void entries(Map<String, byte[]> aar) {
    Set<String> expected = new LinkedHashSet<>(ENTRIES);
    if (standin) {
      expected.add(STANDIN_MARK);
    }
    for (String name : expected) {
      if (!aar.containsKey(name)) {
        faults.add("the AAR lacks " + name
                   + (name.equals(STANDIN_MARK) ? ", which marks a stand-in AAR" : ""));
      }
    }
    for (String name : aar.keySet()) {
      if (name.equals(STANDIN_MARK) && !standin) {
        faults.add("the AAR holds " + name + ": it is the stand-in's test artefact, not a"
                   + " release");
      } else if (!expected.contains(name)) {
        faults.add("the AAR holds " + name + ", which is not designed to ship");
      }
    }
  }

  static final Pattern VERSION_NAME =
      Pattern.compile("(?s).*<manifest[^>]*\\sandroid:versionName=\"([^\"]+)\".*");

  /** The manifest's package and API level, and its version, which the file name carries too. */
  void manifest(byte[] xml, String fileName) {
    String text = xml == null ? "" : new String(xml, StandardCharsets.UTF_8);
    if (!text.matches("(?s).*<manifest[^>]*\\spackage=\"org\\.qorv\\.card\".*")) {
      faults.add("AndroidManifest.xml does not name the package org.qorv.card");
    }
    if (!text.matches("(?s).*<uses-sdk[^>]*android:minSdkVersion=\"26\".*")) {
      faults.add("AndroidManifest.xml does not say minSdkVersion 26");
    }
    Matcher version = VERSION_NAME.matcher(text);
    if (!version.matches()) {
      faults.add("AndroidManifest.xml gives no android:versionName");
    } else if (!fileName.matches(".*-" + Pattern.quote(version.group(1))
                                 + "(-debug-logs-DO-NOT-SHIP)?\\.aar")) {
      faults.add("the file name " + fileName + " does not carry the manifest's version "
                 + version.group(1));
    }
  }

  void classVersions(Map<String, byte[]> classes) {
    long count = 0;
    for (Map.Entry<String, byte[]> entry : classes.entrySet()) {
      if (!entry.getKey().endsWith(".class")) {
        continue;
      }
      count++;
      ByteBuffer bytes = ByteBuffer.wrap(entry.getValue());
      int major = bytes.getInt(0) == 0xCAFEBABE ? Short.toUnsignedInt(bytes.getShort(6)) : -1;
      if (major != JAVA_8) {
        faults.add(entry.getKey() + " has class version " + major + ", not " + JAVA_8);
      }
    }
    if (count == 0) {
      faults.add("classes.jar holds no class");
    }
  }

  void library(byte[] elf) {
    if (elf == null || elf.length < 64 || elf[0] != 0x7F || elf[1] != 'E' || elf[2] != 'L'
        || elf[3] != 'F' || elf[4] != 2 || elf[5] != 1) {
      faults.add("jni/arm64-v8a/libqorv-jni.so is not a 64-bit little-endian ELF");
      return;
    }
    ByteBuffer bytes = ByteBuffer.wrap(elf).order(ByteOrder.LITTLE_ENDIAN);
    int machine = Short.toUnsignedInt(bytes.getShort(18));
    if (machine != EM_AARCH64) {
      faults.add("jni/arm64-v8a/libqorv-jni.so is for ELF machine " + machine + ", not AArch64");
    }
    for (String section : sectionNames(bytes)) {
      if (section.startsWith(".debug_")) {
        faults.add("jni/arm64-v8a/libqorv-jni.so keeps the debug section " + section);
      }
    }
    List<String> needs = neededLibraries(bytes);
    if (needs.isEmpty()) {
      faults.add("jni/arm64-v8a/libqorv-jni.so names no library it needs (no dynamic section)");
    }
    for (String needed : needs) {
      if (GLIBC.matcher(needed).matches() && !standin) {
        faults.add("jni/arm64-v8a/libqorv-jni.so needs " + needed + ", a library of glibc:"
                   + " it is the stand-in's, which does not load on Android");
      }
    }
  }

  /** The DT_NEEDED names of the dynamic section, read through its string table (sh_link). */
  static List<String> neededLibraries(ByteBuffer elf) {
    long offset = elf.getLong(0x28);
    int size = Short.toUnsignedInt(elf.getShort(0x3A));
    int count = Short.toUnsignedInt(elf.getShort(0x3C));
    List<String> result = new ArrayList<>();
    for (int i = 0; i < count; i++) {
      int header = (int) (offset + (long) i * size);
      if (elf.getInt(header + 0x04) != SHT_DYNAMIC) {
        continue;
      }
      long start = elf.getLong(header + 0x18);
      long length = elf.getLong(header + 0x20);
      int link = elf.getInt(header + 0x28);
      long strings = elf.getLong((int) (offset + (long) link * size) + 0x18);
      for (long entry = start; entry + 16 <= start + length; entry += 16) {
        if (elf.getLong((int) entry) == DT_NEEDED) {
          result.add(text(elf, (int) (strings + elf.getLong((int) entry + 8))));
        }
      }
    }
    return result;
  }

  /** The NUL-terminated ASCII text at {@code start}. */
  static String text(ByteBuffer elf, int start) {
    int end = start;
    while (elf.get(end) != 0) {
      end++;
    }
    return new String(elf.array(), start, end - start, StandardCharsets.US_ASCII);
  }

  static List<String> sectionNames(ByteBuffer elf) {
    long offset = elf.getLong(0x28);
    int size = Short.toUnsignedInt(elf.getShort(0x3A));
    int count = Short.toUnsignedInt(elf.getShort(0x3C));
    int namesIndex = Short.toUnsignedInt(elf.getShort(0x3E));
    long names = elf.getLong((int) (offset + (long) namesIndex * size) + 0x18);
    List<String> result = new ArrayList<>();
    for (int i = 0; i < count; i++) {
      int nameOffset = elf.getInt((int) (offset + (long) i * size));
      result.add(text(elf, (int) (names + nameOffset)));
    }
    return result;
  }

  void keepRules(String proguard, Lookups lookups, Path jar) throws Exception {
    Map<String, List<String>> rules = KeepRules.parse(proguard);
    try (URLClassLoader loader = new URLClassLoader(new URL[] {jar.toUri().toURL()}, null)) {
      Map<String, Class<?>> found = new LinkedHashMap<>();
      for (String name : lookups.classes) {
        String javaName = name.replace('/', '.');
        if (!rules.containsKey(javaName)) {
          faults.add("the library finds class " + javaName + ", which no -keep rule keeps");
        }
        try {
          found.put(name, Class.forName(javaName, false, loader));
        } catch (ClassNotFoundException e) {
          faults.add("the library finds class " + javaName + ", which classes.jar lacks");
        }
      }
      for (Lookup lookup : lookups.members) {
        Class<?> type = found.get(lookup.owner);
        if (type == null) {
          continue;  // its class is missing, a fault already
        }
        List<Member> declared = declared(type, lookup);
        if (declared.isEmpty()) {
          faults.add("the library looks up " + lookup + ", which " + type.getName()
                     + " does not declare");
        }
        for (Member member : declared) {
          if (!KeepRules.keeps(rules.getOrDefault(type.getName(), List.of()), member)) {
            faults.add("the library looks up " + lookup + ", and no -keep rule keeps "
                       + type.getName() + "." + lookup.name);
          }
        }
      }
    }
  }

  /** The members of `type` that the lookup finds: its name and JNI signature. */
  static List<Member> declared(Class<?> type, Lookup lookup) {
    List<Member> result = new ArrayList<>();
    if (lookup.kind == Kind.FIELD) {
      for (Field field : type.getDeclaredFields()) {
        if (field.getName().equals(lookup.name)
            && descriptor(field.getType()).equals(lookup.signature)) {
          result.add(field);
        }
      }
      return result;
    }
    if (lookup.name.equals("<init>")) {
      for (Constructor<?> constructor : type.getDeclaredConstructors()) {
        if (descriptor(constructor.getParameterTypes(), void.class).equals(lookup.signature)) {
          result.add(constructor);
        }
      }
    }
    for (Method method : type.getDeclaredMethods()) {
      if (method.getName().equals(lookup.name)
          && descriptor(method.getParameterTypes(), method.getReturnType())
                 .equals(lookup.signature)
          && (lookup.kind != Kind.NATIVE || Modifier.isNative(method.getModifiers()))) {
        result.add(method);
      }
    }
    return result;
  }

  static String descriptor(Class<?> type) {
    if (type.isArray()) {
      return "[" + descriptor(type.getComponentType());
    }
    if (!type.isPrimitive()) {
      return "L" + type.getName().replace('.', '/') + ";";
    }
    return String.valueOf("ZBCSIJFDV".charAt(
        List.of(boolean.class, byte.class, char.class, short.class, int.class, long.class,
                float.class, double.class, void.class).indexOf(type)));
  }

  static String descriptor(Class<?>[] parameters, Class<?> result) {
    StringBuilder text = new StringBuilder("(");
    for (Class<?> parameter : parameters) {
      text.append(descriptor(parameter));
    }
    return text.append(')').append(descriptor(result)).toString();
  }

  enum Kind {
    NATIVE("native method"), FIELD("field"), METHOD("method");

    final String text;

    Kind(String text) {
      this.text = text;
    }
  }

  /** One member looked up by name: its kind, class (a JNI name), name and JNI signature. */
  static final class Lookup {
    final Kind kind;
    final String owner;
    final String name;
    final String signature;

    Lookup(Kind kind, String owner, String name, String signature) {
      this.kind = kind;
      this.owner = owner;
      this.name = name;
      this.signature = signature;
    }

    @Override
    public String toString() {
      return kind.text + " " + owner.replace('/', '.') + "." + name + " " + signature;
    }
  }

  /**
   * The names that the library looks up, read from the table of jni/host_names.h (and, in the
   * check's own test, from further headers of the same form): each QORV_<X>_CLASS is a class,
   * and the rows of QORV_<X>_NATIVES, QORV_<X>_FIELDS and QORV_<X>_METHODS are members of
   * QORV_<X>_CLASS. A #define of such a name that does not read as that form is a fault of its
   * own, so that no row goes unchecked.
   */
  static final class Lookups {
    final Set<String> classes = new LinkedHashSet<>();
    final List<Lookup> members = new ArrayList<>();
    final List<String> faults = new ArrayList<>();
    final Map<String, List<String>> bodies = new LinkedHashMap<>();
    final Map<String, String> parameters = new LinkedHashMap<>();

    static final Pattern DEFINE =
        Pattern.compile("#\\s*define\\s+(\\w+)(?:\\((\\w+)\\))?(.*)");
    static final Pattern TOKEN =
        Pattern.compile("\\s*(\"(?:[^\"\\\\]|\\\\.)*\"|\\w+|[(),])");
    static final Pattern LIST = Pattern.compile("QORV_(\\w+)_(NATIVES|FIELDS|METHODS)");

    static Lookups read(List<Path> headers) throws IOException {
      Lookups lookups = new Lookups();
      for (Path header : headers) {
        lookups.defines(Files.readString(header));
      }
      lookups.scan();
      return lookups;
    }

    /** Every #define of the text: its name, its parameter if any, and its body as tokens. */
    void defines(String text) {
      String joined = text.replace("\\\n", " ");
      for (String line : joined.split("\n")) {
        Matcher define = DEFINE.matcher(line.trim());
        if (!define.matches()) {
          continue;
        }
        List<String> tokens = tokens(define.group(3), define.group(1));
        if (tokens != null) {
          bodies.put(define.group(1), tokens);
          if (define.group(2) != null) {
            parameters.put(define.group(1), define.group(2));
          }
        }
      }
    }

    /** The tokens of a body without its comment; null, with a fault, on anything else. */
    List<String> tokens(String body, String name) {
      List<String> tokens = new ArrayList<>();
      Matcher token = TOKEN.matcher(body);
      int at = 0;
      while (true) {
        while (at < body.length() && Character.isWhitespace(body.charAt(at))) {
          at++;
        }
        if (at == body.length() || body.startsWith("//", at)) {
          return tokens;
        }
        if (!token.find(at) || token.start() != at) {
          faults.add("jni table: #define " + name + " has what is no token at: "
                     + body.substring(at).trim());
          return null;
        }
        tokens.add(token.group(1));
        at = token.end();
      }
    }

    void scan() {
      for (String name : bodies.keySet()) {
        if (name.matches("QORV_\\w+_CLASS") && !parameters.containsKey(name)) {
          String value = string(name, bodies.get(name));
          if (value != null) {
            classes.add(value);
          }
        }
      }
      for (Map.Entry<String, List<String>> define : bodies.entrySet()) {
        Matcher list = LIST.matcher(define.getKey());
        if (list.matches()) {
          rows(define.getKey(), Kind.valueOf(list.group(2).replaceFirst("S$", "")),
               "QORV_" + list.group(1) + "_CLASS", define.getValue());
        }
      }
    }

    /** The rows ROW(...) ROW(...) of a list; each gives one member of the list's class. */
    void rows(String list, Kind kind, String classMacro, List<String> body) {
      String row = parameters.get(list);
      String owner = bodies.containsKey(classMacro) ? string(classMacro, bodies.get(classMacro))
                                                    : null;
      if (row == null || owner == null) {
        faults.add("jni table: " + list + " is no list ROW(...) of a class " + classMacro);
        return;
      }
      int at = 0;
      while (at < body.size()) {
        int close = closing(body, at);
        if (!body.get(at).equals(row) || at + 1 >= body.size() || !body.get(at + 1).equals("(")
            || close < 0) {
          faults.add("jni table: " + list + " has " + String.join(" ", body.subList(at, body.size()))
                     + " where a row " + row + "(...) belongs");
          return;
        }
        List<List<String>> args = arguments(body.subList(at + 2, close));
        member(list, kind, owner, args);
        at = close + 1;
      }
    }

    static int closing(List<String> body, int at) {
      for (int i = at; i < body.size(); i++) {
        if (body.get(i).equals(")")) {
          return i;
        }
      }
      return -1;
    }

    static List<List<String>> arguments(List<String> tokens) {
      List<List<String>> args = new ArrayList<>();
      List<String> current = new ArrayList<>();
      for (String token : tokens) {
        if (token.equals(",")) {
          args.add(current);
          current = new ArrayList<>();
        } else {
          current.add(token);
        }
      }
      args.add(current);
      return args;
    }

    /**
     * A member from the arguments of one row: natives ("name", "signature", function), fields
     * (name, "type") and methods ("name", "signature").
     */
    void member(String list, Kind kind, String owner, List<List<String>> args) {
      int count = kind == Kind.NATIVE ? 3 : 2;
      String name = null;
      if (args.size() == count) {
        name = kind == Kind.FIELD ? identifier(args.get(0)) : string(list, args.get(0));
      }
      String signature = args.size() == count ? string(list, args.get(1)) : null;
      if (name == null || signature == null
          || (kind == Kind.NATIVE && identifier(args.get(2)) == null)) {
        faults.add("jni table: a row of " + list + " is not " + kind.text + " "
                   + (kind == Kind.FIELD ? "(name, \"type\")" : "(\"name\", \"signature\""
                      + (kind == Kind.NATIVE ? ", function)" : ")")) + ": " + args);
        return;
      }
      members.add(new Lookup(kind, owner, name, signature));
    }

    static String identifier(List<String> tokens) {
      return tokens.size() == 1 && tokens.get(0).matches("[A-Za-z_]\\w*") ? tokens.get(0) : null;
    }

    /** The text that string literals and macros of them spell; null, with a fault, if not. */
    String string(String where, List<String> tokens) {
      StringBuilder text = new StringBuilder();
      for (String token : tokens) {
        if (token.startsWith("\"")) {
          text.append(token, 1, token.length() - 1);
        } else if (bodies.containsKey(token) && !parameters.containsKey(token)) {
          String expanded = string(token, bodies.get(token));
          if (expanded == null) {
            return null;
          }
          text.append(expanded);
        } else {
          faults.add("jni table: " + where + " is no string: " + String.join(" ", tokens));
          return null;
        }
      }
      return tokens.isEmpty() ? null : text.toString();
    }
  }

  /**
   * -keep rules of proguard.txt: the class each keeps by name, and the members it keeps
   * ("native <methods>", "<fields>", "<init>(...)", "*", "long flags", ...).
   */
  static final class KeepRules {
    static final Pattern RULE = Pattern.compile("-keep\\s+class\\s+([\\w.$]+)\\s*(\\{([^}]*)\\})?");

    static Map<String, List<String>> parse(String proguard) {
      Map<String, List<String>> rules = new LinkedHashMap<>();
      Matcher rule = RULE.matcher(proguard.replaceAll("(?m)#.*$", ""));
      while (rule.find()) {
        List<String> members = rules.computeIfAbsent(rule.group(1), name -> new ArrayList<>());
        if (rule.group(3) != null) {
          for (String member : rule.group(3).split(";")) {
            if (!member.isBlank()) {
              members.add(member.trim().replaceAll("\\s+", " "));
            }
          }
        }
      }
      return rules;
    }

    static boolean keeps(List<String> members, Member member) {
      for (String spec : members) {
        if (spec.equals("*") || matches(spec, member)) {
          return true;
        }
      }
      return false;
    }

    static boolean matches(String spec, Member member) {
      List<String> words = new ArrayList<>(Arrays.asList(spec.split(" ")));
      String last = words.remove(words.size() - 1);
      for (String modifier : words) {
        if (modifier.matches("public|private|protected|static|final|native|volatile|transient")
            && !Modifier.toString(member.getModifiers()).contains(modifier)) {
          return false;
        }
      }
      if (member instanceof Field) {
        return last.equals("<fields>") || last.equals(member.getName());
      }
      if (member instanceof Constructor) {
        return last.startsWith("<init>(");
      }
      return last.equals("<methods>") || last.startsWith(member.getName() + "(");
    }
  }
}
