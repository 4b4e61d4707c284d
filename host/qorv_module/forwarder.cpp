// Host stand-in for the card maker's module: exports the QRV_C_* entry points and forwards
// each call to a real PKCS #11 module, the one QORV_PKCS11_MODULE names or else SoftHSM2.
// Only the token information record differs in layout between the two sides.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/qorv_module/token_record.h"
#include "pkcs11/pkcs11.h"

#ifndef QORV_DEFAULT_PKCS11_MODULE
#error "QORV_DEFAULT_PKCS11_MODULE must name the module to forward to"
#endif

// C linkage keeps each name unmangled, so a caller can find it by its plain string with dlsym, and
// default visibility exports it even when the build hides symbols.
#define QRV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

typedef CK_RV (*GetFunctionList)(CK_FUNCTION_LIST_PTR_PTR list);

// Returns the module's own function table, or null after a message on stderr. The dlopen handle is
// neither stored nor closed: the table points into the module, so unloading it would leave the
// list dangling.
CK_FUNCTION_LIST_PTR load_module() {
  const char* path = std::getenv("QORV_PKCS11_MODULE");
  // A variable that is set but empty counts as unset; dlopen would otherwise get an empty path.
  if (path == nullptr || *path == '\0') {
    path = QORV_DEFAULT_PKCS11_MODULE;
  }
  // RTLD_NOW makes an unresolved symbol fail here, where it is reported, and not in a later call;
  // RTLD_LOCAL keeps the module's symbols from resolving those of libraries loaded afterwards.
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    (void)std::fprintf(stderr, "qorv module stand-in: cannot load PKCS #11 module %s: %s\n", path,
                       dlerror());
    return nullptr;
  }
  auto get_list = reinterpret_cast<GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR list = nullptr;
  // The order matters: the symbol is tested before it is called, and the list is tested last
  // because a module could answer CKR_OK and still leave it null.
  if (get_list == nullptr || get_list(&list) != CKR_OK || list == nullptr) {
    (void)std::fprintf(stderr, "qorv module stand-in: %s has no usable C_GetFunctionList\n", path);
    return nullptr;
  }
  return list;
}

// The real module's function list, loaded on first use; null when it cannot be loaded.
CK_FUNCTION_LIST_PTR module() {
  // Threads that race on the first call wait for a single load. A failure is kept too: list stays
  // null, so changing the environment variable later has no effect in this process.
  static std::once_flag once;
  static CK_FUNCTION_LIST_PTR list = nullptr;
  std::call_once(once, [] { list = load_module(); });
  return list;
}

}  // namespace

// Forwards one call, or answers CKR_GENERAL_ERROR when no module could be loaded.
#define FORWARD(function, ...)                                                \
  do {                                                                        \
    CK_FUNCTION_LIST_PTR list = module();                                     \
    return list != nullptr ? list->function(__VA_ARGS__) : CKR_GENERAL_ERROR; \
  } while (0)

// FORWARD returns on both of its paths, so these bodies need no return statement of their own.
QRV_EXPORT CK_RV QRV_C_Initialize(CK_VOID_PTR init_args) {
  FORWARD(C_Initialize, init_args);
}

// The cached list outlives this call, so a later initialize reaches the same loaded module.
QRV_EXPORT CK_RV QRV_C_Finalize(CK_VOID_PTR reserved) {
  FORWARD(C_Finalize, reserved);
}

// Hands out the module's own table, not one of the QRV_C_ functions. A C_GetTokenInfo called
// through it skips the conversion below and fills the natural layout. When loading failed, the
// caller's pointer is set to null.
QRV_EXPORT CK_RV QRV_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  *list = module();
  return *list != nullptr ? CKR_OK : CKR_GENERAL_ERROR;
}

QRV_EXPORT CK_RV QRV_C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR slot_list,
                                   CK_ULONG_PTR count) {
  FORWARD(C_GetSlotList, token_present, slot_list, count);
}

QRV_EXPORT CK_RV QRV_C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  CK_FUNCTION_LIST_PTR list = module();
  if (list == nullptr) {
    return CKR_GENERAL_ERROR;
  }
  if (info == nullptr) {
    return list->C_GetTokenInfo(slot, nullptr);
  }
  // With 8-byte CK_ULONG the fields take 96 + 11 * 8 + 4 + 16 = 204 bytes, which natural alignment
  // pads to 208. The module therefore fills a local record, since writing its whole struct into
  // the caller's could overrun it by 4 bytes.
  forwarder::NativeTokenInfo native{};
  const CK_RV rv = list->C_GetTokenInfo(slot, &native);
  // On an error the caller's record is left untouched.
  if (rv == CKR_OK) {
    forwarder::copy_token_info(native, info);
  }
  return rv;
}

QRV_EXPORT CK_RV QRV_C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application,
                                   CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
  FORWARD(C_OpenSession, slot, flags, application, notify, session);
}

QRV_EXPORT CK_RV QRV_C_CloseSession(CK_SESSION_HANDLE session) {
  FORWARD(C_CloseSession, session);
}

QRV_EXPORT CK_RV QRV_C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  FORWARD(C_GetSessionInfo, session, info);
}

QRV_EXPORT CK_RV QRV_C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                             CK_ULONG pin_len) {
  FORWARD(C_Login, session, user, pin, pin_len);
}

QRV_EXPORT CK_RV QRV_C_Logout(CK_SESSION_HANDLE session) {
  FORWARD(C_Logout, session);
}

QRV_EXPORT CK_RV QRV_C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                         CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  FORWARD(C_GetAttributeValue, session, object, templ, count);
}

// The search state lives in the module under the session handle; nothing is held here between
// init, find and final.
QRV_EXPORT CK_RV QRV_C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ,
                                       CK_ULONG count) {
  FORWARD(C_FindObjectsInit, session, templ, count);
}

QRV_EXPORT CK_RV QRV_C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects,
                                   CK_ULONG max_count, CK_ULONG_PTR count) {
  FORWARD(C_FindObjects, session, objects, max_count, count);
}

QRV_EXPORT CK_RV QRV_C_FindObjectsFinal(CK_SESSION_HANDLE session) {
  FORWARD(C_FindObjectsFinal, session);
}

QRV_EXPORT CK_RV QRV_C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                   CK_OBJECT_HANDLE key) {
  FORWARD(C_DecryptInit, session, mechanism, key);
}

QRV_EXPORT CK_RV QRV_C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len,
                               CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  FORWARD(C_Decrypt, session, in, in_len, out, out_len);
}

QRV_EXPORT CK_RV QRV_C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                CK_OBJECT_HANDLE key) {
  FORWARD(C_SignInit, session, mechanism, key);
}

QRV_EXPORT CK_RV QRV_C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len,
                            CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  FORWARD(C_Sign, session, in, in_len, out, out_len);
}

QRV_EXPORT CK_RV QRV_C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  FORWARD(C_DestroyObject, session, object);
}

QRV_EXPORT CK_RV QRV_C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                 CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                                 CK_OBJECT_HANDLE_PTR key) {
  FORWARD(C_DeriveKey, session, mechanism, base_key, templ, count, key);
}
