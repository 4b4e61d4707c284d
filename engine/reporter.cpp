#include <atomic>

#include "engine_steps.h"

namespace {

// The reporter's repairs that initialised the module (engine_repairs). Atomic, since the
// exported engine steps report outside the card lock.
std::atomic<std::uint64_t> g_repairs{0};

constexpr const char* kReporter = "error_check_function";

struct CodeText {
  CK_RV code;
  const char* line;
};

constexpr CodeText kCodeTexts[] = {
    {CKR_HOST_MEMORY, "%s: Host memory"},
    {CKR_GENERAL_ERROR, "%s: General error"},
    {CKR_FUNCTION_FAILED, "%s: Function failed"},
    {CKR_ARGUMENTS_BAD, "%s: Arguments bad"},
    {CKR_DEVICE_ERROR, "%s: Device error"},
    {CKR_DEVICE_MEMORY, "%s: Device memory"},
    {CKR_DEVICE_REMOVED, "%s: Device removed"},
    {CKR_ENCRYPTED_DATA_INVALID, "%s: Encrypted data invalid"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "%s: Encrypted data len range"},
    {CKR_FUNCTION_CANCELED, "%s: Function canceled"},
    {CKR_OPERATION_NOT_INITIALIZED, "%s: Operation not initialized"},
    {CKR_SESSION_CLOSED, "%s: Session closed"},
    {CKR_SESSION_HANDLE_INVALID, "%s: Session handle invalid"},
    {CKR_USER_NOT_LOGGED_IN, "%s: User not logged in"},
    {CKR_BUFFER_TOO_SMALL, "%s: Buffer too small"},
    {CKR_FUNCTION_REJECTED, "%s: Function rejected"},
};

void report(CK_RV rv, const char* msg, bool may_initialize);

// Initialises a module that said it was not initialised. The nested report of a failure may
// not initialise again, so no answer of the module can make the reporter recurse.
void initialize_module() {
  const CK_RV rv = QRV_C_Initialize(nullptr);
  if (rv == CKR_OK) {
    g_repairs.fetch_add(1, std::memory_order_relaxed);
  }
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    QLOGD("%s: C_Initialize Success.", kReporter);
  } else {
    report(rv, "C_Initialize", false);
  }
}

void report_code(CK_RV rv, const char* msg, bool may_initialize) {
  if (rv == CKR_OK) {
    QLOGD("%s: msg = %s", kReporter, msg);
    QLOGD("%s: Success", kReporter);
    return;
  }
  if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
    QLOGD("%s: Cryptoki not initialized", kReporter);
    if (may_initialize) {
      initialize_module();
    }
    return;
  }
  for (const CodeText& entry : kCodeTexts) {
    if (entry.code == rv) {
      QLOGD(entry.line, kReporter);
      return;
    }
  }
  QLOGD("%s: It doesn't match error_check_function.", kReporter);
}

void report(CK_RV rv, const char* msg, bool may_initialize) {
  QLOGD("%s: ", kReporter);
  report_code(rv, msg, may_initialize);
  QLOGD("%s", kReporter);
}

}  // namespace

extern "C" void error_check_function(CK_RV rv, const char* msg) {
  report(rv, msg, true);
}

std::uint64_t engine_repairs() {
  return g_repairs.load(std::memory_order_relaxed);
}
