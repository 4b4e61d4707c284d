/*
 * Stands in for a Java VM: a table of plain functions answers the JNI calls of the code under test
 * and keeps what they create and do in one Env, where a test can read it. A constructed Env wires
 * both function tables and makes itself current, so an Env must exist before any of these
 * functions runs. References handed out are plain pointers into that Env's containers, and stay
 * good until it is destroyed. Refusal counters and failure settings in the Env let a test make a
 * chosen request fail, and the calls then return null or an error code as a VM would.
 */
#include "fake_jni_env.h"

#include <algorithm>
#include <cstdarg>

#include "wipe_observer.h"

namespace fakejni {
namespace {

// The table's functions take their state from here and not from the JNIEnv they are passed, so
// only one Env can be in use at a time: a second one would take over the calls made through the
// first.
Env* g_env = nullptr;

// Serves as the constructor and the instance of OutOfMemoryError.
_jobject g_error;

// Whether the nth request from now (counted in `refuse`) is the one refused.
bool refused(int& refuse) {
  // With 3, the calls leave 2, then 1, then 0, and the third is refused. At 0 the first test stops
  // the decrement, so later requests succeed and a counter left at 0 refuses nothing.
  return refuse > 0 && --refuse == 0;
}

// Byte, char, int and object arrays share one counter, so a test's number counts the requests of
// these kinds together, in call order.
template <typename Array>
Array* new_array(std::deque<Array>& arrays, jsize length) {
  if (refused(g_env->refuse_array)) {
    return nullptr;
  }
  // A deque keeps its elements in place when it grows at the end, so pointers given out earlier
  // stay valid; a vector would move them.
  Array& array = arrays.emplace_back();
  // The new elements are zero or null, as in a fresh Java array.
  array.elements.resize(static_cast<std::size_t>(length));
  return &array;
}

jbyteArray new_byte_array(JNIEnv*, jsize length) {
  return new_array(g_env->byte_arrays, length);
}

jcharArray new_char_array(JNIEnv*, jsize length) {
  return new_array(g_env->char_arrays, length);
}

jintArray new_int_array(JNIEnv*, jsize length) {
  return new_array(g_env->int_arrays, length);
}

jobjectArray new_object_array(JNIEnv*, jsize length, jclass, jobject initial) {
  ObjectArray* array = new_array(g_env->object_arrays, length);
  if (array != nullptr) {
    std::fill(array->elements.begin(), array->elements.end(), initial);
  }
  return array;
}

void set_object_array_element(JNIEnv*, jobjectArray array, jsize index, jobject value) {
  // An index outside the array throws std::out_of_range from at(), where a VM would raise a Java
  // exception.
  static_cast<ObjectArray*>(array)->elements.at(static_cast<std::size_t>(index)) = value;
}

jstring new_string(JNIEnv*, const jchar* units, jsize length) {
  if (refused(g_env->refuse_string)) {
    return nullptr;
  }
  String& string = g_env->strings.emplace_back();
  string.text.assign(units, units + length);
  return &string;
}

// Enough for the ASCII texts the library makes this way.
jstring new_string_utf(JNIEnv* env, const char* text) {
  const std::u16string units(text, text + std::char_traits<char>::length(text));
  // Going through new_string makes these strings count towards refuse_string too.
  return new_string(env, reinterpret_cast<const jchar*>(units.data()),
                    static_cast<jsize>(units.size()));
}

// Whether `array` is one of `arrays`: a jarray does not tell its element type.
template <typename Array>
bool holds(const std::deque<Array>& arrays, jarray array) {
  return std::any_of(arrays.begin(), arrays.end(),
                     [array](const Array& held) { return &held == array; });
}

// The library asks the length of byte arrays, char arrays (a PIN) and long arrays (an outcome).
jsize get_array_length(JNIEnv*, jarray array) {
  std::size_t length = 0;
  if (holds(g_env->char_arrays, array)) {
    length = chars_of(static_cast<jcharArray>(array)).size();
  } else if (holds(g_env->long_arrays, array)) {
    length = longs_of(static_cast<jlongArray>(array)).size();
  } else {
    // Whatever is neither a char nor a long array is taken for a byte array, so an int or object
    // array must not be passed here.
    length = bytes_of(static_cast<jbyteArray>(array)).size();
  }
  return static_cast<jsize>(length);
}

void set_long_array_region(JNIEnv*, jlongArray array, jsize start, jsize length, const jlong* in) {
  // Writes to byte, char, int and long arrays add to the same count, so a test can show that
  // nothing was copied after a refusal. The range is not checked: start plus length must lie
  // within the array.
  ++g_env->region_writes;
  std::copy(in, in + length, static_cast<LongArray*>(array)->elements.begin() + start);
}

void get_byte_array_region(JNIEnv*, jbyteArray array, jsize start, jsize length, jbyte* out) {
  const auto& bytes = bytes_of(array);
  std::copy(bytes.begin() + start, bytes.begin() + start + length, out);
}

void set_byte_array_region(JNIEnv*, jbyteArray array, jsize start, jsize length, const jbyte* in) {
  ++g_env->region_writes;
  std::copy(in, in + length, static_cast<ByteArray*>(array)->elements.begin() + start);
}

void set_char_array_region(JNIEnv*, jcharArray array, jsize start, jsize length, const jchar* in) {
  ++g_env->region_writes;
  std::copy(in, in + length, static_cast<CharArray*>(array)->elements.begin() + start);
}

void get_char_array_region(JNIEnv*, jcharArray array, jsize start, jsize length, jchar* out) {
  const auto& chars = chars_of(array);
  std::copy(chars.begin() + start, chars.begin() + start + length, out);
  // Records where the PIN's characters were copied, the size in bytes and the observer's current
  // position, so that a wipe of that buffer can be matched to this copy. Four characters are
  // recorded as 8 bytes.
  g_env->char_array_copies.push_back(
      {out, static_cast<std::size_t>(length) * sizeof(jchar), wipes::now()});
}

void set_int_array_region(JNIEnv*, jintArray array, jsize start, jsize length, const jint* in) {
  ++g_env->region_writes;
  std::copy(in, in + length, static_cast<IntArray*>(array)->elements.begin() + start);
}

jsize get_string_length(JNIEnv*, jstring string) {
  return static_cast<jsize>(static_cast<String*>(string)->text.size());
}

void get_string_region(JNIEnv*, jstring string, jsize start, jsize length, jchar* out) {
  const std::u16string& text = static_cast<String*>(string)->text;
  std::copy(text.begin() + start, text.begin() + start + length, out);
  g_env->string_copies.push_back(
      {out, static_cast<std::size_t>(length) * sizeof(jchar), wipes::now()});
}

// Does nothing, so an object whose reference was deleted can still be inspected by the test.
void delete_local_ref(JNIEnv*, jobject) {}

jclass find_class(JNIEnv*, const char* name) {
  // The name is noted before the failure checks, so lookups that fail are listed as well.
  g_env->classes_found.emplace_back(name);
  const auto& missing = g_env->missing_classes;
  if (g_env->find_class_fails || std::find(missing.begin(), missing.end(), name) != missing.end()) {
    return nullptr;
  }
  Class& cls = g_env->classes.emplace_back();
  cls.name = name;
  return &cls;
}

jobject alloc_object(JNIEnv*, jclass cls) {
  if (refused(g_env->refuse_object)) {
    return nullptr;
  }
  Object& object = g_env->objects.emplace_back();
  // The object keeps its class's name only; no constructor runs and no field has an entry until it
  // is set.
  object.class_name = static_cast<Class*>(cls)->name;
  return &object;
}

jfieldID get_field_id(JNIEnv*, jclass, const char* name, const char* signature) {
  // Each lookup makes a new Field and succeeds for any name. Setters go by the name inside it, so
  // two IDs for the same name reach the same entry.
  Field& field = g_env->fields.emplace_back();
  field.name = name;
  field.signature = signature;
  return reinterpret_cast<jfieldID>(&field);
}

const std::string& field_name(jfieldID field) {
  return reinterpret_cast<const Field*>(field)->name;
}

void set_byte_field(JNIEnv*, jobject object, jfieldID field, jbyte value) {
  static_cast<Object*>(object)->bytes[field_name(field)] = value;
}

void set_long_field(JNIEnv*, jobject object, jfieldID field, jlong value) {
  static_cast<Object*>(object)->numbers[field_name(field)] = value;
}

void set_object_field(JNIEnv*, jobject object, jfieldID field, jobject value) {
  static_cast<Object*>(object)->objects[field_name(field)] = value;
}

jint register_natives(JNIEnv*, jclass, const JNINativeMethod* methods, jint count) {
  for (jint i = 0; i < count; ++i) {
    // The methods are recorded before the result is decided, so a refused registration still
    // leaves its entries in the list.
    g_env->registered.push_back({methods[i].name, methods[i].signature, methods[i].fnPtr});
  }
  if (g_env->refuse_registration > 0 && --g_env->refuse_registration == 0) {
    return JNI_ERR;
  }
  return g_env->register_result;
}

void exception_clear(JNIEnv*) {
  ++g_env->exceptions_cleared;
}

jint get_env(JavaVM*, void** env, jint) {
  *env = g_env->get();
  return JNI_OK;
}

jint attach_current_thread(JavaVM*, void** env, void*) {
  *env = g_env->get();
  return JNI_OK;
}

jmethodID get_method_id(JNIEnv*, jclass, const char*, const char*) {
  // Any non-null value will do as the ID, since new_object_v ignores it and returns the shared
  // error object.
  return reinterpret_cast<jmethodID>(&g_error);
}

jobject new_object_v(JNIEnv*, jclass, jmethodID, va_list) {
  return &g_error;
}

jint throw_error(JNIEnv*, jthrowable) {
  g_env->out_of_memory_thrown = true;
  return 0;
}

}  // namespace

Env::Env() {
  table.NewByteArray = new_byte_array;
  table.NewCharArray = new_char_array;
  table.NewIntArray = new_int_array;
  table.NewObjectArray = new_object_array;
  table.SetObjectArrayElement = set_object_array_element;
  table.NewString = new_string;
  table.NewStringUTF = new_string_utf;
  table.GetArrayLength = get_array_length;
  table.GetByteArrayRegion = get_byte_array_region;
  table.SetByteArrayRegion = set_byte_array_region;
  table.SetCharArrayRegion = set_char_array_region;
  table.GetCharArrayRegion = get_char_array_region;
  table.SetIntArrayRegion = set_int_array_region;
  table.SetLongArrayRegion = set_long_array_region;
  table.GetStringLength = get_string_length;
  table.GetStringRegion = get_string_region;
  table.DeleteLocalRef = delete_local_ref;
  table.FindClass = find_class;
  table.AllocObject = alloc_object;
  table.GetFieldID = get_field_id;
  table.SetByteField = set_byte_field;
  table.SetLongField = set_long_field;
  table.SetObjectField = set_object_field;
  table.GetMethodID = get_method_id;
  table.NewObjectV = new_object_v;
  table.Throw = throw_error;
  table.RegisterNatives = register_natives;
  table.ExceptionClear = exception_clear;
  env.functions = &table;
  vm_table.GetEnv = get_env;
  vm_table.AttachCurrentThread = attach_current_thread;
  java_vm.functions = &vm_table;
  g_env = this;
}

Env::~Env() {
  g_env = nullptr;
}

// The test's own strings and arrays are made without the refusal counters, so preparing arguments
// does not shift which request of the code under test is refused.
jstring Env::string(const std::u16string& text) {
  String& string = strings.emplace_back();
  string.text = text;
  return &string;
}

jstring Env::string(const std::string& ascii) {
  // Each char becomes one UTF-16 unit without decoding, which is right for ASCII only; other text
  // needs the u16string overload.
  return string(std::u16string(ascii.begin(), ascii.end()));
}

jbyteArray Env::byte_array(const std::vector<jbyte>& bytes) {
  ByteArray& array = byte_arrays.emplace_back();
  array.elements = bytes;
  return &array;
}

jlongArray Env::long_array(std::size_t length) {
  LongArray& array = long_arrays.emplace_back();
  array.elements.assign(length, 0);
  return &array;
}

jcharArray Env::char_array(const std::u16string& units) {
  CharArray& array = char_arrays.emplace_back();
  array.elements.assign(units.begin(), units.end());
  return &array;
}

}  // namespace fakejni
