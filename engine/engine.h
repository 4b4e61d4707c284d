// The token session engine: the module's entry points, the reporter of their result codes,
// and the steps that bring the module into the state a card operation needs and back out.
#ifndef QORV_ENGINE_ENGINE_H
#define QORV_ENGINE_ENGINE_H

#include <android/log.h>

#include <cstdint>

#include "pkcs11/pkcs11.h"

#define QORV_EXPORT __attribute__((visibility("default")))

// Every line of the engine and the card operations carries this tag.
#define QORV_TAG "QORV-PKCS11"
#define QLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, QORV_TAG, __VA_ARGS__)
#define QLOGW(...) __android_log_print(ANDROID_LOG_WARN, QORV_TAG, __VA_ARGS__)
#define QLOGE(...) __android_log_print(ANDROID_LOG_ERROR, QORV_TAG, __VA_ARGS__)

// The engine's value for "no slot" and "no session".
constexpr CK_ULONG kNoHandle = ~CK_ULONG{0};

// A 64-bit module value as the log shows it with "%d": its low 32 bits, signed.
inline int low32(CK_ULONG value) {
  return static_cast<int>(static_cast<std::uint32_t>(value));
}

// A module code as a 32-bit result: its low 32 bits, except that a failure whose low 32 bits
// are all zero (a vendor code above 2^32) becomes CKR_VENDOR_DEFINED rather than success.
inline int result_code(CK_RV rv) {
  return rv != CKR_OK && low32(rv) == 0 ? low32(CKR_VENDOR_DEFINED) : low32(rv);
}

extern "C" {

QORV_EXPORT extern CK_FUNCTION_LIST_PTR pkcs11_func_list_ptr;

// Writes a block of debug lines naming `rv`; `msg` names the call and shows only on success.
// A module that answers CKR_CRYPTOKI_NOT_INITIALIZED is initialised on the spot.
void error_check_function(CK_RV rv, const char* msg);

QORV_EXPORT int engine_initialize();
QORV_EXPORT CK_SLOT_ID engine_get_slot_id();
QORV_EXPORT CK_SESSION_HANDLE engine_init();
int engine_login(CK_SESSION_HANDLE session, const char* pin, CK_ULONG pin_len);
void engine_logout(CK_SESSION_HANDLE session);
QORV_EXPORT void engine_cleanup(unsigned long session);
QORV_EXPORT int engine_finish();
QORV_EXPORT int engine_get_function_list();

}  // extern "C"

#endif  // QORV_ENGINE_ENGINE_H
