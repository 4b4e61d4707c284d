// Java objects that the library makes without a constructor (AllocObject) and fills field by
// field, looking each field up by name: the records the host classes declare for it.
#ifndef QORV_JNI_FILLED_OBJECT_H
#define QORV_JNI_FILLED_OBJECT_H

#include <jni.h>

#include "pkcs11/pkcs11.h"
#include "scoped_jni.h"

// The object being filled and its class. Each setter below looks its field up, converts the
// value and stores it; it returns false, with a Java exception pending, when the field is
// missing or the conversion failed, and the filling stops there.
struct Target {
  JNIEnv* env;
  jclass cls;
  jobject object;
};

// A field of a host class, by its row in jni/host_names.h; QORV_FIELD_CONSTANT makes the
// constant k_<name> of each row of a QORV_<X>_FIELDS table.
struct Field {
  const char* name;
  const char* type;
};
#define QORV_FIELD_CONSTANT(name, type) constexpr Field k_##name{#name, type};

inline jfieldID field_id(const Target& t, const Field& field) {
  return t.env->GetFieldID(t.cls, field.name, field.type);
}

inline bool set_long(const Target& t, const char* name, CK_ULONG value) {
  const jfieldID field = t.env->GetFieldID(t.cls, name, "J");
  if (field != nullptr) {
    t.env->SetLongField(t.object, field, static_cast<jlong>(value));
  }
  return field != nullptr;
}

// Stores a converted value, a new local reference that is released here (null when the
// conversion failed).
inline bool set_object(const Target& t, jfieldID field, jobject converted) {
  const ScopedLocalRef<jobject> value(t.env, converted);
  if (value) {
    t.env->SetObjectField(t.object, field, value.get());
  }
  return static_cast<bool>(value);
}

// A new object of `class_name`, made without running a constructor and filled by `fill`;
// null, with the exception pending, when the class, the object or the filling fails.
template <typename Fill>
jobject new_filled_object(JNIEnv* env, const char* class_name, const Fill& fill) {
  const ScopedLocalRef<jclass> cls(env, env->FindClass(class_name));
  if (!cls) {
    return nullptr;
  }
  ScopedLocalRef<jobject> object(env, env->AllocObject(cls.get()));
  if (!object || !fill(Target{env, cls.get(), object.get()})) {
    return nullptr;
  }
  return object.release();
}

#endif  // QORV_JNI_FILLED_OBJECT_H
