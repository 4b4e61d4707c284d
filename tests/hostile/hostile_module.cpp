// A PKCS #11 module that answers like a broken or hostile card, for the tests that load it
// behind the forwarding stand-in (QORV_PKCS11_MODULE): the PKCS #11 face (C_GetFunctionList and
// the C_* calls) of the token double, which is linked in with its own entry points hidden. The
// double holds the token and tells the lies of the row that QORV_HOSTILE names
// (hostile_rows.cpp); apart from them it follows PKCS #11 and counts the sessions and logins a
// caller leaves to C_Finalize. The double's state reaches the tests through its JNI face,
// linked in as well.
#include <cstddef>
#include <cstring>

#include "host/qorv_module/token_record.h"
#include "pkcs11/pkcs11.h"
#include "tests/hostile/hostile_rows.h"

#define HOSTILE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using forwarder::NativeTokenInfo;

// The packed record's fields lie where the natural record's do: only the natural one has
// padding after them.
static_assert(offsetof(NativeTokenInfo, flags) == offsetof(CK_TOKEN_INFO, flags) &&
                  offsetof(NativeTokenInfo, hardwareVersion) ==
                      offsetof(CK_TOKEN_INFO, hardwareVersion) &&
                  offsetof(NativeTokenInfo, utcTime) == offsetof(CK_TOKEN_INFO, utcTime) &&
                  sizeof(NativeTokenInfo) > sizeof(CK_TOKEN_INFO),
              "the natural record is the packed one with padding after it");

// Runs one entry point on the row's token, answering CKR_HOST_MEMORY instead of letting an
// exception out of the module.
template <typename Call>
CK_RV entry(const Call& call) noexcept {
  try {
    hostile::start();
    return call();
  } catch (...) {
    return CKR_HOST_MEMORY;
  }
}

}  // namespace

HOSTILE_EXPORT CK_RV C_Initialize(CK_VOID_PTR init_args) {
  return entry([=] { return QRV_C_Initialize(init_args); });
}

HOSTILE_EXPORT CK_RV C_Finalize(CK_VOID_PTR reserved) {
  return entry([=] { return QRV_C_Finalize(reserved); });
}

HOSTILE_EXPORT CK_RV C_GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR list,
                                   CK_ULONG_PTR count) {
  return entry([=] { return QRV_C_GetSlotList(token_present, list, count); });
}

// The double writes the packed record in the caller's natural one; its padding, which no
// field covers, holds garbage.
HOSTILE_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_VOID_PTR info) {
  return entry([=] {
    if (info == nullptr) {
      return QRV_C_GetTokenInfo(slot, nullptr);
    }
    auto* natural = static_cast<unsigned char*>(info);
    CK_TOKEN_INFO packed;
    std::memcpy(&packed, natural, sizeof packed);
    const CK_RV rv = QRV_C_GetTokenInfo(slot, &packed);
    std::memcpy(natural, &packed, sizeof packed);
    std::memset(natural + sizeof packed, 0xA5, sizeof(NativeTokenInfo) - sizeof packed);
    return rv;
  });
}

HOSTILE_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application,
                                   CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session) {
  return entry([=] { return QRV_C_OpenSession(slot, flags, application, notify, session); });
}

HOSTILE_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
  return entry([=] { return QRV_C_CloseSession(session); });
}

HOSTILE_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  return entry([=] { return QRV_C_GetSessionInfo(session, info); });
}

HOSTILE_EXPORT CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin,
                             CK_ULONG pin_len) {
  return entry([=] { return QRV_C_Login(session, user, pin, pin_len); });
}

HOSTILE_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE session) {
  return entry([=] { return QRV_C_Logout(session); });
}

HOSTILE_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                         CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  return entry([=] { return QRV_C_GetAttributeValue(session, object, templ, count); });
}

HOSTILE_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ,
                                       CK_ULONG count) {
  return entry([=] { return QRV_C_FindObjectsInit(session, templ, count); });
}

HOSTILE_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects,
                                   CK_ULONG max_count, CK_ULONG_PTR count) {
  return entry([=] { return QRV_C_FindObjects(session, objects, max_count, count); });
}

HOSTILE_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) {
  return entry([=] { return QRV_C_FindObjectsFinal(session); });
}

HOSTILE_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                   CK_OBJECT_HANDLE key) {
  return entry([=] { return QRV_C_DecryptInit(session, mechanism, key); });
}

HOSTILE_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len,
                               CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  return entry([=] { return QRV_C_Decrypt(session, in, in_len, out, out_len); });
}

HOSTILE_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                CK_OBJECT_HANDLE key) {
  return entry([=] { return QRV_C_SignInit(session, mechanism, key); });
}

HOSTILE_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len,
                            CK_BYTE_PTR out, CK_ULONG_PTR out_len) {
  return entry([=] { return QRV_C_Sign(session, in, in_len, out, out_len); });
}

HOSTILE_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return entry([=] { return QRV_C_DestroyObject(session, object); });
}

HOSTILE_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                 CK_OBJECT_HANDLE base_key, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                                 CK_OBJECT_HANDLE_PTR key) {
  return entry([=] { return QRV_C_DeriveKey(session, mechanism, base_key, templ, count, key); });
}

HOSTILE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  static const CK_FUNCTION_LIST functions = [] {
    CK_FUNCTION_LIST made{};
    made.version = {2, 40};
    made.C_Initialize = C_Initialize;
    made.C_Finalize = C_Finalize;
    made.C_GetSlotList = C_GetSlotList;
    made.C_GetTokenInfo = C_GetTokenInfo;
    made.C_OpenSession = C_OpenSession;
    made.C_CloseSession = C_CloseSession;
    made.C_GetSessionInfo = C_GetSessionInfo;
    made.C_Login = C_Login;
    made.C_Logout = C_Logout;
    made.C_GetAttributeValue = C_GetAttributeValue;
    made.C_FindObjectsInit = C_FindObjectsInit;
    made.C_FindObjects = C_FindObjects;
    made.C_FindObjectsFinal = C_FindObjectsFinal;
    made.C_DecryptInit = C_DecryptInit;
    made.C_Decrypt = C_Decrypt;
    made.C_SignInit = C_SignInit;
    made.C_Sign = C_Sign;
    made.C_DestroyObject = C_DestroyObject;
    made.C_DeriveKey = C_DeriveKey;
    return made;
  }();
  if (list == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  if (!hostile::row_known()) {
    return CKR_GENERAL_ERROR;
  }
  // The list's pointer is not const in PKCS #11; callers only read it.
  *list = const_cast<CK_FUNCTION_LIST*>(&functions);
  return CKR_OK;
}
