// The library side: each operation through the function libqorv-jni.so exports for it, with
// the arguments a caller gives, and the caller's duties (freeing what it receives) included.
#include "card/card_ops.h"
#include "operations.h"

namespace bench {

namespace {

void verify_pin(const Inputs& in, Outcome* out) {
  out->rv = qorv_pkcs11_verify_pin(in.pin.data(), in.pin.size());
}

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

void token_info(Outcome* out) {
  const CK_TOKEN_INFO info = qorv_pkcs11_get_token_info();
  out->bytes.assign(info.label, info.label + sizeof info.label);
  out->rv = 0;  // the record is all the caller gets
}

}  // namespace

bool library_has(Op op) {
  return op == Op::kPin || op == Op::kDecrypt || op == Op::kEncrypt || op == Op::kTokenInfo;
}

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
    case Op::kTokenInfo:
      token_info(out);
      return;
    default:
      out->rv = -1;
      return;
  }
}

}  // namespace bench
