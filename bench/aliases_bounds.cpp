// qorv_aliases_bounds: what a module that hands out many certificates costs the alias
// enumeration, over a module of its own made up for it (below) that serves N certificates
// whose handles are first + i * step and whose labels are L bytes long, made up on each read
// so that the memory measured is the library's alone.
//
//   qorv_aliases_bounds [Google Benchmark flags]   the handle set and one whole enumeration of
//                                                  65,536 certificates, consecutive handles
//                                                  against handles that are multiples of 2^20
//   qorv_aliases_bounds --memory N L               one enumeration of N labels of L bytes: the
//                                                  labels listed, their bytes, the peak RSS
//
// The log is formatted as always but not written (hostlog::set_stream_enabled(false)), unless
// QORV_LOG_FILE names a file for it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "card/card_ops.h"
#include "card/seen_handles.h"
#include "log_capture.h"

namespace {

constexpr CK_ULONG kCertificates = 65536;
constexpr CK_OBJECT_HANDLE kStride = CK_OBJECT_HANDLE{1} << 20;

// What the made-up module serves.
struct Served {
  CK_ULONG count = 0;
  CK_OBJECT_HANDLE first = 1;
  CK_OBJECT_HANDLE step = 1;
  CK_ULONG label_bytes = 16;
  CK_ULONG next = 0;  // the search's position
  bool initialized = false;
};
Served g_served;

void serve(CK_ULONG count, CK_OBJECT_HANDLE step, CK_ULONG label_bytes) {
  g_served = Served{count, step, step, label_bytes, 0, false};
}

// Label i: its number, then 'x' up to the label's length.
void write_label(CK_OBJECT_HANDLE object, unsigned char* out) {
  std::memset(out, 'x', g_served.label_bytes);
  char number[24];
  const int length = std::snprintf(number, sizeof number, "%llu",
                                   static_cast<unsigned long long>(object / g_served.step));
  std::memcpy(out, number,
              std::min<std::size_t>(static_cast<std::size_t>(length), g_served.label_bytes));
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// One enumeration; the number of labels listed and their bytes.
std::pair<std::size_t, std::size_t> enumerate() {
  PKCS11_all_aliases_st* list = qorv_pkcs11_get_all_aliases();
  std::size_t labels = 0;
  std::size_t bytes = 0;
  for (const PKCS11_all_aliases_st* node = list; node != nullptr; node = node->next) {
    ++labels;
    bytes += std::strlen(node->alias);
  }
  free_alias_list(list);
  return {labels, bytes};
}

void BM_SeenHandles(benchmark::State& state) {
  const auto step = static_cast<CK_OBJECT_HANDLE>(state.range(0));
  for (auto _ : state) {
    SeenHandles seen;
    bool full = false;
    for (CK_OBJECT_HANDLE i = 1; i <= kCertificates; ++i) {
      benchmark::DoNotOptimize(seen.insert(i * step, &full));
    }
  }
}
BENCHMARK(BM_SeenHandles)
    ->Arg(1)
    ->Arg(static_cast<int64_t>(kStride))
    ->Unit(benchmark::kMillisecond);

void BM_Enumeration(benchmark::State& state) {
  serve(kCertificates, static_cast<CK_OBJECT_HANDLE>(state.range(0)), 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(enumerate());
  }
}
BENCHMARK(BM_Enumeration)
    ->Arg(1)
    ->Arg(static_cast<int64_t>(kStride))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  const char* log_file = std::getenv("QORV_LOG_FILE");
  hostlog::set_stream_enabled(log_file != nullptr && *log_file != '\0');
  if (argc == 4 && std::strcmp(argv[1], "--memory") == 0) {
    serve(std::strtoul(argv[2], nullptr, 10), 1, std::strtoul(argv[3], nullptr, 10));
    const long before = peak_rss_kib();
    const auto [labels, bytes] = enumerate();
    std::printf(
        "labels\t%zu\nlabel_bytes\t%zu\npeak_rss_before_kib\t%ld\npeak_rss_after_kib\t%ld\n",
        labels, bytes, before, peak_rss_kib());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The made-up module: one slot, one session, a search over the served certificates; every
// other call is refused.
extern "C" {

CK_RV QRV_C_Initialize(CK_VOID_PTR) {
  if (g_served.initialized) {
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  }
  g_served.initialized = true;
  return CKR_OK;
}
CK_RV QRV_C_Finalize(CK_VOID_PTR) {
  g_served.initialized = false;
  return CKR_OK;
}
CK_RV QRV_C_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (list != nullptr) {
    if (*count < 1) {
      return CKR_BUFFER_TOO_SMALL;
    }
    list[0] = 1;
  }
  *count = 1;
  return CKR_OK;
}
CK_RV QRV_C_OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY,
                        CK_SESSION_HANDLE_PTR session) {
  *session = 1;
  return CKR_OK;
}
CK_RV QRV_C_CloseSession(CK_SESSION_HANDLE) {
  return CKR_OK;
}
CK_RV QRV_C_Logout(CK_SESSION_HANDLE) {
  return CKR_USER_NOT_LOGGED_IN;
}
CK_RV QRV_C_FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
  g_served.next = 0;
  return CKR_OK;
}
CK_RV QRV_C_FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max_count,
                        CK_ULONG_PTR count) {
  *count = 0;
  if (g_served.next < g_served.count && max_count > 0) {
    objects[0] = g_served.first + g_served.next++ * g_served.step;
    *count = 1;
  }
  return CKR_OK;
}
CK_RV QRV_C_FindObjectsFinal(CK_SESSION_HANDLE) {
  return CKR_OK;
}
CK_RV QRV_C_GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                              CK_ULONG) {
  CK_ATTRIBUTE& label = templ[0];
  if (label.pValue != nullptr) {
    if (label.ulValueLen < g_served.label_bytes) {
      return CKR_BUFFER_TOO_SMALL;
    }
    write_label(object, static_cast<unsigned char*>(label.pValue));
  }
  label.ulValueLen = g_served.label_bytes;
  return CKR_OK;
}

CK_RV QRV_C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR) {
  return CKR_GENERAL_ERROR;
}
CK_RV QRV_C_GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR) {
  return CKR_GENERAL_ERROR;
}
CK_RV QRV_C_GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR) {
  return CKR_GENERAL_ERROR;
}
CK_RV QRV_C_Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) {
  return CKR_GENERAL_ERROR;
}
CK_RV QRV_C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return CKR_GENERAL_ERROR;
}
CK_RV QRV_C_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_GENERAL_ERROR;
}
CK_RV QRV_C_SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) {
  return CKR_GENERAL_ERROR;
}
CK_RV QRV_C_Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_GENERAL_ERROR;
}

}  // extern "C"
