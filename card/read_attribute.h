// Reading one attribute whose length is not known beforehand: the sequence the certificate
// label, the certificate value and the key's modulus share.
#ifndef QORV_CARD_READ_ATTRIBUTE_H
#define QORV_CARD_READ_ATTRIBUTE_H

#include <cstdlib>

#include "card_ops.h"

// Which of the two C_GetAttributeValue calls an answer comes from.
enum class AttributeAnswer {
  kLength,  // the first call, with no buffer: the module gives the length
  kValue,   // the second call, into a buffer of that length: the module gives the value
};

struct AttributeRead {
  enum class Status {
    kRead,      // `bytes` holds `length` bytes of the value
    kStopped,   // the caller's check ended the read after an answer
    kTooLong,   // the length passed the caller's limit, so nothing was allocated
    kNoMemory,  // a buffer of `length` bytes could not be allocated
    kOverlong,  // the value read claims `length` bytes, more than the `allocated` ones
  };
  Status status = Status::kStopped;
  MallocPtr<unsigned char> bytes;
  CK_ULONG length = 0;     // the length of the last answer
  CK_ULONG allocated = 0;  // the size of the buffer handed to the second call
};

// Asks the module for the length of attribute `type` of `object`, allocates that many bytes,
// reads the value into them, and checks that the length the module claims at the end fits
// the bytes allocated, so that no byte it never wrote is read as the value. `check` sees each
// answer, `check(AttributeAnswer, CK_RV, CK_ULONG length)`, writes the caller's own lines for
// it, and returns whether the read goes on; the read stops at once on false. A length above
// `limit` is refused before anything is allocated.
template <typename Check>
AttributeRead read_attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                             CK_ATTRIBUTE_TYPE type, CK_ULONG limit, Check&& check) {
  AttributeRead read;
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  CK_RV rv = QRV_C_GetAttributeValue(session, object, &attribute, 1);
  read.length = attribute.ulValueLen;
  if (!check(AttributeAnswer::kLength, rv, read.length)) {
    return read;
  }
  if (read.length > limit) {
    read.status = AttributeRead::Status::kTooLong;
    return read;
  }
  // Zeroed, so that bytes a module counts without writing them are no memory of the process.
  read.bytes.reset(static_cast<unsigned char*>(std::calloc(read.length, 1)));
  if (!read.bytes) {
    read.status = AttributeRead::Status::kNoMemory;
    return read;
  }
  read.allocated = read.length;
  attribute.pValue = read.bytes.get();
  rv = QRV_C_GetAttributeValue(session, object, &attribute, 1);
  read.length = attribute.ulValueLen;
  if (!check(AttributeAnswer::kValue, rv, read.length)) {
    read.bytes.reset();
    return read;
  }
  if (read.length > read.allocated) {
    read.bytes.reset();
    read.status = AttributeRead::Status::kOverlong;
    return read;
  }
  read.status = AttributeRead::Status::kRead;
  return read;
}

// How a read ended as a module code: CKR_OK when the value was read, `refusal` (the code the
// caller's check stopped at) when it stopped, CKR_HOST_MEMORY when the buffer could not be had,
// and CKR_FUNCTION_FAILED for a length that the limit or the bytes read do not bear out.
inline CK_RV read_result(const AttributeRead& read, CK_RV refusal) {
  switch (read.status) {
    case AttributeRead::Status::kRead:
      return CKR_OK;
    case AttributeRead::Status::kStopped:
      return refusal;
    case AttributeRead::Status::kNoMemory:
      return CKR_HOST_MEMORY;
    case AttributeRead::Status::kTooLong:
    case AttributeRead::Status::kOverlong:
      break;
  }
  return CKR_FUNCTION_FAILED;
}

#endif  // QORV_CARD_READ_ATTRIBUTE_H
