#include <climits>
#include <cstring>

#include "operation_steps.h"
#include "read_attribute.h"

namespace {

constexpr const char* kStep = "pkcs11_load_cert_bytes";

// The value read: null with length 0 when the certificate gave none.
struct CertValue {
  MallocPtr<unsigned char> data;
  int length = 0;
};

// The steps of a read below return true when it ended normally, which finalises the search
// before the session is closed, and false on a failure, which only closes the session.

// Makes the NUL-terminated copy of `size` value bytes that the record carries.
bool keep_value(const unsigned char* bytes, CK_ULONG size, CertValue& value) {
  MallocPtr<unsigned char> copy(static_cast<unsigned char*>(std::malloc(size + 1)));
  if (!copy) {
    QLOGE("%s: Error: no memory for a value of %d bytes", kStep, low32(size));
    return false;
  }
  std::memset(copy.get(), 0, size + 1);
  std::memcpy(copy.get(), bytes, size);
  QLOGD("%s: userCertData value: %s and length: %d", kStep,
        log_text(reinterpret_cast<char*>(copy.get())).c_str(), low32(size));
  value.data = std::move(copy);
  value.length = static_cast<int>(size);
  return true;
}

// Reads CKA_VALUE of `object`: its length first, then its bytes.
bool read_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CertValue& value) {
  QLOGD("%s: C_GetAttributeValue called", kStep);
  bool normal = true;  // a value of length 0 is a normal end without a value
  // The record counts the bytes in a signed 32-bit field, and so does a Java array.
  const AttributeRead read =
      read_attribute(session, object, CKA_VALUE, static_cast<CK_ULONG>(INT_MAX),
                     [&normal](AttributeAnswer answer, CK_RV rv, CK_ULONG size) {
                       if (rv != CKR_OK) {
                         if (answer == AttributeAnswer::kLength) {
                           QLOGE("C_GetAttributeValue returned %d: exiting", low32(rv));
                         } else {
                           QLOGE("%s: C_GetAttributeValue returned %d: exiting", kStep, low32(rv));
                         }
                         normal = false;
                         return false;
                       }
                       if (size == 0) {
                         return false;
                       }
                       QLOGD("%s: Cert length is %d", kStep, low32(size));
                       return true;
                     });
  switch (read.status) {
    case AttributeRead::Status::kRead:
      return keep_value(read.bytes.get(), read.length, value);
    case AttributeRead::Status::kStopped:
      return normal;
    case AttributeRead::Status::kTooLong:
      QLOGE("%s: Error: a value of %llu bytes is too long, exiting", kStep,
            static_cast<unsigned long long>(read.length));
      break;
    case AttributeRead::Status::kNoMemory:
      QLOGE("%s: Error: no memory for a value of %d bytes", kStep, low32(read.length));
      break;
    case AttributeRead::Status::kOverlong:
      QLOGE("%s: Error: the value does not fit the %d bytes read, exiting", kStep,
            low32(read.allocated));
      break;
  }
  return false;
}

// Searches for the certificate labelled `label` and reads the value of the first one found.
// When none has the label the handle stays 0 and the module refuses the read.
bool find_and_read(CK_SESSION_HANDLE session, char* label, CertValue& value) {
  CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificate, sizeof certificate},
                           {CKA_LABEL, label, std::strlen(label)}};
  QLOGD("%s: C_FindObjectsInit called", kStep);
  CK_RV rv = QRV_C_FindObjectsInit(session, search, 2);
  if (rv != CKR_OK) {
    QLOGE("C_FindObjectsInit returned %d: exiting", low32(rv));
    return false;
  }
  QLOGD("%s: C_FindObjects called", kStep);
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  CK_ULONG count = 0;
  rv = QRV_C_FindObjects(session, &object, 1, &count);
  if (rv != CKR_OK) {
    QLOGE("C_FindObjectsInit returned %d: exiting", low32(rv));
    return false;
  }
  // Only a handle the module counted is one: with none, the read is made with the handle 0.
  return read_value(session, count != 0 ? object : CK_INVALID_HANDLE, value);
}

// Reads the value of the certificate labelled record->cert_id into the record; returns 1
// when it did, else 0. Once a session was opened the record's data fields are always set.
int pkcs11_load_cert_bytes(PKCS11_CERT_BYTES* record) {
  QLOGD("%s: Enter ", kStep);
  QLOGD("%s: Cert id passed here is %s", kStep, log_text(record->cert_id).c_str());
  const MallocPtr<char> label(strdup(record->cert_id));
  if (!label) {
    QLOGE("%s: Error: no memory for the label", kStep);
    return 0;
  }
  CardSession session = CardSession::open(SessionEnd::kCloseAndFinish, kStep);
  if (session.end_if_no_session()) {
    return 0;
  }
  CertValue value;
  const bool normal = find_and_read(session.handle(), label.get(), value);
  if (normal) {
    QLOGD("%s: C_FindObjectsFinal called", kStep);
    error_check_function(QRV_C_FindObjectsFinal(session.handle()), "C_FindObjectsFinal");
  }
  session.end();
  const int result = normal && value.data ? 1 : 0;
  record->cert_data = result != 0 ? value.data.release() : nullptr;
  record->cert_len = result != 0 ? value.length : 0;
  QLOGD("Exit %s, ret: %d", kStep, result);
  return result;
}

}  // namespace

extern "C" PKCS11_CERT_BYTES* qorv_pkcs11_getCertChain(const char* alias) {
  constexpr const char* kName = "qorv_pkcs11_getCertChain";
  QLOGD("%s: getCertificateChain", kName);
  if (alias == nullptr) {
    QLOGD("%s: alias is NULL: returning ...", kName);
    return nullptr;
  }
  QLOGD("%s: alias name not null", kName);
  MallocPtr<PKCS11_CERT_BYTES> record(
      static_cast<PKCS11_CERT_BYTES*>(std::malloc(sizeof(PKCS11_CERT_BYTES))));
  QLOGD("%s: coming 1: size -> %d", kName, static_cast<int>(sizeof(PKCS11_CERT_BYTES)));
  if (!record) {
    QLOGE("%s: memory allocation failed @ pcert, returning ..", kName);
    return nullptr;
  }
  record->cert_id = alias;
  record->cert_data = nullptr;
  record->cert_len = 0;
  if (pkcs11_load_cert_bytes(record.get()) == 0) {
    QLOGE("%s: ERROR: cert chain NULL", kName);
    return nullptr;
  }
  QLOGD("%s: Return cert chain", kName);
  return record.release();
}
