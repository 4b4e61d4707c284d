// The library side: each operation through the function libqorv-jni.so exports for it, with
// the arguments a caller gives, and the caller's duties (freeing what it receives) included.
#include "card/card_ops.h"
#include "operations.h"

namespace bench {

namespace {

void verify_pin(const Inputs& in, Outcome* out) {
  out->rv = qorv_pkcs11_verify_pin(in.pin.data(), in.pin.size());
}

}  // namespace

bool library_has(Op op) {
  return op == Op::kPin;
}

void run_library(Op op, const Inputs& in, Outcome* out) {
  switch (op) {
    case Op::kPin:
      verify_pin(in, out);
      return;
    default:
      out->rv = -1;
      return;
  }
}

}  // namespace bench
