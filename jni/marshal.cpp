/*
 * Copies bytes and text between Java arrays and native memory, and raises the OutOfMemoryError
 * that reports a failed copy. Each conversion returns null with a Java exception pending, so a
 * caller only tests the result and returns. The Java arrays come back as local references, while
 * the native buffer belongs to the caller.
 */
#include <cstdlib>
#include <limits>

#include "base/arrays.h"
#include "jni_bridge.h"
#include "scoped_jni.h"

extern "C" {

jbyteArray as_byte_array(JNIEnv* env, unsigned char* data, unsigned int length) {
  // jsize is signed, so a length such as 0x80000000 would turn negative in the cast below.
  if (length > static_cast<unsigned>(std::numeric_limits<jsize>::max())) {
    throwOutOfMemoryError(env);
    return nullptr;
  }
  const auto size = static_cast<jsize>(length);
  jbyteArray array = env->NewByteArray(size);
  if (array == nullptr) {
    return nullptr;  // OutOfMemoryError is pending
  }
  env->SetByteArrayRegion(array, 0, size, reinterpret_cast<const jbyte*>(data));
  return array;
}

// The length is not handed back; the caller reads it with GetArrayLength, as run_cipher does.
unsigned char* as_unsigned_char_array(JNIEnv* env, jbyteArray array) {
  const jsize length = env->GetArrayLength(array);
  // A length below 0 is no array the VM gives; it asks for no memory.
  unsigned char* buffer = new_array<unsigned char>(length > 0 ? length : 0).release();
  if (buffer == nullptr) {
    throwOutOfMemoryError(env);
    return nullptr;
  }
  env->GetByteArrayRegion(array, 0, length, reinterpret_cast<jbyte*>(buffer));
  return buffer;
}

jcharArray ckUTF8CharArrayToJCharArray(JNIEnv* env, const unsigned char* text,
                                       unsigned long length) {
  if (length > static_cast<unsigned long>(std::numeric_limits<jsize>::max())) {
    throwOutOfMemoryError(env);
    return nullptr;
  }
  // malloc(0) may return null, which would pass for exhausted memory, so empty text still asks for
  // one jchar.
  auto* chars = static_cast<jchar*>(std::malloc((length > 0 ? length : 1) * sizeof(jchar)));
  if (chars == nullptr) {
    throwOutOfMemoryError(env);
    return nullptr;
  }
  for (unsigned long i = 0; i < length; ++i) {
    chars[i] = text[i];  // zero extension: bytes 0x00-0xFF become U+0000-U+00FF
  }
  const auto size = static_cast<jsize>(length);
  jcharArray array = env->NewCharArray(size);
  // When NewCharArray fails, its exception stays pending and control still reaches the free below.
  if (array != nullptr) {
    env->SetCharArrayRegion(array, 0, size, chars);
  }
  std::free(chars);
  return array;
}

void throwOutOfMemoryError(JNIEnv* env) {
  ScopedLocalRef<jclass> error_class(env, env->FindClass("java/lang/OutOfMemoryError"));
  if (!error_class) {
    return;  // FindClass left its own error pending
  }
  jmethodID constructor = env->GetMethodID(error_class.get(), "<init>", "()V");
  if (constructor == nullptr) {
    return;
  }
  ScopedLocalRef<jthrowable> error(
      env, static_cast<jthrowable>(env->NewObject(error_class.get(), constructor)));
  if (error) {
    env->Throw(error.get());
  }
}

}  // extern "C"
