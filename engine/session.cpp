#include "base/arrays.h"
#include "engine_steps.h"

extern "C" {
QORV_EXPORT CK_FUNCTION_LIST_PTR pkcs11_func_list_ptr = nullptr;
}

namespace {

constexpr const char* kSlotStep = "engine_get_slot_id";
// How often the slot list is asked for again when a token arrives between the count and the
// list. Each attempt writes the lines of a whole first attempt.
constexpr int kSlotListAttempts = 3;

bool module_ready(CK_RV rv) {
  return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
}

// C_Initialize with engine_initialize's lines; returns the module's code.
CK_RV initialize_step() {
  constexpr const char* kName = "engine_initialize";
  QLOGD("%s: ", kName);
  const CK_RV rv = QRV_C_Initialize(nullptr);
  if (!module_ready(rv)) {
    QLOGD("%s: C_Initialize. CK_RV = %d", kName, low32(rv));
    error_check_function(rv, "C_Initialize");
  }
  QLOGD("%s: ret: %d", kName, low32(rv));
  return rv;
}

ModuleStart start_of(CK_RV initialize) {
  switch (initialize) {
    case CKR_OK:
      return ModuleStart::kInitializedHere;
    case CKR_CRYPTOKI_ALREADY_INITIALIZED:
      return ModuleStart::kFoundInitialized;
    case CKR_CRYPTOKI_NOT_INITIALIZED:
      return ModuleStart::kInitializedHere;  // the reporter initialised it
    default:
      return ModuleStart::kRefused;
  }
}

// Reads the `count` slots that hold a token into a fresh array and gives the first in
// `*first` (kNoHandle when there is none). Returns the list call's code.
CK_RV list_first_slot(CK_ULONG count, CK_SLOT_ID* first) {
  *first = kNoHandle;
  const std::unique_ptr<CK_SLOT_ID[]> slots = new_array<CK_SLOT_ID>(count);
  if (!slots) {
    QLOGE("%s: cannot allocate a list of %d slots", kSlotStep, low32(count));
    return CKR_HOST_MEMORY;
  }
  const CK_RV rv = QRV_C_GetSlotList(CK_TRUE, slots.get(), &count);
  error_check_function(rv, "C_GetSlotList to get all slots");
  if (count == 0) {
    QLOGD("%s: slot_cnt is null for exact slot", kSlotStep);
  } else if (rv == CKR_OK) {
    *first = slots[0];  // a failed call need not have written the list, so it is not read
  }
  return rv;
}

// Opens a serial session on `slot`; 0 when the module gives none, with its refusal in
// `*refusal` (CKR_OK when it gave a session or a handle the engine cannot use). A failed
// call's handle is not used: its outputs are undefined.
CK_SESSION_HANDLE open_session(CK_SLOT_ID slot, CK_RV* refusal) {
  constexpr const char* kName = "open_session";
  QLOGD("%s: Calling C_OpenSession", kName);
  CK_SESSION_HANDLE session = 0;
  const CK_RV rv = QRV_C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  error_check_function(rv, "C_OpenSession");
  *refusal = rv;
  if (rv != CKR_OK) {
    QLOGE("%s: Error: C_OpenSession returned 0x%08x", kName, static_cast<unsigned>(rv));
    session = 0;
  }
  QLOGD("%s: size of unsigned long : %zu", kName, sizeof(unsigned long));
  QLOGD("%s: size of unsigned long long : %zu", kName, sizeof(unsigned long long));
  QLOGD("Exit %s, session: %llx, size of CK_SESSION_HANDLE : %zu", kName,
        static_cast<unsigned long long>(session), sizeof(CK_SESSION_HANDLE));
  if (session == kNoHandle) {
    // The engine cannot tell this handle from its own "no session", so it is given back.
    QLOGE("%s: Error: the module's session handle is the engine's failure value, closing it",
          kName);
    (void)engine_close_session(session);
    session = 0;
  }
  return session;
}

}  // namespace

extern "C" {

int engine_initialize() {
  const CK_RV rv = initialize_step();
  return module_ready(rv) ? 0 : result_code(rv);
}

CK_SLOT_ID engine_get_slot_id() {
  QLOGD("%s: ", kSlotStep);
  CK_SLOT_ID first = kNoHandle;
  for (int attempt = 1; attempt <= kSlotListAttempts; ++attempt) {
    QLOGD("%s: Calling C_GetSlotList to get slot count", kSlotStep);
    CK_ULONG count = 0;
    const CK_RV rv = QRV_C_GetSlotList(CK_TRUE, nullptr, &count);
    error_check_function(rv, "C_GetSlotList to get slot count");
    if (count == 0) {
      QLOGW("%s:  no slots had a card !!!", kSlotStep);
      return kNoHandle;
    }
    // A token that arrived after the count makes the list too long for it: ask again.
    if (list_first_slot(count, &first) != CKR_BUFFER_TOO_SMALL) {
      break;
    }
  }
  return first;
}

CK_SESSION_HANDLE engine_init() {
  ModuleStart start = ModuleStart::kRefused;
  return engine_open(&start);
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

}  // extern "C"

namespace {

// Whether `key` must be authenticated for each use. A refused read, or an answer that is not
// one CK_BBOOL, is no: the operation's refusal then stands.
bool needs_its_own_login(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  CK_BBOOL always = CK_FALSE;
  CK_ATTRIBUTE attribute{CKA_ALWAYS_AUTHENTICATE, &always, sizeof always};
  const CK_RV rv = QRV_C_GetAttributeValue(session, key, &attribute, 1);
  return rv == CKR_OK && attribute.ulValueLen == sizeof always && always != CK_FALSE;
}

}  // namespace

ContextLogin engine_context_login(CK_SESSION_HANDLE session, const KeyOperation& operation,
                                  CK_RV refusal, const char* pin, CK_ULONG pin_len) {
  constexpr const char* kName = "engine_context_login";
  if (refusal != CKR_USER_NOT_LOGGED_IN || !needs_its_own_login(session, operation.key)) {
    return {ContextLogin::Step::kNotAsked, refusal};
  }
  QLOGD("%s: ", kName);
  QLOGD("%s: CKA_ALWAYS_AUTHENTICATE is set, calling %s again", kName, operation.init_report);
  CK_RV rv = operation.init(session, operation.mechanism, operation.key);
  error_check_function(rv, operation.init_report);
  if (rv != CKR_OK) {
    QLOGE("%s: %s returned 0x%08x", kName, operation.init_report, static_cast<unsigned>(rv));
    return {ContextLogin::Step::kInitRefused, rv};
  }
  QLOGD("%s: Calling C_Login, CKU_CONTEXT_SPECIFIC = %d", kName,
        static_cast<int>(CKU_CONTEXT_SPECIFIC));
  // C_Login takes a non-const pointer but only reads the PIN.
  auto* pin_bytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin));
  rv = QRV_C_Login(session, CKU_CONTEXT_SPECIFIC, pin_bytes, pin_len);
  QLOGD("%s: ret: %d", kName, low32(rv));
  return {rv == CKR_OK ? ContextLogin::Step::kLoggedIn : ContextLogin::Step::kLoginRefused, rv};
}

extern "C" {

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
  engine_close(session);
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

CK_SLOT_ID engine_find_slot(const char* caller, ModuleStart* start) {
  const CK_RV rv = initialize_step();
  *start = start_of(rv);
  if (!module_ready(rv)) {
    QLOGD("%s: Engine init failed, returning", caller);
    return kNoHandle;
  }
  QLOGD("%s: Calling get slot", caller);
  const CK_SLOT_ID slot = engine_get_slot_id();
  if (slot == kNoHandle) {
    QLOGD("%s: Invalid slot id %d, returning", caller, low32(slot));
    return kNoHandle;
  }
  QLOGD("%s: Calling Open Session", caller);
  return slot;
}

CK_SESSION_HANDLE engine_open(ModuleStart* start, CK_RV* open_refusal) {
  constexpr const char* kName = "engine_init";
  QLOGD("%s: ", kName);
  CK_RV refusal = CKR_OK;
  if (open_refusal == nullptr) {
    open_refusal = &refusal;
  }
  *open_refusal = CKR_OK;
  const CK_SLOT_ID slot = engine_find_slot(kName, start);
  if (slot == kNoHandle) {
    return kNoHandle;
  }
  const CK_SESSION_HANDLE session = open_session(slot, open_refusal);
  if (session == 0) {
    QLOGD("%s: Session is null", kName);
    return kNoHandle;
  }
  return session;
}

CK_RV engine_close_session(CK_SESSION_HANDLE session) {
  QLOGD("%s: Calling C_CloseSession", "close_session");
  return engine_close_session_unannounced(session);
}

void engine_close(CK_SESSION_HANDLE session) {
  constexpr const char* kName = "engine_cleanup";
  if (session == 0) {
    QLOGE("%s: Error: Session is null: not calling close_session", kName);
    return;
  }
  const CK_RV rv = engine_close_session(session);
  if (low32(rv) != 0) {
    QLOGW("%s: close_session returned 0x%08x", kName, static_cast<unsigned>(rv));
  }
}

CK_RV engine_close_session_unannounced(CK_SESSION_HANDLE session) {
  const CK_RV rv = QRV_C_CloseSession(session);
  error_check_function(rv, "C_CloseSession");
  return rv;
}
