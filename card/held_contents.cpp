#include <cstring>

#include "held_steps.h"
#include "operation_steps.h"
#include "read_attribute.h"
#include "search.h"

namespace {

constexpr const char* kName = "held_session_read";

// The handles a search returned, in its order; grows without throwing.
struct HandleList {
  std::unique_ptr<CK_OBJECT_HANDLE[]> items;
  std::size_t count = 0;
  std::size_t capacity = 0;
};

bool append(HandleList* list, CK_OBJECT_HANDLE handle) {
  if (list->count == list->capacity) {
    const std::size_t capacity = list->capacity == 0 ? 16 : 2 * list->capacity;
    std::unique_ptr<CK_OBJECT_HANDLE[]> items = new_array<CK_OBJECT_HANDLE>(capacity);
    if (!items) {
      return false;
    }
    std::copy(list->items.get(), list->items.get() + list->count, items.get());
    list->items = std::move(items);
    list->capacity = capacity;
  }
  list->items[list->count++] = handle;
  return true;
}

// Every object of `object_class` (whose attribute `type` is `*value`, when a value is given)
// that the session sees, in the module's order, up to the enumeration's ceiling or an object
// returned again. Returns CKR_OK or the code of the search call that failed.
CK_RV find_all(CK_SESSION_HANDLE session, CK_OBJECT_CLASS object_class, CK_ATTRIBUTE_TYPE type,
               const HeldBytes* value, const char* what, HandleList* found) {
  CK_ATTRIBUTE search_template[] = {
      {CKA_CLASS, &object_class, sizeof object_class},
      {type, value != nullptr ? value->bytes.get() : nullptr, value != nullptr ? value->size : 0},
  };
  CK_RV rv = QRV_C_FindObjectsInit(session, search_template, value != nullptr ? 2 : 1);
  if (rv != CKR_OK) {
    QLOGE("%s: C_FindObjectsInit for %s returned 0x%08x", kName, what, static_cast<unsigned>(rv));
    return rv;
  }
  const ScopedSearch search(session);
  SeenHandles seen;
  for (int read = 0;; ++read) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    rv = QRV_C_FindObjects(session, &object, 1, &count);
    if (rv != CKR_OK) {
      QLOGE("%s: C_FindObjects for %s returned 0x%08x", kName, what, static_cast<unsigned>(rv));
      return rv;
    }
    if (count == 0 || !may_read(kName, what, seen, object, read)) {
      return CKR_OK;
    }
    if (!append(found, object)) {
      QLOGE("%s: Error: no memory for the handles of %s", kName, what);
      return CKR_HOST_MEMORY;
    }
  }
}

// The reading of the open's objects and the bounds on what it takes in.
struct Reader {
  CK_SESSION_HANDLE session;
  CK_ULONG labels_left = kMaxLabelBytes;
  CK_ULONG bytes_left = kMaxHeldBytes;
  CK_RV failure = CKR_OK;  // the refusal that ended the read
  bool full = false;       // a bound was reached: the enumeration ends here
};

bool reading(const Reader& reader) {
  return reader.failure == CKR_OK && !reader.full;
}

// Whether a refused attribute read means that the object lacks the attribute (or keeps it to
// itself) rather than that the card failed.
bool not_held(CK_RV rv) {
  return rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE;
}

// Reads attribute `type` of `object` into `*into`, taking its bytes from the bounds (a label's
// also from the labels' bound). An attribute the object lacks leaves `*into` empty. Returns
// false when the read ends: a refusal (in `failure`) or a bound reached (`full`).
bool read_bytes(Reader* reader, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool is_label,
                HeldBytes* into) {
  CK_RV refusal = CKR_OK;
  const CK_ULONG limit =
      is_label ? std::min(reader->labels_left, reader->bytes_left) : reader->bytes_left;
  AttributeRead read = read_attribute(
      reader->session, object, type, limit, [&refusal](AttributeAnswer, CK_RV rv, CK_ULONG size) {
        refusal = rv;
        return rv == CKR_OK && size != 0 && size != CK_UNAVAILABLE_INFORMATION;
      });
  switch (read.status) {
    case AttributeRead::Status::kRead:
      into->bytes = std::move(read.bytes);
      into->size = read.length;
      reader->bytes_left -= read.length;
      if (is_label) {
        reader->labels_left -= read.length;
      }
      return true;
    case AttributeRead::Status::kStopped:
      if (refusal == CKR_OK || not_held(refusal)) {
        return true;
      }
      QLOGE("%s: C_GetAttributeValue of 0x%lx returned 0x%08x", kName,
            static_cast<unsigned long>(type), static_cast<unsigned>(refusal));
      reader->failure = refusal;
      return false;
    case AttributeRead::Status::kTooLong:
      QLOGE("%s: Error: more than %lu bytes of %s, the enumeration ends here", kName,
            static_cast<unsigned long>(is_label ? kMaxLabelBytes : kMaxHeldBytes),
            is_label ? "labels" : "objects");
      reader->full = true;
      return false;
    case AttributeRead::Status::kNoMemory:
      reader->failure = CKR_HOST_MEMORY;
      return false;
    case AttributeRead::Status::kOverlong:
      break;
  }
  reader->failure = CKR_FUNCTION_FAILED;
  return false;
}

CK_ULONG read_key_type(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  CK_KEY_TYPE type = ~CK_ULONG{0};
  CK_ATTRIBUTE attribute{CKA_KEY_TYPE, &type, sizeof type};
  const CK_RV rv = QRV_C_GetAttributeValue(session, key, &attribute, 1);
  return rv == CKR_OK && attribute.ulValueLen == sizeof type ? type : ~CK_ULONG{0};
}

// Reads one private key; false when the enumeration ends. A key without a label keeps its
// label empty.
bool read_key(Reader* reader, CK_OBJECT_HANDLE handle, HeldKey* key) {
  if (!read_bytes(reader, handle, CKA_LABEL, true, &key->label) || key->label.size == 0) {
    return reading(*reader);
  }
  key->handle = handle;
  key->key_type = read_key_type(reader->session, handle);
  key->usage = read_usage(reader->session, handle);
  const bool ec = key->key_type == CKK_EC;
  return read_bytes(reader, handle, CKA_ID, false, &key->id) &&
         read_bytes(reader, handle, ec ? CKA_EC_PARAMS : CKA_MODULUS, false,
                    ec ? &key->ec_params : &key->modulus);
}

// Whether the card marks the certificate trusted: CKA_TRUSTED answered with CK_TRUE. A card
// that gives no answer (most do not know the attribute) leaves it untrusted.
bool read_trusted(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE certificate) {
  CK_BBOOL trusted = CK_FALSE;
  CK_ATTRIBUTE attribute{CKA_TRUSTED, &trusted, sizeof trusted};
  const CK_RV rv = QRV_C_GetAttributeValue(session, certificate, &attribute, 1);
  return rv == CKR_OK && attribute.ulValueLen == sizeof trusted && trusted == CK_TRUE;
}

bool read_certificate(Reader* reader, CK_OBJECT_HANDLE handle, HeldCertificate* certificate) {
  if (!read_bytes(reader, handle, CKA_LABEL, true, &certificate->label) ||
      certificate->label.size == 0) {
    return reading(*reader);
  }
  if (!read_bytes(reader, handle, CKA_ID, false, &certificate->id) ||
      !read_bytes(reader, handle, CKA_VALUE, false, &certificate->value)) {
    return false;
  }
  certificate->trusted = read_trusted(reader->session, handle);
  return true;
}

// The objects of one class read into a new array of records, those without a label left out;
// `*count` is the number kept. A bound reached keeps the records read before it.
template <typename Record, typename ReadOne>
CK_RV read_all(Reader* reader, CK_OBJECT_CLASS object_class, const char* what,
               std::unique_ptr<Record[]>* records, std::size_t* count, ReadOne read_one) {
  HandleList found;
  const CK_RV rv = find_all(reader->session, object_class, CKA_LABEL, nullptr, what, &found);
  if (rv != CKR_OK) {
    return rv;
  }
  *records = new_array<Record>(found.count);
  if (!*records) {
    return CKR_HOST_MEMORY;
  }
  *count = 0;
  for (std::size_t i = 0; i < found.count && reading(*reader); ++i) {
    Record& record = (*records)[*count];
    if (read_one(reader, found.items[i], &record) && record.label.size != 0) {
      ++*count;
    } else if (reading(*reader)) {
      QLOGD("%s: %s %llu has no label, skipped", kName, what,
            static_cast<unsigned long long>(found.items[i]));
    } else {
      record = Record{};  // a record cut short by a bound is not kept
    }
  }
  return reader->failure;
}

}  // namespace

CK_RV read_token_serial(CK_SLOT_ID slot, unsigned char (&serial)[16]) {
  CK_TOKEN_INFO info{};
  const CK_RV rv = QRV_C_GetTokenInfo(slot, &info);
  if (rv == CKR_OK) {
    std::memcpy(serial, info.serialNumber, sizeof serial);
  }
  return rv;
}

CK_RV read_held_contents(CK_SESSION_HANDLE session, CK_SLOT_ID slot, HeldContents* contents) {
  CK_TOKEN_INFO info{};
  CK_RV rv = QRV_C_GetTokenInfo(slot, &info);
  if (rv != CKR_OK) {
    QLOGE("%s: C_GetTokenInfo returned 0x%08x", kName, static_cast<unsigned>(rv));
    return rv;
  }
  std::memcpy(contents->serial, info.serialNumber, sizeof contents->serial);
  std::memcpy(contents->token_label, info.label, sizeof contents->token_label);
  Reader reader{session};
  rv = read_all(&reader, CKO_PRIVATE_KEY, "private keys", &contents->keys, &contents->key_count,
                read_key);
  if (rv != CKR_OK) {
    return rv;
  }
  rv = read_all(&reader, CKO_CERTIFICATE, "certificates", &contents->certificates,
                &contents->certificate_count, read_certificate);
  QLOGD("%s: %zu private keys, %zu certificates", kName, contents->key_count,
        contents->certificate_count);
  return rv;
}

bool copy_held_bytes(const HeldBytes& from, HeldBytes* to) {
  *to = HeldBytes{};
  if (from.size == 0) {
    return true;
  }
  to->bytes.reset(static_cast<unsigned char*>(std::malloc(from.size)));
  if (!to->bytes) {
    return false;
  }
  std::memcpy(to->bytes.get(), from.bytes.get(), from.size);
  to->size = from.size;
  return true;
}

CK_RV find_same_key(CK_SESSION_HANDLE session, const HeldBytes& label, CK_ATTRIBUTE_TYPE type,
                    const HeldBytes& value, CK_OBJECT_HANDLE* key) {
  *key = CK_INVALID_HANDLE;
  HandleList found;
  const CK_RV rv = find_all(session, CKO_PRIVATE_KEY, CKA_LABEL, &label, "private keys", &found);
  if (rv != CKR_OK) {
    return rv;
  }
  for (std::size_t i = 0; i < found.count; ++i) {
    Reader reader{session};
    HeldBytes read;
    if (!read_bytes(&reader, found.items[i], type, false, &read)) {
      return reader.failure != CKR_OK ? reader.failure : CKR_FUNCTION_FAILED;
    }
    if (read.size == value.size && read.size != 0 &&
        std::memcmp(read.bytes.get(), value.bytes.get(), read.size) == 0) {
      *key = found.items[i];
      return CKR_OK;
    }
  }
  return CKR_OK;
}

CK_RV find_certificate(CK_SESSION_HANDLE session, const HeldBytes& value, bool* found) {
  HandleList certificates;
  const CK_RV rv =
      find_all(session, CKO_CERTIFICATE, CKA_VALUE, &value, "certificates", &certificates);
  *found = rv == CKR_OK && certificates.count != 0;
  return rv;
}

const HeldCertificate* certificate_of(const HeldContents& contents, const HeldKey& key) {
  const auto same = [](const HeldBytes& a, const HeldBytes& b) {
    return a.size != 0 && a.size == b.size &&
           std::memcmp(a.bytes.get(), b.bytes.get(), a.size) == 0;
  };
  for (std::size_t i = 0; i < contents.certificate_count; ++i) {
    const HeldCertificate& certificate = contents.certificates[i];
    if (key.id.size != 0 ? same(certificate.id, key.id) : same(certificate.label, key.label)) {
      return &certificate;
    }
  }
  return nullptr;
}
