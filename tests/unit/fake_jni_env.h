// A JNI environment in plain memory for the conversions and the natives: byte, char, int, long
// and object arrays, strings, objects with fields, and a flag for a thrown OutOfMemoryError. A
// test can make the VM refuse to create an array, a string or an object, as it does when the
// Java heap is exhausted. Shared by the unit tests and the fuzz target of the natives.
#ifndef QORV_TESTS_UNIT_FAKE_JNI_ENV_H
#define QORV_TESTS_UNIT_FAKE_JNI_ENV_H

#include <jni.h>

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace fakejni {

struct ByteArray : _jbyteArray {
  std::vector<jbyte> elements;
};
struct CharArray : _jcharArray {
  std::vector<jchar> elements;
};
struct IntArray : _jintArray {
  std::vector<jint> elements;
};
struct LongArray : _jlongArray {
  std::vector<jlong> elements;
};
struct String : _jstring {
  std::u16string text;
};
struct ObjectArray : _jobjectArray {
  std::vector<jobject> elements;
};
struct Class : _jclass {
  std::string name;
};
// What a jfieldID points to (JNI leaves its type incomplete).
struct Field {
  std::string name;
  std::string signature;
};
// An object that AllocObject made: its class, and the fields set, by name.
struct Object : _jobject {
  std::string class_name;
  std::map<std::string, jbyte> bytes;      // byte fields
  std::map<std::string, jlong> numbers;    // long fields
  std::map<std::string, jobject> objects;  // object fields
};

// A range of the caller's memory that the environment wrote, by address only, and the number
// of wipes seen by then (wipe_observer.h).
struct Region {
  const void* begin;
  std::size_t size;
  std::size_t wipes_before;
};

// What RegisterNatives was given: a method's name, signature and function.
struct Registered {
  std::string name;
  std::string signature;
  void* function;
};

// One environment at a time; it owns every object made through it. Its VM (vm()) hands it
// out to GetEnv and AttachCurrentThread.
struct Env {
  Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  ~Env();

  JNIEnv* get() { return &env; }
  JavaVM* vm() { return &java_vm; }
  jstring string(const std::u16string& text);
  jstring string(const std::string& ascii);  // each byte one UTF-16 unit
  jbyteArray byte_array(const std::vector<jbyte>& bytes);
  jcharArray char_array(const std::u16string& units);
  jlongArray long_array(std::size_t length);

  int refuse_array = 0;   // the nth array asked for from now is refused (0: none)
  int refuse_string = 0;  // the nth string asked for from now is refused (0: none)
  int refuse_object = 0;  // the nth object asked for from now is refused (0: none)
  int region_writes = 0;  // SetByteArrayRegion, SetCharArrayRegion and SetIntArrayRegion calls
  std::vector<Region> string_copies;      // where GetStringRegion wrote each string's units
  std::vector<Region> char_array_copies;  // where GetCharArrayRegion wrote each array's units
  bool out_of_memory_thrown = false;
  bool find_class_fails = false;             // FindClass gives null
  std::vector<std::string> missing_classes;  // FindClass gives null for these names only
  jint register_result = JNI_OK;             // what RegisterNatives returns
  int refuse_registration = 0;             // the nth RegisterNatives call from now fails (0: none)
  std::vector<std::string> classes_found;  // the names FindClass was asked for
  std::vector<Registered> registered;      // what RegisterNatives was given
  int exceptions_cleared = 0;              // ExceptionClear calls

  JNINativeInterface_ table{};
  JNIEnv env{};
  JNIInvokeInterface_ vm_table{};
  JavaVM java_vm{};
  std::deque<ByteArray> byte_arrays;
  std::deque<CharArray> char_arrays;
  std::deque<IntArray> int_arrays;
  std::deque<LongArray> long_arrays;
  std::deque<String> strings;
  std::deque<ObjectArray> object_arrays;
  std::deque<Class> classes;
  std::deque<Field> fields;
  std::deque<Object> objects;
};

inline const std::vector<jbyte>& bytes_of(jbyteArray array) {
  return static_cast<ByteArray*>(array)->elements;
}
inline const std::vector<jchar>& chars_of(jcharArray array) {
  return static_cast<CharArray*>(array)->elements;
}
inline const std::vector<jlong>& longs_of(jlongArray array) {
  return static_cast<LongArray*>(array)->elements;
}
inline const std::vector<jint>& ints_of(jintArray array) {
  return static_cast<IntArray*>(array)->elements;
}
inline const std::u16string& text_of(jstring string) {
  return static_cast<String*>(string)->text;
}
inline const std::vector<jobject>& elements_of(jobjectArray array) {
  return static_cast<ObjectArray*>(array)->elements;
}
inline const Object& object_of(jobject object) {
  return *static_cast<Object*>(object);
}

}  // namespace fakejni

#endif  // QORV_TESTS_UNIT_FAKE_JNI_ENV_H
