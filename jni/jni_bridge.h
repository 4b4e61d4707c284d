// The Java bridge: load and registration, the natives of org.qorv.card.Card, and the
// conversions between Java values and native memory. A conversion that returns null (or a
// native that returns early after one) leaves a Java exception pending.
#ifndef QORV_JNI_JNI_BRIDGE_H
#define QORV_JNI_JNI_BRIDGE_H

#include <jni.h>

#include <cstddef>

#include "base/log.h"
#include "card/card_ops.h"
#include "host_names.h"

#define QORV_JNI_TAG "qorv-jni:"
#define JLOGD(...) QORV_LOG(ANDROID_LOG_DEBUG, QORV_JNI_TAG, __VA_ARGS__)
#define JLOGE(...) QORV_LOG(ANDROID_LOG_ERROR, QORV_JNI_TAG, __VA_ARGS__)

extern "C" {

QORV_EXPORT extern JavaVM* pJVM;

// JNI_OnLoad is declared, and exported, by jni.h itself.
// The calling thread's environment, attaching the thread if it is not attached yet.
QORV_EXPORT JNIEnv* GetJniEnv();

QORV_EXPORT jbyteArray as_byte_array(JNIEnv* env, unsigned char* data, unsigned int length);
// A copy of the array's bytes from new[], released by the caller with delete[].
QORV_EXPORT unsigned char* as_unsigned_char_array(JNIEnv* env, jbyteArray array);
// Widens each byte to one char of the same value: no decoding, no trimming.
QORV_EXPORT jcharArray ckUTF8CharArrayToJCharArray(JNIEnv* env, const unsigned char* text,
                                                   unsigned long length);
QORV_EXPORT void throwOutOfMemoryError(JNIEnv* env);

// A new CK_VERSION / CardInfo filled from the record. Null, with the Java exception pending,
// when a host class, one of its fields or a text conversion fails; no field is set after that.
QORV_EXPORT jobject ckVersionPtrToJVersion(JNIEnv* env, const CK_VERSION* version);
QORV_EXPORT jobject ckTokenInfoPtrToJTokenInfo(JNIEnv* env, const CK_TOKEN_INFO* info);

}  // extern "C"

// Encodes UTF-16 units as standard UTF-8 into `out`, which holds at least 3 bytes per unit;
// returns the bytes written. An unpaired surrogate becomes '?'.
std::size_t encode_utf8(const jchar* units, std::size_t count, char* out);
// Decodes standard UTF-8 into UTF-16 units at `out`, which holds at least `size` units. A
// four-byte sequence gives a surrogate pair and every ill-formed sequence one U+FFFD, exactly
// as Java's new String(bytes, UTF_8) does. Returns the number of units written.
std::size_t decode_utf8(const unsigned char* bytes, std::size_t size, jchar* out);
// A Java string from bytes that claim to be UTF-8 (text from the card); null with
// OutOfMemoryError pending when it cannot be made.
jstring new_string_from_utf8(JNIEnv* env, const char* bytes, std::size_t size);
// A String[] of `length` elements, each set to "" until it is filled; null with the VM's
// exception pending when the VM cannot make it.
jobjectArray new_string_array(JNIEnv* env, jsize length);

// The natives, reached only through the method table that JNI_OnLoad registers.
jlong native_verify_pin(JNIEnv* env, jobject receiver, jstring pin);
jbyteArray native_encrypt(JNIEnv* env, jobject receiver, jstring alias, jbyteArray data,
                          jstring pin, jboolean padding);
jbyteArray native_decrypt(JNIEnv* env, jobject receiver, jstring alias, jbyteArray data,
                          jstring pin, jboolean padding);
jbyteArray native_get_cert_chain(JNIEnv* env, jobject receiver, jstring alias);
jobjectArray native_get_aliases(JNIEnv* env, jobject receiver);
jobject native_get_card_info(JNIEnv* env, jobject receiver);
// CardKeys.list(char[] pin), the one native of CardKeys.
jobject native_list_private_keys(JNIEnv* env, jclass receiver, jcharArray pin);
// CardKeys.transform: one private-key operation with the user PIN and the key's own PIN apart.
jbyteArray native_transform(JNIEnv* env, jclass receiver, jstring alias, jbyteArray data,
                            jcharArray pin, jcharArray key_pin, jboolean decrypt, jboolean padding,
                            jlongArray outcome);
// The natives of CardSession, the held session: open(char[] pin), then sign, decrypt and
// derive (an EC key's agreement with a peer's point) by a key's index with the outcome in a
// long[2], and close.
jobject native_held_open(JNIEnv* env, jclass receiver, jcharArray pin);
jbyteArray native_held_sign(JNIEnv* env, jclass receiver, jlong handle, jint key, jbyteArray data,
                            jboolean padding, jcharArray pin, jlongArray outcome);
jbyteArray native_held_decrypt(JNIEnv* env, jclass receiver, jlong handle, jint key,
                               jbyteArray data, jboolean padding, jcharArray pin,
                               jlongArray outcome);
jbyteArray native_held_derive(JNIEnv* env, jclass receiver, jlong handle, jint key,
                              jbyteArray point, jcharArray pin, jlongArray outcome);
jint native_held_close(JNIEnv* env, jclass receiver, jlong handle);

#endif  // QORV_JNI_JNI_BRIDGE_H
