// A PKCS #11 module that forwards every call to the card's module (QORV_CARD_PKCS11_MODULE,
// OpenSC's) and watches what its caller opens: sessions, the user's login, the module's
// initialisation. After each such call it writes its state to the file QORV_SESSION_WATCH_FILE
// names, one line:
//
//   initialized 0|1 sessions N logged_in 0|1 leaks N calls N
//
// A session counts as closed once C_CloseSession was called on it,
// whatever the card answered (a card that left the reader takes its sessions with it); a login
// ends with C_Logout or with the session's close. leaks counts the C_Finalize calls that found
// a session of the caller still open or its login held: what the caller left the module's
// finalisation to clean up.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "pkcs11/pkcs11.h"

#define WATCH_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CK_FUNCTION_LIST g_real{};
CK_FUNCTION_LIST g_watching{};
std::mutex g_mutex;
std::set<CK_SESSION_HANDLE> g_sessions;
bool g_initialized = false;
bool g_logged_in = false;
unsigned long g_leaks = 0;
unsigned long g_calls = 0;

// Writes the state whole and renames it into place, so that a reader never sees half a line.
void publish() {
  const char* path = std::getenv("QORV_SESSION_WATCH_FILE");
  if (path == nullptr || *path == '\0') {
    return;
  }
  const std::string temporary = std::string(path) + ".new";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) {
    return;
  }
  (void)std::fprintf(file, "initialized %d sessions %zu logged_in %d leaks %lu calls %lu\n",
                     g_initialized ? 1 : 0, g_sessions.size(), g_logged_in ? 1 : 0, g_leaks,
                     g_calls);
  (void)std::fclose(file);
  (void)std::rename(temporary.c_str(), path);
}

CK_RV Initialize(CK_VOID_PTR args) {
  const CK_RV rv = g_real.C_Initialize(args);
  const std::lock_guard<std::mutex> lock(g_mutex);
  ++g_calls;
  g_initialized = g_initialized || rv == CKR_OK;
  publish();
  return rv;
}

CK_RV Finalize(CK_VOID_PTR reserved) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  ++g_calls;
  if (!g_sessions.empty() || g_logged_in) {
    ++g_leaks;
  }
  g_sessions.clear();
  g_logged_in = false;
  const CK_RV rv = g_real.C_Finalize(reserved);
  g_initialized = g_initialized && rv != CKR_OK;
  publish();
  return rv;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
  const CK_RV rv = g_real.C_OpenSession(slot, flags, application, notify, session);
  const std::lock_guard<std::mutex> lock(g_mutex);
  ++g_calls;
  if (rv == CKR_OK && session != nullptr) {
    g_sessions.insert(*session);
  }
  publish();
  return rv;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
  const CK_RV rv = g_real.C_CloseSession(session);
  const std::lock_guard<std::mutex> lock(g_mutex);
  ++g_calls;
  g_sessions.erase(session);
  g_logged_in = g_logged_in && !g_sessions.empty();
  publish();
  return rv;
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  const CK_RV rv = g_real.C_Login(session, user, pin, length);
  const std::lock_guard<std::mutex> lock(g_mutex);
  ++g_calls;
  g_logged_in = g_logged_in || (rv == CKR_OK && user == CKU_USER);
  publish();
  return rv;
}

CK_RV Logout(CK_SESSION_HANDLE session) {
  const CK_RV rv = g_real.C_Logout(session);
  const std::lock_guard<std::mutex> lock(g_mutex);
  ++g_calls;
  g_logged_in = false;
  publish();
  return rv;
}

CK_FUNCTION_LIST_PTR watching_list() {
  static std::once_flag once;
  static CK_FUNCTION_LIST_PTR list = nullptr;
  std::call_once(once, [] {
    const char* path = std::getenv("QORV_CARD_PKCS11_MODULE");
    void* handle = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    using GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);
    auto get = handle != nullptr
                   ? reinterpret_cast<GetFunctionList>(dlsym(handle, "C_GetFunctionList"))
                   : nullptr;
    CK_FUNCTION_LIST_PTR real = nullptr;
    if (get == nullptr || get(&real) != CKR_OK || real == nullptr) {
      (void)std::fprintf(stderr, "session watch: cannot load QORV_CARD_PKCS11_MODULE (%s)\n",
                         path != nullptr ? path : "not set");
      return;
    }
    g_real = *real;
    g_watching = *real;
    g_watching.C_Initialize = Initialize;
    g_watching.C_Finalize = Finalize;
    g_watching.C_OpenSession = OpenSession;
    g_watching.C_CloseSession = CloseSession;
    g_watching.C_Login = Login;
    g_watching.C_Logout = Logout;
    list = &g_watching;
  });
  return list;
}

}  // namespace

WATCH_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) {
    return CKR_ARGUMENTS_BAD;
  }
  *list = watching_list();
  return *list != nullptr ? CKR_OK : CKR_GENERAL_ERROR;
}
