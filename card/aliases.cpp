#include <cstring>

#include "operation_steps.h"
#include "read_attribute.h"
#include "search.h"

namespace {

constexpr const char* kName = "get_all_aliases";

using AliasNode = PKCS11_all_aliases_st;

// How the read of one certificate's label ended.
enum class Label { kAdded, kUnlabelled, kFailed };

// Reads the label of `object` into `buffer`, with its size in `length`; its report and lines
// otherwise. A certificate whose label is empty has none: kUnlabelled. A label longer than
// the `bytes_left` of the enumeration's bound is refused before its bytes are read.
Label read_label(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG bytes_left,
                 MallocPtr<unsigned char>& buffer, CK_ULONG& length) {
  bool unlabelled = false;
  AttributeRead read = read_attribute(
      session, object, CKA_LABEL, bytes_left,
      [&unlabelled](AttributeAnswer answer, CK_RV rv, CK_ULONG size) {
        const bool first = answer == AttributeAnswer::kLength;
        if (rv != CKR_OK) {
          error_check_function(rv, first ? "C_GetAttributeValue" : "C_GetAttributeValue 2");
          return false;
        }
        if (size == 0) {
          error_check_function(rv, first ? "certlabel_attr_template" : "certlabel_attr_template 2");
          unlabelled = first;
          return false;
        }
        if (first) {
          QLOGD("%s: label length = %d", kName, low32(size));
        }
        return true;
      });
  switch (read.status) {
    case AttributeRead::Status::kRead:
      buffer = std::move(read.bytes);
      length = read.length;
      return Label::kAdded;
    case AttributeRead::Status::kStopped:
      return unlabelled ? Label::kUnlabelled : Label::kFailed;
    case AttributeRead::Status::kNoMemory:
      QLOGE("%s: Error: no memory for a label of %llu bytes", kName,
            static_cast<unsigned long long>(read.length));
      break;
    case AttributeRead::Status::kOverlong:
      QLOGE("%s: Error: label of %llu bytes does not fit the %llu bytes read", kName,
            static_cast<unsigned long long>(read.length),
            static_cast<unsigned long long>(read.allocated));
      break;
    case AttributeRead::Status::kTooLong:
      QLOGE("%s: Error: more than %d bytes of labels, the enumeration ends here", kName,
            low32(kMaxLabelBytes));
      break;
  }
  return Label::kFailed;
}

// Reads the label of `object` and stores a NUL-terminated copy in the list: in the head for
// the first label (index 0), else in a new node linked after `current`, which then becomes
// the current node. The list stays as it was unless the label was added; its bytes are then
// taken from `bytes_left`.
Label append_label(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, int index,
                   AliasNode*& current, CK_ULONG& bytes_left) {
  MallocPtr<unsigned char> buffer;
  CK_ULONG length = 0;
  const Label label = read_label(session, object, bytes_left, buffer, length);
  if (label != Label::kAdded) {
    return label;
  }
  MallocPtr<AliasNode> node;
  if (index != 0) {
    QLOGD("%s: Allocating memory for new alias structure", kName);
    node.reset(static_cast<AliasNode*>(std::malloc(sizeof(AliasNode))));
    if (!node) {
      QLOGE("%s: Error: no memory for a list node", kName);
      return Label::kFailed;
    }
    node->alias = nullptr;
    node->next = nullptr;
  }
  auto* alias = static_cast<char*>(std::malloc(length + 1));
  if (alias == nullptr) {
    QLOGE("%s: Error: no memory for a label of %llu bytes", kName,
          static_cast<unsigned long long>(length));
    return Label::kFailed;
  }
  std::memset(alias, 0, length + 1);
  std::memcpy(alias, buffer.get(), length);
  if (node) {
    current->next = node.release();
    current = current->next;
  }
  current->alias = alias;
  QLOGD("%s: Alias value: %s", kName, log_text(alias).c_str());
  current->next = nullptr;
  QLOGD("%s: Added alias %d to linked list", kName, index);
  QLOGD("%s: Added alias %s to linked list", kName, log_text(alias).c_str());
  bytes_left -= length;
  return Label::kAdded;
}

// Searches the session for every certificate and appends their labels to the list at `head`.
// A certificate without a label is passed over; a label that cannot be read ends the
// enumeration. The search is finalised whenever its first C_FindObjects succeeded.
void collect_labels(CK_SESSION_HANDLE session, AliasNode* head) {
  CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
  CK_ATTRIBUTE search{CKA_CLASS, &certificate, sizeof certificate};
  QLOGD("%s: C_FindObjectsInit called", kName);
  CK_RV rv = QRV_C_FindObjectsInit(session, &search, 1);
  if (rv != CKR_OK) {
    error_check_function(rv, "C_FindObjectsInit");
    return;
  }
  QLOGD("%s: C_FindObjects called", kName);
  CK_OBJECT_HANDLE object = 0;
  CK_ULONG count = 0;
  rv = QRV_C_FindObjects(session, &object, 1, &count);
  if (rv != CKR_OK) {
    error_check_function(rv, "C_FindObjects");
    return;
  }
  QLOGD("%s: ulCount = %d", kName, low32(count));
  AliasNode* current = head;
  SeenHandles seen;
  CK_ULONG bytes_left = kMaxLabelBytes;
  int index = 0;
  for (int read = 0; count != 0 && may_read(kName, "certificates", seen, object, read); ++read) {
    const Label label = append_label(session, object, index, current, bytes_left);
    if (label == Label::kFailed) {
      break;
    }
    if (label == Label::kUnlabelled) {
      QLOGD("%s: certificate %llu has no label, skipped", kName,
            static_cast<unsigned long long>(object));
    } else {
      ++index;
    }
    rv = QRV_C_FindObjects(session, &object, 1, &count);
    error_check_function(rv, "C_FindObjects 2");
    if (rv != CKR_OK) {
      break;
    }
  }
  QLOGD("%s: C_FindObjectsFinal called", kName);
  error_check_function(QRV_C_FindObjectsFinal(session), "C_FindObjectsFinal");
}

}  // namespace

extern "C" int get_all_aliases(PKCS11_all_aliases_st* head) {
  if (head == nullptr) {
    QLOGD("%s: Error: PKCS11_CERT_BYTES null", kName);
    return 0;
  }
  QLOGD("Enter %s ", kName);
  CardSession session = CardSession::open(SessionEnd::kLogoutAndCleanup, kName);
  if (session.end_if_no_session()) {
    return 0;
  }
  collect_labels(session.handle(), head);
  session.end();
  const int result = head->alias != nullptr ? 1 : 0;
  if (result != 0) {
    for (const AliasNode* node = head; node != nullptr; node = node->next) {
      QLOGD("%s: Label is %s", kName, log_text(node->alias).c_str());
    }
  }
  QLOGD("Exit %s, ret: %d", kName, result);
  return result;
}

extern "C" PKCS11_all_aliases_st* qorv_pkcs11_get_all_aliases() {
  constexpr const char* kOperation = "qorv_pkcs11_get_all_aliases";
  QLOGD("%s: Enter ", kOperation);
  MallocPtr<AliasNode> head(static_cast<AliasNode*>(std::malloc(sizeof(AliasNode))));
  if (!head) {
    QLOGE("%s: Error: no memory for the alias list", kOperation);
    return nullptr;
  }
  head->alias = nullptr;
  head->next = nullptr;
  if (get_all_aliases(head.get()) == 0) {
    QLOGE("%s: Error: get_all_aliases failed!!", kOperation);
    return nullptr;
  }
  QLOGD("%s: return alias list", kOperation);
  return head.release();
}
