#include <cstring>

#include "operation_steps.h"

namespace {

constexpr const char* kOperation = "qorv_pkcs11_get_token_info";
constexpr const char* kReadStep = "get_token_info";
constexpr const char* kPrinter = "print_token_info";

// One line "<name>: <character>" per byte (escaped: the bytes are the card's), then one line
// "<name>2: <value>" per byte.
void print_text_field(const char* name, const CK_UTF8CHAR* text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    QLOGD("%s: %s: %s", kPrinter, name, log_byte(text[i]).c_str());
  }
  for (std::size_t i = 0; i < width; ++i) {
    QLOGD("%s: %s2: %d", kPrinter, name, static_cast<int>(text[i]));
  }
}

// Asks the module for the record of `slot`. Whatever a refused call may have written is
// discarded, so a failed read always yields the zeroed record.
void read_token_info(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  std::memset(info, 0, sizeof *info);
  QLOGD("%s: ", kReadStep);
  const CK_RV rv = QRV_C_GetTokenInfo(slot, info);
  if (rv != CKR_OK) {
    std::memset(info, 0, sizeof *info);
    error_check_function(rv, "C_GetTokenInfo");
    QLOGD("%s: tokenInfo is null", kOperation);
    return;
  }
  QLOGD("%s : token info not null", kReadStep);
  if ((info->flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
    QLOGD("%s : returning 1", kReadStep);
  }
  print_token_info(info);
}

}  // namespace

extern "C" {

CK_TOKEN_INFO qorv_pkcs11_get_token_info() {
  QLOGD("%s: ", kOperation);
  // Zero from the start, so that no path hands back uninitialised memory.
  CK_TOKEN_INFO info;
  std::memset(&info, 0, sizeof info);
  CardSession module = CardSession::module_and_slot(kOperation);
  if (module.slot() != kNoHandle) {
    read_token_info(module.slot(), &info);
  }
  print_token_info(&info);
  module.end();
  return info;
}

void print_token_info(CK_TOKEN_INFO* info) {
  print_text_field("Label", info->label, sizeof info->label);
  print_text_field("manufacturerID", info->manufacturerID, sizeof info->manufacturerID);
  print_text_field("model", info->model, sizeof info->model);
  print_text_field("serialNumber", info->serialNumber, sizeof info->serialNumber);
  QLOGD("%s: Flags = %d", kPrinter, low32(info->flags));
  QLOGD("%s: ulMaxSessionCount; = %d", kPrinter, low32(info->ulMaxSessionCount));
  QLOGD("%s: ulSessionCount = %d", kPrinter, low32(info->ulSessionCount));
  QLOGD("%s: ulMaxRwSessionCount = %d", kPrinter, low32(info->ulMaxRwSessionCount));
  QLOGD("%s: ulRwSessionCount = %d", kPrinter, low32(info->ulRwSessionCount));
  QLOGD("%s: ulMaxPinLen = %d", kPrinter, low32(info->ulMaxPinLen));
  QLOGD("%s: ulMinPinLen = %d", kPrinter, low32(info->ulMinPinLen));
  QLOGD("%s: ulTotalPublicMemory = %d", kPrinter, low32(info->ulTotalPublicMemory));
  QLOGD("%s: ulFreePublicMemory = %d", kPrinter, low32(info->ulFreePublicMemory));
  QLOGD("%s: ulTotalPrivateMemory = %d", kPrinter, low32(info->ulTotalPrivateMemory));
  QLOGD("%s: ulFreePrivateMemory = %d", kPrinter, low32(info->ulFreePrivateMemory));
}

}  // extern "C"
