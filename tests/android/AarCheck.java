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
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;

/**
 * Opens the AAR and checks what an app's build and the device's loader rely on: its entries,
 * the manifest, Java 8 class files, an AArch64 library without debug sections, and that every
 * class, field and method that the library looks up by name in its sources is kept by a rule
 * of proguard.txt (an app's release build would otherwise rename or drop it).
 *
 * <p>java AarCheck.java AAR JNI_SOURCE_DIR... ; exits 1 naming every fault.
 */
public class AarCheck {
  static final Set<String> ENTRIES =
      Set.of("AndroidManifest.xml", "classes.jar", "proguard.txt", "R.txt",
             "jni/arm64-v8a/libqorv-jni.so");
  static final int JAVA_8 = 52;
  static final int EM_AARCH64 = 183;

  final List<String> faults = new ArrayList<>();

  public static void main(String[] args) throws Exception {
    AarCheck check = new AarCheck();
    Map<String, byte[]> aar = unzip(Files.readAllBytes(Path.of(args[0])));
    List<Path> sourceDirs = new ArrayList<>();
    for (int i = 1; i < args.length; i++) {
      sourceDirs.add(Path.of(args[i]));
    }
    check.entries(aar);
    check.manifest(aar.get("AndroidManifest.xml"));
    Map<String, byte[]> classes = unzip(aar.getOrDefault("classes.jar", new byte[0]));
    check.classVersions(classes);
    check.library(aar.get("jni/arm64-v8a/libqorv-jni.so"));
    Lookups lookups = Lookups.read(sourceDirs);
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
                      + " (%d classes, %d fields, %d methods, %d natives looked up by name)%n",
                      args[0], lookups.classes.size(), lookups.fields.size(),
                      lookups.methods.size(), lookups.natives.size());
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
    for (String name : ENTRIES) {
      if (!aar.containsKey(name)) {
        faults.add("the AAR lacks " + name);
      }
    }
    for (String name : aar.keySet()) {
      if (!ENTRIES.contains(name)) {
        faults.add("the AAR holds " + name + ", which is not designed to ship");
      }
    }
  }

  void manifest(byte[] xml) {
    String text = xml == null ? "" : new String(xml, StandardCharsets.UTF_8);
    if (!text.matches("(?s).*<manifest[^>]*\\spackage=\"org\\.qorv\\.card\".*")) {
      faults.add("AndroidManifest.xml does not name the package org.qorv.card");
    }
    if (!text.matches("(?s).*<uses-sdk[^>]*android:minSdkVersion=\"26\".*")) {
      faults.add("AndroidManifest.xml does not say minSdkVersion 26");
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
      int start = (int) (names + nameOffset);
      int end = start;
      while (elf.get(end) != 0) {
        end++;
      }
      result.add(new String(elf.array(), start, end - start, StandardCharsets.US_ASCII));
    }
    return result;
  }

  void keepRules(String proguard, Lookups lookups, Path jar) throws Exception {
    Map<String, List<String>> rules = KeepRules.parse(proguard);
    try (URLClassLoader loader = new URLClassLoader(new URL[] {jar.toUri().toURL()}, null)) {
      Map<String, Class<?>> found = new LinkedHashMap<>();
      for (String name : lookups.classes) {
        String javaName = name.replace('/', '.');
        if (Lookups.isPlatform(name)) {
          continue;
        }
        if (!rules.containsKey(javaName)) {
          faults.add("the library finds class " + javaName + ", which no -keep rule keeps");
        }
        try {
          found.put(javaName, Class.forName(javaName, false, loader));
        } catch (ClassNotFoundException e) {
          faults.add("the library finds class " + javaName + ", which classes.jar lacks");
        }
      }
      for (Lookup field : lookups.fields) {
        members(field, found, rules, type -> fieldsNamed(type, field.name));
      }
      for (Lookup method : lookups.methods) {
        members(method, found, rules, type -> methodsNamed(type, method.name, false));
      }
      for (Lookup method : lookups.natives) {
        members(method, found, rules, type -> methodsNamed(type, method.name, true));
      }
    }
  }

  interface Declared {
    List<Member> in(Class<?> type);
  }

  /**
   * A looked-up member must be declared in its class (or, where the sources do not tell the
   * class, in one of the classes the library finds) and kept there by a rule.
   */
  void members(Lookup lookup, Map<String, Class<?>> found, Map<String, List<String>> rules,
               Declared declared) {
    if (lookup.owner != null && Lookups.isPlatform(lookup.owner)) {
      return;
    }
    boolean declaredSomewhere = false;
    for (Class<?> type : found.values()) {
      if (lookup.owner != null && !type.getName().equals(lookup.owner.replace('/', '.'))) {
        continue;
      }
      for (Member member : declared.in(type)) {
        declaredSomewhere = true;
        if (!KeepRules.keeps(rules.getOrDefault(type.getName(), List.of()), member)) {
          faults.add("the library looks up " + lookup + ", and no -keep rule keeps "
                     + type.getName() + "." + lookup.name);
        }
      }
    }
    if (!declaredSomewhere) {
      faults.add("the library looks up " + lookup + ", which no class it finds declares");
    }
  }

  static List<Member> fieldsNamed(Class<?> type, String name) {
    List<Member> result = new ArrayList<>();
    for (Field field : type.getDeclaredFields()) {
      if (field.getName().equals(name)) {
        result.add(field);
      }
    }
    return result;
  }

  static List<Member> methodsNamed(Class<?> type, String name, boolean nativeOnly) {
    List<Member> result = new ArrayList<>();
    if (name.equals("<init>")) {
      result.addAll(Arrays.asList(type.getDeclaredConstructors()));
    }
    for (Method method : type.getDeclaredMethods()) {
      if (method.getName().equals(name)
          && (!nativeOnly || Modifier.isNative(method.getModifiers()))) {
        result.add(method);
      }
    }
    return result;
  }

  /** One lookup by name: what kind, the name, and its class where the sources tell it. */
  static final class Lookup {
    final String kind;
    final String name;
    final String owner;

    Lookup(String kind, String name, String owner) {
      this.kind = kind;
      this.name = name;
      this.owner = owner;
    }

    @Override
    public String toString() {
      return kind + " " + (owner == null ? "" : owner.replace('/', '.') + ".") + name;
    }
  }

  /**
   * The names that the library's C++ sources look up: FindClass's class names, GetFieldID's
   * field names, GetMethodID's method names, and the names in JNINativeMethod tables. An
   * argument is a string literal, a macro of literals, or a parameter of the function the
   * call is in, whose value is then read at every call of that function.
   */
  static final class Lookups {
    final Set<String> classes = new LinkedHashSet<>();
    final List<Lookup> fields = new ArrayList<>();
    final List<Lookup> methods = new ArrayList<>();
    final List<Lookup> natives = new ArrayList<>();
    final Map<String, String> macros = new LinkedHashMap<>();
    String code = "";

    static final Pattern DEFINE =
        Pattern.compile("(?m)^[ \\t]*#[ \\t]*define[ \\t]+(\\w+)[ \\t]+((?:\"[^\"]*\"|\\w+|[ \\t])+)$");
    static final Pattern CALL = Pattern.compile(
        "\\b(FindClass|GetFieldID|GetStaticFieldID|GetMethodID|GetStaticMethodID|RegisterNatives)"
        + "\\s*\\(");
    static final Pattern FUNCTION = Pattern.compile("\\b(\\w+)\\s*\\(([^()]*)\\)\\s*(?:const\\s*)?\\{");
    static final Pattern TABLE =
        Pattern.compile("JNINativeMethod\\s+\\w+\\s*\\[\\s*\\]\\s*=\\s*\\{");

    static boolean isPlatform(String name) {
      return name.matches("(java|javax|android|dalvik)/.*");
    }

    static Lookups read(List<Path> dirs) throws IOException {
      Lookups lookups = new Lookups();
      StringBuilder all = new StringBuilder();
      for (Path dir : dirs) {
        try (Stream<Path> files = Files.list(dir)) {
          for (Path file : (Iterable<Path>) files.sorted()::iterator) {
            if (file.toString().matches(".*\\.(cpp|h)$")) {
              all.append(Files.readString(file)).append('\n');
            }
          }
        }
      }
      lookups.code = all.toString().replaceAll("(?m)//.*$", "");
      lookups.scan();
      return lookups;
    }

    void scan() {
      Matcher define = DEFINE.matcher(code);
      while (define.find()) {
        macros.put(define.group(1), define.group(2).trim());
      }
      Matcher call = CALL.matcher(code);
      while (call.find()) {
        if (insideString(call.start())) {
          continue;  // a log line that names the call
        }
        List<String> args = arguments(call.end());
        String kind = call.group(1);
        if (kind.equals("FindClass")) {
          classes.addAll(values(args.get(0), call.start()));
        } else if (kind.equals("RegisterNatives")) {
          continue;  // the names come from the tables below
        } else {
          String owner = ownerOf(args.get(0), call.start());
          List<Lookup> into = kind.contains("Field") ? fields : methods;
          for (String name : values(args.get(1), call.start())) {
            into.add(new Lookup(kind.contains("Field") ? "field" : "method", name, owner));
          }
        }
      }
      Matcher table = TABLE.matcher(code);
      while (table.find()) {
        for (String row : arguments(table.end(), '{', '}')) {
          String inner = row.replaceFirst("^\\s*(\\{|\\w+\\s*\\()", "");
          String first = inner.split(",")[0];
          for (String name : values(first, table.start())) {
            natives.add(new Lookup("native method", name, null));
          }
        }
      }
    }

    /** The top-level, comma-separated arguments after an opening bracket at `start`. */
    List<String> arguments(int start) {
      return arguments(start, '(', ')');
    }

    List<String> arguments(int start, char open, char close) {
      List<String> args = new ArrayList<>();
      int depth = 0;
      StringBuilder current = new StringBuilder();
      for (int i = start; i < code.length(); i++) {
        char c = code.charAt(i);
        if (c == '"') {
          int end = code.indexOf('"', i + 1);
          current.append(code, i, end + 1);
          i = end;
          continue;
        }
        if (c == '(' || c == '{' || c == '[') {
          depth++;
        } else if (c == ')' || c == '}' || c == ']') {
          if (depth == 0) {
            break;
          }
          depth--;
        } else if (c == ',' && depth == 0) {
          args.add(current.toString().trim());
          current.setLength(0);
          continue;
        }
        current.append(c);
      }
      if (!current.toString().isBlank()) {
        args.add(current.toString().trim());
      }
      return args;
    }

    /** The strings an argument can be, read at the call that stands at `at`. */
    List<String> values(String argument, int at) {
      String literal = literal(argument);
      if (literal != null) {
        return List.of(literal);
      }
      Matcher function = enclosingFunction(at);
      String parameter = argument.trim();
      if (function == null || !parameter.matches("\\w+")) {
        return List.of("<unreadable: " + argument + ">");
      }
      String[] parameters = function.group(2).split(",");
      for (int index = 0; index < parameters.length; index++) {
        if (parameters[index].trim().matches(".*\\b" + parameter)) {
          return valuesAtCalls(function.group(1), index, function.start());
        }
      }
      return List.of("<unreadable: " + argument + ">");
    }

    /** The argument at `index` of every call of `name` outside its own definition. */
    List<String> valuesAtCalls(String name, int index, int definition) {
      List<String> result = new ArrayList<>();
      Matcher call = Pattern.compile("\\b" + name + "\\s*\\(").matcher(code);
      while (call.find()) {
        if (call.start() == definition || isDefinition(call)) {
          continue;
        }
        List<String> args = arguments(call.end());
        if (args.size() > index) {
          result.addAll(values(args.get(index), call.start()));
        }
      }
      return result;
    }

    boolean isDefinition(Matcher call) {
      Matcher function = FUNCTION.matcher(code);
      return function.find(call.start()) && function.start() == call.start();
    }

    /** The string that a literal or a macro of literals and macros spells, else null. */
    String literal(String argument) {
      StringBuilder text = new StringBuilder();
      Matcher token = Pattern.compile("\\s*(\"([^\"]*)\"|(\\w+))").matcher(argument.trim());
      int end = 0;
      while (token.lookingAt()) {
        if (token.group(2) != null) {
          text.append(token.group(2));
        } else if (macros.containsKey(token.group(3))) {
          String expanded = literal(macros.get(token.group(3)));
          if (expanded == null) {
            return null;
          }
          text.append(expanded);
        } else {
          return null;
        }
        end = token.end();
        token.region(end, argument.trim().length());
      }
      return end == argument.trim().length() && end > 0 ? text.toString() : null;
    }

    /** The last function definition that starts before `at`. */
    Matcher enclosingFunction(int at) {
      Matcher function = FUNCTION.matcher(code);
      int start = -1;
      while (function.find() && function.start() < at) {
        if (!function.group(1).matches("if|for|while|switch|catch")) {
          start = function.start();
        }
      }
      if (start < 0) {
        return null;
      }
      function.find(start);
      return function;
    }

    /** Whether `at` lies inside a string literal of its line. */
    boolean insideString(int at) {
      int quotes = 0;
      for (int i = code.lastIndexOf('\n', at) + 1; i < at; i++) {
        if (code.charAt(i) == '"' && code.charAt(i - 1) != '\\') {
          quotes++;
        }
      }
      return quotes % 2 == 1;
    }

    /**
     * The class of a jclass argument written as `var` or `var.get()`, where `var` is made from
     * FindClass in the same function; null when the sources do not tell it this way.
     */
    String ownerOf(String argument, int at) {
      Matcher variable = Pattern.compile("(\\w+)(?:\\.get\\(\\))?").matcher(argument.trim());
      Matcher function = enclosingFunction(at);
      if (!variable.matches() || function == null) {
        return null;
      }
      String body = code.substring(function.start(), at);
      Matcher made = Pattern.compile("\\b" + variable.group(1) + "\\s*[({=][^;]*FindClass\\s*\\(")
                         .matcher(body);
      if (!made.find()) {
        return null;
      }
      List<String> names = values(arguments(function.start() + made.end()).get(0),
                                  function.start() + made.end());
      return names.size() == 1 ? names.get(0) : null;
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
