// The listing of the private keys one login sees, with what each may do.
#include <cstring>

#include "base/utf8.h"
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

// Whether a refused label read is about that key alone (its label is kept from the caller, or
// the module does not have it), so that only that key is unusable. Any other refusal may be a
// passing fault of the card, which must not be taken for a key without a usable label.
bool refuses_this_label(CK_RV rv) {
  return rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID;
}

// How the read of one key's label ended.
struct KeyLabel {
  enum class Status {
    kRead,        // `bytes` holds the label (null when unreadable), `unusable` its kKeyLabel* bit
    kUnlabelled,  // the key has no label
    kPastBound,   // the label would pass the listing's bound: the listing ends before it
    kFailed,      // `rv` ends the listing
  };
  Status status = Status::kFailed;
  CK_RV rv = CKR_FUNCTION_FAILED;
  unsigned unusable = 0;
  MallocPtr<unsigned char> bytes;
  CK_ULONG length = 0;
};

// Why a label read cannot name its key, or 0. NULs at its end only are a module counting a
// terminator, and the label is the bytes before them; a NUL before other bytes cuts it short.
unsigned unusable_bytes(const unsigned char* bytes, CK_ULONG length) {
  while (length != 0 && bytes[length - 1] == 0) {
    --length;
  }
  if (std::memchr(bytes, 0, length) != nullptr) {
    return kKeyLabelHoldsNul;
  }
  return is_utf8(bytes, length) ? 0 : kKeyLabelNotUtf8;
}

KeyLabel unreadable_label() {
  KeyLabel label;
  label.status = KeyLabel::Status::kRead;
  label.unusable = kKeyLabelUnreadable;
  return label;
}

// Reads the label of `key`, refused before its bytes are read when it is longer than the
// `bytes_left` of the listing's bound.
KeyLabel read_label(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_ULONG bytes_left) {
  CK_RV refusal = CKR_OK;
  AttributeRead read = read_attribute(
      session, key, CKA_LABEL, bytes_left,
      [&refusal](AttributeAnswer answer, CK_RV rv, CK_ULONG size) {
        if (rv != CKR_OK) {
          error_check_function(rv, answer == AttributeAnswer::kLength ? "C_GetAttributeValue"
                                                                      : "C_GetAttributeValue 2");
          refusal = rv;
          return false;
        }
        return size != 0;  // an empty label: the key has none
      });
  KeyLabel label;
  switch (read.status) {
    case AttributeRead::Status::kRead:
      label.status = KeyLabel::Status::kRead;
      label.unusable = unusable_bytes(read.bytes.get(), read.length);
      label.bytes = std::move(read.bytes);
      label.length = read.length;
      return label;
    case AttributeRead::Status::kStopped:
      if (refusal == CKR_OK) {
        label.status = KeyLabel::Status::kUnlabelled;
        return label;
      }
      if (refuses_this_label(refusal)) {
        return unreadable_label();
      }
      label.rv = refusal;
      return label;
    case AttributeRead::Status::kOverlong:
      QLOGE("%s: Error: label of %llu bytes does not fit the %llu bytes read", kName,
            static_cast<unsigned long long>(read.length),
            static_cast<unsigned long long>(read.allocated));
      return unreadable_label();
    case AttributeRead::Status::kTooLong:
      QLOGE("%s: Error: more than %d bytes of labels, the enumeration ends here", kName,
            low32(kMaxLabelBytes));
      label.status = KeyLabel::Status::kPastBound;
      return label;
    case AttributeRead::Status::kNoMemory:
      label.rv = CKR_HOST_MEMORY;
      return label;
  }
  return label;
}

// A new node of the label read (NUL-terminated; empty for one that could not be read) and the
// key's usage, or null when there is no memory for it.
MallocPtr<KeyNode> new_node(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                            const KeyLabel& label) {
  MallocPtr<KeyNode> made(static_cast<KeyNode*>(std::malloc(sizeof(KeyNode))));
  if (!made) {
    return made;
  }
  made->label = static_cast<char*>(std::calloc(label.length + 1, 1));
  made->next = nullptr;
  if (made->label == nullptr) {
    made.reset();
    return made;
  }
  if (label.bytes) {
    std::memcpy(made->label, label.bytes.get(), label.length);
  }
  made->usage = read_usage(session, key) | label.unusable;
  return made;
}

// Searches the session for every private key and appends those with a label to `*list`, in
// the order the module gives them. A module that returns a key again, more keys than the
// ceiling, or more bytes of labels than the bound, ends the list there. Returns CKR_OK or the code
// of the call that failed.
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
  CK_ULONG bytes_left = kMaxLabelBytes;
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
    const KeyLabel label = read_label(session, key, bytes_left);
    if (label.status == KeyLabel::Status::kFailed) {
      return label.rv;
    }
    if (label.status == KeyLabel::Status::kPastBound) {
      return CKR_OK;
    }
    if (label.status == KeyLabel::Status::kUnlabelled) {
      QLOGD("%s: private key %llu has no label, skipped", kName,
            static_cast<unsigned long long>(key));
      continue;
    }
    MallocPtr<KeyNode> node = new_node(session, key, label);
    if (!node) {
      return CKR_HOST_MEMORY;
    }
    bytes_left -= label.length;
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
  const int login = login_or_report(kName, session, {pin, pin_len, nullptr, 0});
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
    QLOGD("%s: private key %s, usage 0x%02x", kName, log_text(node->label).c_str(), node->usage);
  }
  *keys = list.release();
  QLOGD("%s: ret: %d", kName, 0);
  return 0;
}
