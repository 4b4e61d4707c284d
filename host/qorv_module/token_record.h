// The token information record in the two layouts the forwarding stand-in joins: the packed
// 204-byte one the library speaks (CK_TOKEN_INFO, pkcs11/pkcs11.h) and the natural one of a
// PKCS #11 module built for this platform. Apart from the packing both hold the same fields in
// the same order.
#ifndef QORV_HOST_QORV_MODULE_TOKEN_RECORD_H
#define QORV_HOST_QORV_MODULE_TOKEN_RECORD_H

#include <cstring>

#include "pkcs11/pkcs11.h"

namespace forwarder {

// The token information record as a module built for this platform lays it out.
struct NativeTokenInfo {
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  CK_CHAR serialNumber[16];
  CK_FLAGS flags;
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  CK_CHAR utcTime[16];
};

// Copies every field of the module's record into the library's; writes the 204 bytes of
// `*to` and nothing else.
inline void copy_token_info(const NativeTokenInfo& from, CK_TOKEN_INFO* to) {
  std::memcpy(to->label, from.label, sizeof to->label);
  std::memcpy(to->manufacturerID, from.manufacturerID, sizeof to->manufacturerID);
  std::memcpy(to->model, from.model, sizeof to->model);
  std::memcpy(to->serialNumber, from.serialNumber, sizeof to->serialNumber);
  to->flags = from.flags;
  to->ulMaxSessionCount = from.ulMaxSessionCount;
  to->ulSessionCount = from.ulSessionCount;
  to->ulMaxRwSessionCount = from.ulMaxRwSessionCount;
  to->ulRwSessionCount = from.ulRwSessionCount;
  to->ulMaxPinLen = from.ulMaxPinLen;
  to->ulMinPinLen = from.ulMinPinLen;
  to->ulTotalPublicMemory = from.ulTotalPublicMemory;
  to->ulFreePublicMemory = from.ulFreePublicMemory;
  to->ulTotalPrivateMemory = from.ulTotalPrivateMemory;
  to->ulFreePrivateMemory = from.ulFreePrivateMemory;
  to->hardwareVersion = from.hardwareVersion;
  to->firmwareVersion = from.firmwareVersion;
  std::memcpy(to->utcTime, from.utcTime, sizeof to->utcTime);
}

}  // namespace forwarder

#endif  // QORV_HOST_QORV_MODULE_TOKEN_RECORD_H
