#include <cstring>

#include "operation_steps.h"
#include "read_attribute.h"
#include "search.h"

namespace {

// One boolean attribute of `key` as usage bits: `bit` for CK_TRUE, none for CK_FALSE, and the
// unknown bit when the module gives no one-byte answer (it may not know the attribute). A
// failed call's output is not read.
unsigned read_flag(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE type,
                   unsigned bit) {
  CK_BBOOL value = CK_FALSE;
  CK_ATTRIBUTE attribute{type, &value, sizeof value};
  const CK_RV rv = QRV_C_GetAttributeValue(session, key, &attribute, 1);
  if (rv != CKR_OK || attribute.ulValueLen != sizeof value) {
    return bit << kKeyUsageUnknownShift;
  }
  return value != CK_FALSE ? bit : 0;
}

}  // namespace

unsigned read_usage(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  return read_flag(session, key, CKA_SIGN, kKeySigns) |
         read_flag(session, key, CKA_DECRYPT, kKeyDecrypts) |
         read_flag(session, key, CKA_ALWAYS_AUTHENTICATE, kKeyAlwaysAuthenticates);
}

namespace {

constexpr const char* kName = "qorv_pkcs11_list_private_keys";

using KeyNode = PrivateKeyNode;

// Reads the label of `key` into a new node with its usage. Returns CKR_OK with `*node` null
// for a key without a label, and the refusal of the read (or CKR_HOST_MEMORY,
// CKR_FUNCTION_FAILED for a length the bytes read do not bear out) when it failed.
CK_RV read_key(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, MallocPtr<KeyNode>* node) {
  CK_RV refusal = CKR_OK;
  AttributeRead read = read_attribute(
      session, key, CKA_LABEL, ~CK_ULONG{0},
      [&refusal](AttributeAnswer answer, CK_RV rv, CK_ULONG size) {
        if (rv != CKR_OK) {
          error_check_function(rv, answer == AttributeAnswer::kLength ? "C_GetAttributeValue"
                                                                      : "C_GetAttributeValue 2");
          refusal = rv;
          return false;
        }
        return size != 0;  // an empty label: the key has none
      });
  if (read.status != AttributeRead::Status::kRead) {
    return read_result(read, refusal);  // CKR_OK for a key without a label
  }
  MallocPtr<KeyNode> made(static_cast<KeyNode*>(std::malloc(sizeof(KeyNode))));
  if (!made) {
    return CKR_HOST_MEMORY;
  }
  made->label = static_cast<char*>(std::calloc(read.length + 1, 1));
  made->next = nullptr;
  if (made->label == nullptr) {
    return CKR_HOST_MEMORY;
  }
  std::memcpy(made->label, read.bytes.get(), read.length);
  made->usage = read_usage(session, key);
  *node = std::move(made);
  return CKR_OK;
}

// Searches the session for every private key and appends those with a label to `*list`, in
// the order the module gives them. A module that returns a key again, or more keys than the
// ceiling, ends the list there. Returns CKR_OK or the code of the call that failed.
CK_RV collect_keys(CK_SESSION_HANDLE session, MallocPtr<KeyNode>* list) {
  CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE search_template{CKA_CLASS, &key_class, sizeof key_class};
  CK_RV rv = QRV_C_FindObjectsInit(session, &search_template, 1);
  error_check_function(rv, "C_FindObjectsInit");
  if (rv != CKR_OK) {
    return rv;
  }
  const ScopedSearch search(session);
  SeenHandles seen;
  KeyNode* last = nullptr;
  for (int read = 0;; ++read) {
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    rv = QRV_C_FindObjects(session, &key, 1, &count);
    error_check_function(rv, "C_FindObjects");
    if (rv != CKR_OK) {
      return rv;
    }
    if (count == 0 || !may_read(kName, "private keys", seen, key, read)) {
      return CKR_OK;
    }
    MallocPtr<KeyNode> node;
    rv = read_key(session, key, &node);
    if (rv != CKR_OK) {
      return rv;
    }
    if (!node) {
      QLOGD("%s: private key %llu has no label, skipped", kName,
            static_cast<unsigned long long>(key));
      continue;
    }
    KeyNode* added = node.release();
    if (last == nullptr) {
      list->reset(added);
    } else {
      last->next = added;
    }
    last = added;
  }
}

}  // namespace

int qorv_pkcs11_list_private_keys(const char* pin, unsigned long long pin_len,
                                  PrivateKeyNode** keys) {
  QLOGD("%s: ", kName);
  if (first_refused_argument(
          kName, {{pin == nullptr, "pin ptr is NULL"}, {pin_len == 0, "pinLen is ZERO"}})) {
    return kArgumentRefused;
  }
  // Tested here, not in the table, so that static analysis sees the pointer tested.
  if (keys == nullptr) {
    QLOGD("%s: Error: key list ptr is NULL, returning back", kName);
    return kArgumentRefused;
  }
  *keys = nullptr;
  CardSession session = CardSession::open(SessionEnd::kLogoutAndCleanup, kName);
  // The module's refusal of the session is the listing's result: its own reason.
  if (const CK_RV refused = session.open_refusal();
      refused != CKR_OK && session.end_if_no_session()) {
    QLOGD("%s: ret: %d", kName, result_code(refused));
    return result_code(refused);
  }
  const int login = login_or_report(kName, session, pin, pin_len);
  if (login != 0) {
    session.end();
    QLOGD("%s: ret: %d", kName, login);
    return login;
  }
  MallocPtr<KeyNode> list;
  const CK_RV rv = collect_keys(session.handle(), &list);
  session.end();
  if (rv != CKR_OK) {
    QLOGE("%s: Error: the private keys could not be listed, ret = %d", kName, low32(rv));
    return result_code(rv);
  }
  for (const KeyNode* node = list.get(); node != nullptr; node = node->next) {
    QLOGD("%s: private key %s, usage 0x%02x", kName, node->label, node->usage);
  }
  *keys = list.release();
  QLOGD("%s: ret: %d", kName, 0);
  return 0;
}
