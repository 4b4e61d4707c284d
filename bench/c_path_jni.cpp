// The C path for the Java benchmark: org.qorv.bench.CPath calls the library's C functions
// with inputs converted once beforehand, so that against Card's natives it shows what the JNI
// layer (conversions, checks, log lines of the bridge) adds to a call.
#include <jni.h>

#include "operations.h"

#define CPATH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bench::Inputs g_inputs;
bench::Outcome g_outcome;

std::string text_of(JNIEnv* env, jbyteArray array) {
  std::string text(static_cast<size_t>(env->GetArrayLength(array)), '\0');
  env->GetByteArrayRegion(array, 0, static_cast<jsize>(text.size()),
                          reinterpret_cast<jbyte*>(text.data()));
  return text;
}

// Ops in the order of CPath's constants.
constexpr bench::Op kOps[] = {bench::Op::kPin,         bench::Op::kEncrypt, bench::Op::kDecrypt,
                              bench::Op::kCertificate, bench::Op::kAliases, bench::Op::kTokenInfo};

bool valid(jint op) {
  return op >= 0 && op < static_cast<jint>(sizeof kOps / sizeof kOps[0]);
}

}  // namespace

CPATH_EXPORT void JNICALL Java_org_qorv_bench_CPath_prepare(JNIEnv* env, jclass /*cls*/,
                                                            jbyteArray label, jbyteArray pin,
                                                            jbyteArray data, jboolean padding,
                                                            jint out_capacity) {
  g_inputs.label = text_of(env, label);
  g_inputs.pin = text_of(env, pin);
  const std::string bytes = text_of(env, data);
  g_inputs.data.assign(bytes.begin(), bytes.end());
  g_inputs.padding = padding == JNI_TRUE;
  g_inputs.out_capacity = static_cast<size_t>(out_capacity);
}

// One call of the operation; its result code (0 on success).
CPATH_EXPORT jint JNICALL Java_org_qorv_bench_CPath_call(JNIEnv* /*env*/, jclass /*cls*/, jint op) {
  if (!valid(op)) {
    return -1;
  }
  bench::run_library(kOps[op], g_inputs, &g_outcome);
  return g_outcome.rv;
}

// The size of the last call's output: bytes, or labels for the aliases.
CPATH_EXPORT jint JNICALL Java_org_qorv_bench_CPath_outputSize(JNIEnv* /*env*/, jclass /*cls*/) {
  return static_cast<jint>(g_outcome.labels.empty() ? g_outcome.bytes.size()
                                                    : g_outcome.labels.size());
}
