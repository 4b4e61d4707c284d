// The library side: each operation through the function libqorv-jni.so exports for it, with
// the arguments a caller gives, and the caller's duties (freeing what it receives) included.
#include "card/card_ops.h"
#include "operations.h"

namespace bench {

namespace {

void verify_pin(const Inputs& in, Outcome* out) {
  out->rv = qorv_pkcs11_verify_pin(in.pin.data(), in.pin.size());
}

// The call gets a bare output pointer and no capacity, so the buffer must be sized to
// `out_capacity` beforehand. `length` starts at 0: if the call returns without setting it, the
// second resize leaves `bytes` empty.
void decrypt(const Inputs& in, Outcome* out) {
  out->bytes.resize(in.out_capacity);
  unsigned int length = 0;
  out->rv =
      qorv_pkcs11_decrypt(in.label.c_str(), static_cast<unsigned int>(in.label.size()),
                          in.data.data(), static_cast<unsigned int>(in.data.size()), in.pin.data(),
                          in.pin.size(), in.padding, out->bytes.data(), &length);
  out->bytes.resize(length);
}

void encrypt(const Inputs& in, Outcome* out) {
  out->bytes.resize(in.out_capacity);
  unsigned int length = 0;
  out->rv = qorv_pkcs11_encrypt(in.label.c_str(), static_cast<unsigned int>(in.label.size()),
                                in.data.data(), in.data.size(), in.pin.data(), in.pin.size(),
                                in.padding, out->bytes.data(), &length);
  out->bytes.resize(length);
}

void aliases(Outcome* out) {
  PKCS11_all_aliases_st* list = qorv_pkcs11_get_all_aliases();
  size_t found = 0;
  for (const PKCS11_all_aliases_st* node = list; node != nullptr; node = node->next) {
    // Strings left from an earlier call are overwritten in place, and the vector grows only once
    // they run out. With 3 kept and 5 nodes, three are reassigned and two appended; with 5 kept
    // and 3 nodes, the final resize drops two.
    if (found == out->labels.size()) {
      out->labels.emplace_back();
    }
    out->labels[found++].assign(node->alias);
  }
  free_alias_list(list);
  out->labels.resize(found);
  out->rv = list != nullptr ? 0 : 1;
}

void certificate(const Inputs& in, Outcome* out) {
  PKCS11_CERT_BYTES* record = qorv_pkcs11_getCertChain(in.label.c_str());
  if (record == nullptr) {
    // The outcome is reused between calls, so an earlier certificate must not linger beside a
    // failing `rv`.
    out->bytes.clear();
    out->rv = 1;
    return;
  }
  // Copied before the free, since the bytes belong to the record.
  out->bytes.assign(record->cert_data, record->cert_data + record->cert_len);
  free_cert_bytes(record);
  out->rv = 0;
}

void token_info(Outcome* out) {
  const CK_TOKEN_INFO info = qorv_pkcs11_get_token_info();
  // Takes the whole fixed-width field: PKCS #11 pads the label with blanks and does not
  // null-terminate it.
  out->bytes.assign(info.label, info.label + sizeof info.label);
  out->rv = 0;  // the record is all the caller gets
}

}  // namespace

void run_library(Op op, const Inputs& in, Outcome* out) {
  switch (op) {
    case Op::kPin:
      verify_pin(in, out);
      return;
    case Op::kDecrypt:
      decrypt(in, out);
      return;
    case Op::kEncrypt:
      encrypt(in, out);
      return;
    case Op::kAliases:
      aliases(out);
      return;
    case Op::kCertificate:
      certificate(in, out);
      return;
    case Op::kTokenInfo:
      token_info(out);
      return;
  }
}

}  // namespace bench
