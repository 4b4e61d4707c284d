#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "engine.h"

extern "C" {
QORV_EXPORT CK_FUNCTION_LIST_PTR pkcs11_func_list_ptr = nullptr;
}

namespace {

bool module_ready(CK_RV rv) {
  return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
}

// Reads the slots that hold a token into a fresh array; returns the first, or kNoHandle.
CK_SLOT_ID first_listed_slot(CK_ULONG count) {
  constexpr const char* kName = "engine_get_slot_id";
  // A count past what an array can hold makes new[] throw even in its nothrow form.
  constexpr CK_ULONG kMaxCount = std::numeric_limits<std::size_t>::max() / sizeof(CK_SLOT_ID);
  std::unique_ptr<CK_SLOT_ID[]> slots(count <= kMaxCount ? new (std::nothrow) CK_SLOT_ID[count]
                                                         : nullptr);
  if (!slots) {
    QLOGE("%s: cannot allocate a list of %d slots", kName, low32(count));
    return kNoHandle;
  }
  const CK_RV rv = QRV_C_GetSlotList(CK_TRUE, slots.get(), &count);
  error_check_function(rv, "C_GetSlotList to get all slots");
  if (count == 0) {
    QLOGD("%s: slot_cnt is null for exact slot", kName);
    return kNoHandle;
  }
  // A failed call need not have written the list, so nothing of it is read.
  return rv == CKR_OK ? slots[0] : kNoHandle;
}

CK_SESSION_HANDLE open_session(CK_SLOT_ID slot) {
  constexpr const char* kName = "open_session";
  QLOGD("%s: Calling C_OpenSession", kName);
  CK_SESSION_HANDLE session = 0;
  const CK_RV rv = QRV_C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  error_check_function(rv, "C_OpenSession");
  QLOGD("%s: size of unsigned long : %zu", kName, sizeof(unsigned long));
  QLOGD("%s: size of unsigned long long : %zu", kName, sizeof(unsigned long long));
  QLOGD("Exit %s, session: %llx, size of CK_SESSION_HANDLE : %zu", kName,
        static_cast<unsigned long long>(session), sizeof(CK_SESSION_HANDLE));
  return session;
}

// C_CloseSession and its report; the step that writes the line before it is the caller's.
CK_RV close_and_report(CK_SESSION_HANDLE session) {
  const CK_RV rv = QRV_C_CloseSession(session);
  error_check_function(rv, "C_CloseSession");
  return rv;
}

}  // namespace

extern "C" {

int engine_initialize() {
  constexpr const char* kName = "engine_initialize";
  QLOGD("%s: ", kName);
  const CK_RV rv = QRV_C_Initialize(nullptr);
  if (!module_ready(rv)) {
    QLOGD("%s: C_Initialize. CK_RV = %d", kName, low32(rv));
    error_check_function(rv, "C_Initialize");
  }
  QLOGD("%s: ret: %d", kName, low32(rv));
  return module_ready(rv) ? 0 : result_code(rv);
}

CK_SLOT_ID engine_get_slot_id() {
  constexpr const char* kName = "engine_get_slot_id";
  QLOGD("%s: ", kName);
  QLOGD("%s: Calling C_GetSlotList to get slot count", kName);
  CK_ULONG count = 0;
  const CK_RV rv = QRV_C_GetSlotList(CK_TRUE, nullptr, &count);
  error_check_function(rv, "C_GetSlotList to get slot count");
  if (count == 0) {
    QLOGW("%s:  no slots had a card !!!", kName);
    return kNoHandle;
  }
  return first_listed_slot(count);
}

CK_SESSION_HANDLE engine_init() {
  constexpr const char* kName = "engine_init";
  QLOGD("%s: ", kName);
  bool initialized = false;
  const CK_SLOT_ID slot = engine_find_slot(kName, &initialized);
  if (slot == kNoHandle) {
    return kNoHandle;
  }
  const CK_SESSION_HANDLE session = open_session(slot);
  if (session == 0) {
    QLOGD("%s: Session is null", kName);
    return kNoHandle;
  }
  return session;
}

int engine_login(CK_SESSION_HANDLE session, const char* pin, CK_ULONG pin_len) {
  constexpr const char* kName = "engine_login";
  QLOGD("%s: ", kName);
  CK_RV rv;
  if (pin != nullptr) {
    // C_Login takes a non-const pointer but only reads the PIN.
    auto* pin_bytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
    rv = QRV_C_Login(session, CKU_USER, pin_bytes, pin_len);
  } else {
    QLOGD("%s: Calling C_Login without pin, CKU_USER = %d", kName, static_cast<int>(CKU_USER));
    rv = QRV_C_Login(session, CKU_USER, nullptr, 0);
  }
  QLOGD("%s: ret: %d", kName, low32(rv));
  return result_code(rv);
}

void engine_logout(CK_SESSION_HANDLE session) {
  constexpr const char* kName = "engine_logout";
  QLOGD("%s: Calling C_Logout", kName);
  const CK_RV rv = QRV_C_Logout(session);
  if (rv != CKR_USER_NOT_LOGGED_IN) {
    error_check_function(rv, "C_Logout");
  }
  QLOGD("%s: ", kName);
}

void engine_cleanup(CK_SESSION_HANDLE session) {
  constexpr const char* kName = "engine_cleanup";
  if (session == 0) {
    QLOGE("%s: Error: Session is null: not calling close_session", kName);
  } else {
    const CK_RV rv = engine_close_session(session);
    if (low32(rv) != 0) {
      QLOGW("%s: close_session returned 0x%08x", kName, static_cast<unsigned>(rv));
    }
  }
  const CK_RV rv = QRV_C_Finalize(nullptr);
  if (rv != CKR_OK) {
    QLOGW("%s C_Finalize returned 0x%08x", kName, static_cast<unsigned>(rv));
  } else {
    QLOGD("%s: Engine_cleanup complete", kName);
  }
}

int engine_finish() {
  constexpr const char* kName = "engine_finish";
  QLOGD("%s: ", kName);
  QLOGD("%s: Calling C_Finalize", kName);
  const CK_RV rv = QRV_C_Finalize(nullptr);
  if (rv != CKR_OK) {
    QLOGD("%s: C_finalize failed: ret = %d", kName, low32(rv));
  } else {
    QLOGD("%s: ret: %d", kName, 0);
  }
  return result_code(rv);
}

int engine_get_function_list() {
  constexpr const char* kName = "engine_get_function_list";
  QLOGD("%s: ", kName);
  const CK_RV rv = QRV_C_GetFunctionList(&pkcs11_func_list_ptr);
  if (rv != CKR_OK) {
    QLOGE("%s: C_getfunctionlist failed!!", kName);
  } else {
    QLOGD("%s: ret = %d", kName, 0);
  }
  return result_code(rv);
}

}  // extern "C"

CK_SLOT_ID engine_find_slot(const char* caller, bool* initialized) {
  const int refused = engine_initialize();
  if (refused != 0) {
    QLOGD("%s: Engine init failed, returning", caller);
    // The reporter initialises a module that answered CKR_CRYPTOKI_NOT_INITIALIZED.
    *initialized = refused == static_cast<int>(CKR_CRYPTOKI_NOT_INITIALIZED);
    return kNoHandle;
  }
  *initialized = true;
  QLOGD("%s: Calling get slot", caller);
  const CK_SLOT_ID slot = engine_get_slot_id();
  if (slot == kNoHandle) {
    QLOGD("%s: Invalid slot id %d, returning", caller, low32(slot));
    return kNoHandle;
  }
  QLOGD("%s: Calling Open Session", caller);
  return slot;
}

CK_RV engine_close_session(CK_SESSION_HANDLE session) {
  QLOGD("%s: Calling C_CloseSession", "close_session");
  return close_and_report(session);
}

CardSession CardSession::open(SessionEnd end, const char* caller) {
  return CardSession(end, caller, kNoHandle, engine_init(), true);
}

CardSession CardSession::slot_only(const char* caller) {
  bool initialized = false;
  const CK_SLOT_ID slot = engine_find_slot(caller, &initialized);
  return CardSession(SessionEnd::kFinish, caller, slot, kNoHandle, initialized);
}

bool CardSession::opened_or_finish() {
  if (session_ != kNoHandle) {
    return true;
  }
  QLOGD("%s: Session is null", caller_);
  ended_ = true;
  engine_finish();
  return false;
}

void CardSession::close_before_end() {
  (void)engine_close_session(session_);
}

void CardSession::end() {
  if (ended_) {
    return;
  }
  ended_ = true;
  switch (end_) {
    case SessionEnd::kLogoutAndCleanup:
      engine_logout(session_);
      engine_cleanup(session_);
      break;
    case SessionEnd::kCloseAndFinish:
      QLOGD("%s: C_CloseSession called", caller_);
      (void)close_and_report(session_);
      engine_finish();
      break;
    case SessionEnd::kFinish:
      if (initialized_) {
        engine_finish();
      }
      break;
  }
}
