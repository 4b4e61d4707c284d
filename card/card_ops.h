// The card operations: each one stands alone, drives the token module through the session
// engine, and returns a result code (0 success, 1 argument refused, else the module's code),
// a record or a list owned by the caller from then on.
#ifndef QORV_CARD_CARD_OPS_H
#define QORV_CARD_CARD_OPS_H

#include <cstdlib>
#include <memory>

#include "engine/engine.h"

extern "C" {

// The result code of an argument refused before the module is touched.
constexpr int kArgumentRefused = 1;

QORV_EXPORT int qorv_pkcs11_verify_pin(const char* pin, unsigned long long pin_len);

// --- Certificate aliases and certificate retrieval ---

// One node of the list of certificate labels. `alias` is a NUL-terminated copy of one label
// (null only in a head that received none); `next` is null in the last node. Both the nodes
// and the labels come from malloc and belong to whoever holds the list.
struct PKCS11_all_aliases_st {
  char* alias;
  PKCS11_all_aliases_st* next;
};

// The value of one certificate. `cert_id` is the caller's label text, not a copy;
// `cert_data` (malloc) holds `cert_len` value bytes and one zero byte after them.
struct PKCS11_CERT_BYTES {
  const char* cert_id;
  unsigned char* cert_data;
  int cert_len;
};

// Appends the label of every certificate on the token to the list whose empty head the caller
// gives; returns 1 when the head holds a label afterwards, else 0. Labels read before a
// failure stay in the list.
QORV_EXPORT int get_all_aliases(PKCS11_all_aliases_st* head);
// A new list of every certificate label, or null when there is none.
QORV_EXPORT PKCS11_all_aliases_st* qorv_pkcs11_get_all_aliases();
// The value of the certificate labelled `alias`, or null when none could be read.
QORV_EXPORT PKCS11_CERT_BYTES* qorv_pkcs11_getCertChain(const char* alias);

}  // extern "C"

// Internal helpers shared by the operations.

// Logs the PIN attempts left, which the module keeps in the low four bits of the session's
// device-error field; writes nothing when the session record cannot be read.
void log_pin_attempts_left(const char* caller, CK_SESSION_HANDLE session);

// Releases a label list or a certificate record the way its receiver must: field buffers
// first, then the node or record. Null is accepted.
inline void free_alias_list(PKCS11_all_aliases_st* list) {
  while (list != nullptr) {
    PKCS11_all_aliases_st* next = list->next;
    std::free(list->alias);
    std::free(list);
    list = next;
  }
}
inline void free_cert_bytes(PKCS11_CERT_BYTES* record) {
  if (record != nullptr) {
    std::free(record->cert_data);
    std::free(record);
  }
}

// Owners for what the certificate operations hand out, and for their malloc'd buffers.
struct MallocFree {
  void operator()(void* memory) const { std::free(memory); }
  void operator()(PKCS11_all_aliases_st* list) const { free_alias_list(list); }
  void operator()(PKCS11_CERT_BYTES* record) const { free_cert_bytes(record); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, MallocFree>;

#endif  // QORV_CARD_CARD_OPS_H
