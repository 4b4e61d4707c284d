// The names by which the library finds the host classes and their members: the classes it
// finds (FindClass), the natives it registers on them (RegisterNatives) and the fields it fills
// (GetFieldID). An app's release build must keep each of these names (aar/proguard.txt), so
// this file is their one source: the library's code takes every such name from here, and the
// AAR check (tests/android/AarCheck.java) reads the same rows to prove that a rule keeps each
// one and that classes.jar declares it with that signature.
//
// The check reads this file as data, so it keeps to a few forms, each a #define:
//   QORV_<X>_CLASS            a class: its JNI name, string literals and these macros only
//   QORV_<X>_NATIVES(ROW)     natives of QORV_<X>_CLASS: ROW("name", "JNI signature", function)
//   QORV_<X>_FIELDS(ROW)      fields of QORV_<X>_CLASS: ROW(name, "JNI type"), the name spelt
//                             as the Java field (and as the record's member it is filled from)
//   QORV_<X>_METHODS(ROW)     methods of QORV_<X>_CLASS that are called: ROW("name", "signature")
//   QORV_<X>_SIGNATURE        a string used in the rows above
// A new lookup of a host name is a row here; the check then fails until a keep rule keeps it.
// The platform's own classes (java/lang/String, ...) are looked up by their literal names:
// no shrinker renames them.
#ifndef QORV_JNI_HOST_NAMES_H
#define QORV_JNI_HOST_NAMES_H

// The JNI path of the package that holds the host classes, a build-time constant (CMake's
// QORV_HOST_PACKAGE).
#ifndef QORV_HOST_PACKAGE
#define QORV_HOST_PACKAGE "org/qorv/card"
#endif

#define QORV_CARD_CLASS QORV_HOST_PACKAGE "/Card"
#define QORV_CIPHER_SIGNATURE "(Ljava/lang/String;[BLjava/lang/String;Z)[B"
// The natives of Card, in the order they are registered.
#define QORV_CARD_NATIVES(ROW)                                         \
  ROW("verifyPIN", "(Ljava/lang/String;)J", native_verify_pin)         \
  ROW("encrypt", QORV_CIPHER_SIGNATURE, native_encrypt)                \
  ROW("decrypt", QORV_CIPHER_SIGNATURE, native_decrypt)                \
  ROW("getCertChain", "(Ljava/lang/String;)[B", native_get_cert_chain) \
  ROW("getAliases", "()[Ljava/lang/String;", native_get_aliases)       \
  ROW("getCardInfo", "()Ljava/lang/Object;", native_get_card_info)

// The private-key listing, registered on its own class when the app holds it (jni/load.cpp).
#define QORV_CARD_KEYS_CLASS QORV_HOST_PACKAGE "/CardKeys"
#define QORV_CARD_KEYS_SIGNATURE "L" QORV_CARD_KEYS_CLASS ";"
#define QORV_CARD_KEYS_NATIVES(ROW)                                      \
  ROW("list", "([C)" QORV_CARD_KEYS_SIGNATURE, native_list_private_keys) \
  ROW("transform", "(Ljava/lang/String;[B[C[CZZ[J)[B", native_transform)
// The fields of the CardKeys that the listing makes and fills.
#define QORV_CARD_KEYS_FIELDS(ROW) \
  ROW(result, "J") ROW(labels, "[Ljava/lang/String;") ROW(usages, "[I")

// The held session, registered on its own class when the app holds it (jni/load.cpp).
#define QORV_CARD_SESSION_CLASS QORV_HOST_PACKAGE "/CardSession"
#define QORV_CARD_SESSION_SIGNATURE "L" QORV_CARD_SESSION_CLASS ";"
#define QORV_CARD_SESSION_OPERATION_SIGNATURE "(JI[BZ[C[J)[B"
#define QORV_CARD_SESSION_NATIVES(ROW)                                             \
  ROW("openNative", "([C)" QORV_CARD_SESSION_SIGNATURE, native_held_open)          \
  ROW("signNative", QORV_CARD_SESSION_OPERATION_SIGNATURE, native_held_sign)       \
  ROW("decryptNative", QORV_CARD_SESSION_OPERATION_SIGNATURE, native_held_decrypt) \
  ROW("deriveNative", "(JI[B[C[J)[B", native_held_derive)                          \
  ROW("closeNative", "(J)I", native_held_close)
// The fields of the CardSession that the open makes and fills.
// clang-format off
#define QORV_CARD_SESSION_FIELDS(ROW)          \
  ROW(result, "J")                             \
  ROW(status, "I")                             \
  ROW(handle, "J")                             \
  ROW(serialNumber, "[B")                      \
  ROW(tokenLabel, "[B")                        \
  ROW(keyLabels, "[Ljava/lang/String;")        \
  ROW(keyIds, "[[B")                           \
  ROW(keyTypes, "[J")                          \
  ROW(keyUsages, "[I")                         \
  ROW(keyModuli, "[[B")                        \
  ROW(keyEcParams, "[[B")                      \
  ROW(certificateLabels, "[Ljava/lang/String;") \
  ROW(certificateIds, "[[B")                   \
  ROW(certificateValues, "[[B")                \
  ROW(certificateTrusted, "[Z")
// clang-format on

// The records the library makes (AllocObject) and fills, field by field in this order.
#define QORV_VERSION_CLASS QORV_HOST_PACKAGE "/CK_VERSION"
#define QORV_VERSION_SIGNATURE "L" QORV_VERSION_CLASS ";"
#define QORV_VERSION_FIELDS(ROW) ROW(major, "B") ROW(minor, "B")

#define QORV_CARD_INFO_CLASS QORV_HOST_PACKAGE "/pin/CardInfo"
// clang-format off
#define QORV_CARD_INFO_FIELDS(ROW)             \
  ROW(label, "[C")                             \
  ROW(manufacturerID, "[C")                    \
  ROW(model, "[C")                             \
  ROW(serialNumber, "[C")                      \
  ROW(flags, "J")                              \
  ROW(ulMaxSessionCount, "J")                  \
  ROW(ulSessionCount, "J")                     \
  ROW(ulMaxRwSessionCount, "J")                \
  ROW(ulRwSessionCount, "J")                   \
  ROW(ulMaxPinLen, "J")                        \
  ROW(ulMinPinLen, "J")                        \
  ROW(ulTotalPublicMemory, "J")                \
  ROW(ulFreePublicMemory, "J")                 \
  ROW(ulTotalPrivateMemory, "J")               \
  ROW(ulFreePrivateMemory, "J")                \
  ROW(hardwareVersion, QORV_VERSION_SIGNATURE) \
  ROW(firmwareVersion, QORV_VERSION_SIGNATURE) \
  ROW(utcTime, "[C")
// clang-format on

#endif  // QORV_JNI_HOST_NAMES_H
