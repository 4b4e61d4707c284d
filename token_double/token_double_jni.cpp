// JNI face of the token double for JVM tests: the static natives of org.qorv.test.TokenDouble.
// It shares the double's one token with the libqorv-jni.so that is linked against it.
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "token_double.h"

namespace td = tokendouble;

namespace {

// A null array gives empty bytes, so the double cannot tell null from empty. The bytes are copied,
// so nothing has to be released to the VM.
td::Bytes bytes_of(JNIEnv* env, jbyteArray array) {
  td::Bytes bytes;
  if (array != nullptr) {
    bytes.resize(static_cast<std::size_t>(env->GetArrayLength(array)));
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<jbyte*>(bytes.data()));
  }
  return bytes;
}

void throw_illegal_argument(JNIEnv* env, const std::string& message) {
  jclass error = env->FindClass("java/lang/IllegalArgumentException");
  if (error != nullptr) {
    // ThrowNew only leaves the exception pending and the native code runs on, so callers have to
    // return to Java soon afterwards. If the class was not found, the exception of FindClass is
    // pending instead.
    env->ThrowNew(error, message.c_str());
    env->DeleteLocalRef(error);
  }
}

// The double's function of a PKCS #11 name such as "C_Login"; false (with an exception
// pending) for a name the double does not know.
bool function_of(JNIEnv* env, jstring name, td::Fn* fn) {
  const char* chars = env->GetStringUTFChars(name, nullptr);
  // Null means that the VM could not supply the characters, and its own exception is already
  // pending.
  if (chars == nullptr) {
    return false;
  }
  // The name is copied so that the VM's characters can be released at once, before the search can
  // leave by either of its returns.
  const std::string wanted(chars);
  env->ReleaseStringUTFChars(name, chars);
  for (int i = 0; i < static_cast<int>(td::Fn::kCount); ++i) {
    // The match is exact, prefix and case included: "C_Login" is found and "Login" is not. The
    // position in the table of names is the enum value.
    if (wanted == td::name(static_cast<td::Fn>(i))) {
      *fn = static_cast<td::Fn>(i);
      return true;
    }
  }
  throw_illegal_argument(env, "the token double has no function " + wanted);
  return false;
}

std::string text_of(const td::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Null means that the VM could not make the array, with its exception pending. Size 0 gives an
// array of length 0, not null.
jbyteArray new_byte_array(JNIEnv* env, const std::uint8_t* bytes, std::size_t size) {
  const auto length = static_cast<jsize>(size);
  jbyteArray array = env->NewByteArray(length);
  if (array != nullptr) {
    env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes));
  }
  return array;
}

jbyteArray new_byte_array(JNIEnv* env, const td::Bytes& bytes) {
  return new_byte_array(env, bytes.data(), bytes.size());
}

// An array of `count` elements of the class `element_class`, each made by `element(i)`;
// null when the VM cannot make one (its exception pending).
template <typename Element>
jobjectArray new_object_array(JNIEnv* env, const char* element_class, std::size_t count,
                              const Element& element) {
  // FindClass takes a class as "java/lang/String" and an array type by its descriptor, such as
  // "[B" for byte[].
  jclass cls = env->FindClass(element_class);
  if (cls == nullptr) {
    return nullptr;
  }
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(count), cls, nullptr);
  env->DeleteLocalRef(cls);
  // The test of `array` covers a failed NewObjectArray: the loop is skipped and null is returned.
  for (std::size_t i = 0; array != nullptr && i < count; ++i) {
    jobject value = element(i);
    if (value == nullptr) {
      // The element's maker has left an exception pending, so no more JNI calls are made and the
      // half-filled array is given up.
      return nullptr;
    }
    env->SetObjectArrayElement(array, static_cast<jsize>(i), value);
    // The array now keeps the element alive. Without this each element would hold a local
    // reference until the native returns, and JNI promises room for only 16 unless more is asked
    // for; a long journal would pass that.
    env->DeleteLocalRef(value);
  }
  return array;
}

// The token's first object of class `cls` labelled `label`; null when it has none.
const td::Object* object_labelled(CK_OBJECT_CLASS cls, const std::string& label) {
  // The first match in the order of adding wins when labels repeat. The pointer leads into the
  // token's list, so use it before anything is added or reset.
  for (const td::Object& object : td::token().objects) {
    if (object.cls == cls && object.label == label) {
      return &object;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_org_qorv_test_TokenDouble_reset(JNIEnv* /*env*/, jclass /*cls*/) {
  td::reset();
}

JNIEXPORT jlong JNICALL Java_org_qorv_test_TokenDouble_addCertificate(JNIEnv* env, jclass /*cls*/,
                                                                      jbyteArray label,
                                                                      jbyteArray value) {
  // The handle travels as a signed jlong and is cast back by the other natives. Where CK_ULONG has
  // 64 bits, a handle of all ones shows in Java as -1 and returns unchanged. The label comes as
  // bytes, which avoids the modified UTF-8 of JNI strings.
  return static_cast<jlong>(
      td::add_certificate(text_of(bytes_of(env, label)), bytes_of(env, value)));
}

JNIEXPORT jlong JNICALL Java_org_qorv_test_TokenDouble_addPrivateKey(JNIEnv* env, jclass /*cls*/,
                                                                     jbyteArray label,
                                                                     jbyteArray modulus,
                                                                     jbyteArray output) {
  // A null or empty modulus gives a key without CKA_MODULUS, and a null or empty output leaves the
  // result to key_output().
  return static_cast<jlong>(td::add_private_key(text_of(bytes_of(env, label)),
                                                bytes_of(env, modulus), bytes_of(env, output)));
}

JNIEXPORT void JNICALL Java_org_qorv_test_TokenDouble_setAttribute(JNIEnv* env, jclass /*cls*/,
                                                                   jlong object, jlong type,
                                                                   jbyteArray value) {
  // The bytes are stored as they come, so a number such as CKA_KEY_TYPE must have the size and
  // byte order of a native CK_ULONG to be understood. A null value stores an attribute of no
  // bytes, which the object then has.
  td::set_attribute(static_cast<CK_OBJECT_HANDLE>(object), static_cast<CK_ATTRIBUTE_TYPE>(type),
                    bytes_of(env, value));
}

JNIEXPORT void JNICALL Java_org_qorv_test_TokenDouble_setOwnPin(JNIEnv* env, jclass /*cls*/,
                                                                jlong key, jbyteArray pin) {
  // A null or empty PIN takes the key's own PIN away again, and its login goes back to the user
  // PIN.
  td::set_own_pin(static_cast<CK_OBJECT_HANDLE>(key), text_of(bytes_of(env, pin)));
}

JNIEXPORT jint JNICALL Java_org_qorv_test_TokenDouble_ownTriesLeft(JNIEnv* /*env*/, jclass /*cls*/,
                                                                   jlong key) {
  // Gives -1 when the handle names no object.
  return td::own_tries_left(static_cast<CK_OBJECT_HANDLE>(key));
}

JNIEXPORT void JNICALL Java_org_qorv_test_TokenDouble_fail(JNIEnv* env, jclass /*cls*/,
                                                           jstring function, jlong rv, jint nth) {
  td::Fn fn{};
  // For an unknown name nothing is scripted, and Java sees the IllegalArgumentException once this
  // returns.
  if (function_of(env, function, &fn)) {
    // The code comes as a jlong because vendor codes start at 0x80000000, which a positive jint
    // cannot hold. For `nth`, 1 is the next call and 0 is every call from now on.
    td::fail(fn, static_cast<CK_RV>(rv), nth);
  }
}

JNIEXPORT void JNICALL Java_org_qorv_test_TokenDouble_failAlways(JNIEnv* env, jclass /*cls*/,
                                                                 jstring function, jlong rv) {
  td::Fn fn{};
  if (function_of(env, function, &fn)) {
    td::fail_always(fn, static_cast<CK_RV>(rv));
  }
}

JNIEXPORT void JNICALL Java_org_qorv_test_TokenDouble_answer(JNIEnv* env, jclass /*cls*/,
                                                             jstring function, jlong value,
                                                             jint nth) {
  td::Fn fn{};
  if (function_of(env, function, &fn)) {
    // A value of -1 becomes all ones, which is how PKCS #11 writes CK_UNAVAILABLE_INFORMATION.
    td::answer(fn, static_cast<CK_ULONG>(value), nth);
  }
}

JNIEXPORT jbyteArray JNICALL Java_org_qorv_test_TokenDouble_defaultPin(JNIEnv* env,
                                                                       jclass /*cls*/) {
  // The conversion goes through std::string, so the closing zero byte is left out: "1234" arrives
  // as four bytes.
  return new_byte_array(env, td::bytes_of(td::kDefaultPin));
}

JNIEXPORT void JNICALL Java_org_qorv_test_TokenDouble_setPin(JNIEnv* env, jclass /*cls*/,
                                                             jbyteArray pin) {
  // Writes straight into the token without the double's mutex, as the other setters through
  // token() do, so set it while no other thread is calling the module.
  td::token().pin = text_of(bytes_of(env, pin));
}

JNIEXPORT void JNICALL Java_org_qorv_test_TokenDouble_setTriesLeft(JNIEnv* /*env*/, jclass /*cls*/,
                                                                   jint tries) {
  // Stored as given, with no check of its range, and the PIN stays as it is.
  td::token().tries_left = tries;
}

JNIEXPORT jint JNICALL Java_org_qorv_test_TokenDouble_triesLeft(JNIEnv* /*env*/, jclass /*cls*/) {
  return td::token().tries_left;
}

JNIEXPORT void JNICALL Java_org_qorv_test_TokenDouble_setDeviceError(JNIEnv* /*env*/,
                                                                     jclass /*cls*/,
                                                                     jlong device_error) {
  // Passing -1 gives all ones, the default, which makes the session information show the tries
  // left again.
  td::token().device_error = static_cast<CK_ULONG>(device_error);
}

JNIEXPORT void JNICALL Java_org_qorv_test_TokenDouble_setSlots(JNIEnv* env, jclass /*cls*/,
                                                               jlongArray slots) {
  // The array must not be null: its length is read straight away, unlike in bytes_of().
  std::vector<jlong> values(static_cast<std::size_t>(env->GetArrayLength(slots)));
  env->GetLongArrayRegion(slots, 0, static_cast<jsize>(values.size()), values.data());
  // Replaces the whole list, keeps its order and converts each jlong to a CK_SLOT_ID. An empty
  // array leaves no slot with a token.
  td::token().slots.assign(values.begin(), values.end());
}

JNIEXPORT void JNICALL Java_org_qorv_test_TokenDouble_setTokenInfo(JNIEnv* env, jclass /*cls*/,
                                                                   jbyteArray record) {
  const td::Bytes bytes = bytes_of(env, record);
  // The record is copied over the struct byte for byte, so it must have this build's size and
  // layout. With any other size the token's information stays as it was.
  if (bytes.size() != sizeof(CK_TOKEN_INFO)) {
    throw_illegal_argument(
        env, "a token information record has " + std::to_string(sizeof(CK_TOKEN_INFO)) + " bytes");
    return;
  }
  std::memcpy(&td::token().info, bytes.data(), bytes.size());
}

JNIEXPORT jobjectArray JNICALL Java_org_qorv_test_TokenDouble_calls(JNIEnv* env, jclass /*cls*/) {
  // Works on a copy of the list, so the count given to the array and the elements read later agree
  // even if the journal grows meanwhile.
  const std::vector<td::Fn> calls = td::calls();
  return new_object_array(env, "java/lang/String", calls.size(),
                          [&](std::size_t i) { return env->NewStringUTF(td::name(calls[i])); });
}

JNIEXPORT jboolean JNICALL Java_org_qorv_test_TokenDouble_initialized(JNIEnv* /*env*/,
                                                                      jclass /*cls*/) {
  return td::initialized() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_org_qorv_test_TokenDouble_openSessions(JNIEnv* /*env*/,
                                                                   jclass /*cls*/) {
  return td::open_sessions();
}

JNIEXPORT jboolean JNICALL Java_org_qorv_test_TokenDouble_loggedIn(JNIEnv* /*env*/,
                                                                   jclass /*cls*/) {
  return td::logged_in() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_org_qorv_test_TokenDouble_leftToFinalize(JNIEnv* /*env*/,
                                                                     jclass /*cls*/) {
  return td::left_to_finalize();
}

JNIEXPORT jbyteArray JNICALL Java_org_qorv_test_TokenDouble_tokenPin(JNIEnv* env, jclass /*cls*/) {
  // Returns the PIN as it stands now, after any change, where defaultPin gives that of a fresh
  // token.
  return new_byte_array(env, td::bytes_of(td::token().pin));
}

JNIEXPORT jbyteArray JNICALL Java_org_qorv_test_TokenDouble_tokenInfo(JNIEnv* env, jclass /*cls*/) {
  const CK_TOKEN_INFO& info = td::token().info;
  // Hands out the raw bytes of the struct, in the same form that setTokenInfo takes, so a test can
  // read the record, change a field and write it back.
  return new_byte_array(env, reinterpret_cast<const std::uint8_t*>(&info), sizeof info);
}

JNIEXPORT jobjectArray JNICALL Java_org_qorv_test_TokenDouble_certificateLabels(JNIEnv* env,
                                                                                jclass /*cls*/) {
  // The labels are gathered first because a Java array needs its length when it is made, and only
  // some of the objects are certificates.
  std::vector<td::Bytes> labels;
  for (const td::Object& object : td::token().objects) {
    if (object.cls == CKO_CERTIFICATE) {
      labels.push_back(td::bytes_of(object.label));
    }
  }
  return new_object_array(env, "[B", labels.size(),
                          [&](std::size_t i) { return new_byte_array(env, labels[i]); });
}

JNIEXPORT jbyteArray JNICALL Java_org_qorv_test_TokenDouble_certificateValue(JNIEnv* env,
                                                                             jclass /*cls*/,
                                                                             jbyteArray label) {
  const td::Object* found = object_labelled(CKO_CERTIFICATE, text_of(bytes_of(env, label)));
  // Null means that no certificate has this label; a certificate without a value gives an empty
  // array.
  return found != nullptr ? new_byte_array(env, found->value) : nullptr;
}

JNIEXPORT jbyteArray JNICALL Java_org_qorv_test_TokenDouble_keyModulus(JNIEnv* env, jclass /*cls*/,
                                                                       jbyteArray label) {
  const td::Object* found = object_labelled(CKO_PRIVATE_KEY, text_of(bytes_of(env, label)));
  // A key without a modulus gives an empty array, and an unknown label gives null. The bytes are
  // those stored, with any leading zeros that key_output() does not count.
  return found != nullptr ? new_byte_array(env, found->modulus) : nullptr;
}

JNIEXPORT jbyteArray JNICALL Java_org_qorv_test_TokenDouble_keyOutput(JNIEnv* env, jclass /*cls*/,
                                                                      jstring function,
                                                                      jbyteArray label,
                                                                      jbyteArray input) {
  td::Fn fn{};
  // Null comes back here with an exception pending, while the null for an unknown label below
  // comes without one.
  if (!function_of(env, function, &fn)) {
    return nullptr;
  }
  const td::Object* found = object_labelled(CKO_PRIVATE_KEY, text_of(bytes_of(env, label)));
  // Works out the expected result with the double's own rule, so that tests need not repeat it.
  // "C_Sign" takes the signing path, and any other known name is treated like decryption.
  return found != nullptr ? new_byte_array(env, td::key_output(fn, *found, bytes_of(env, input)))
                          : nullptr;
}

JNIEXPORT jstring JNICALL Java_org_qorv_test_TokenDouble_madeUpLabel(JNIEnv* env, jclass /*cls*/,
                                                                     jint nth) {
  // The count starts at 0, so 3 gives "cert-3". The label is plain ASCII, which NewStringUTF takes
  // unchanged.
  return env->NewStringUTF(td::made_up_label(static_cast<std::size_t>(nth)).c_str());
}

}  // extern "C"
