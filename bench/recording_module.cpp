// A PKCS #11 module that forwards every call to the real one (QORV_BENCH_REAL_MODULE) and
// keeps a journal of the calls the card operations use, with the arguments that shape the
// token's work. `qorv_bench --check` loads it on both sides to show that the direct sequence
// makes the very calls the library makes.
//
// The bytes a call is given (the PIN, the data, the search template's label and class) are
// journalled as a keyed digest: the two sides compare byte for byte, and a journal printed to
// a file shows no PIN. The key is drawn afresh for each process and never leaves its memory,
// so that a digest cannot be matched against guessed PINs.
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "pkcs11/pkcs11.h"

#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CK_FUNCTION_LIST g_real{};
CK_FUNCTION_LIST g_recording{};
std::string g_journal;
unsigned char g_digest_key[32];

// The first 8 bytes of HMAC-SHA-256 under this process's key, in hex.
std::string digest(const void* bytes, CK_ULONG length) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  static const unsigned char kNothing = 0;
  if (HMAC(EVP_sha256(), g_digest_key, sizeof g_digest_key,
           bytes != nullptr ? static_cast<const unsigned char*>(bytes) : &kNothing,
           bytes != nullptr ? length : 0, mac, &mac_length) == nullptr) {
    return "no-digest";
  }
  std::string hex;
  for (unsigned int i = 0; i < 8 && i < mac_length; ++i) {
    char pair[3];
    (void)std::snprintf(pair, sizeof pair, "%02x", mac[i]);
    hex += pair;
  }
  return hex;
}

void note(const std::string& line) {
  g_journal += line;
  g_journal += '\n';
}

// The template's attributes: type, whether a value area is given, and its length; with
// `given_values` (a search template) also the digest of each value.
std::string attributes(CK_ATTRIBUTE_PTR templ, CK_ULONG count, bool given_values) {
  std::string text;
  for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
    char item[64];
    (void)std::snprintf(item, sizeof item, "%s0x%llx/%s/%llu", i == 0 ? "" : ",",
                        static_cast<unsigned long long>(templ[i].type),
                        templ[i].pValue != nullptr ? "value" : "null",
                        static_cast<unsigned long long>(templ[i].ulValueLen));
    text += item;
    if (given_values && templ[i].pValue != nullptr) {
      text += "=" + digest(templ[i].pValue, templ[i].ulValueLen);
    }
  }
  return text;
}

std::string number(CK_ULONG value) {
  return std::to_string(static_cast<unsigned long long>(value));
}

CK_RV Initialize(CK_VOID_PTR args) {
  note(std::string("C_Initialize ") + (args != nullptr ? "args" : "null"));
  return g_real.C_Initialize(args);
}
CK_RV Finalize(CK_VOID_PTR reserved) {
  note("C_Finalize");
  return g_real.C_Finalize(reserved);
}
CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  note("C_GetSlotList present=" + number(present) + (list != nullptr ? " list" : " null"));
  return g_real.C_GetSlotList(present, list, count);
}
CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_VOID_PTR info) {
  note("C_GetTokenInfo");
  return g_real.C_GetTokenInfo(slot, info);
}
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
  note("C_OpenSession flags=" + number(flags));
  return g_real.C_OpenSession(slot, flags, app, notify, session);
}
CK_RV CloseSession(CK_SESSION_HANDLE session) {
  note("C_CloseSession");
  return g_real.C_CloseSession(session);
}
CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  note("C_GetSessionInfo");
  return g_real.C_GetSessionInfo(session, info);
}
CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  note("C_Login user=" + number(user) + " pin_len=" + number(len) + " pin=" + digest(pin, len));
  return g_real.C_Login(session, user, pin, len);
}
CK_RV Logout(CK_SESSION_HANDLE session) {
  note("C_Logout");
  return g_real.C_Logout(session);
}
CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                        CK_ULONG count) {
  note("C_GetAttributeValue " + attributes(templ, count, false));
  return g_real.C_GetAttributeValue(session, object, templ, count);
}
CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count) {
  note("C_FindObjectsInit " + attributes(templ, count, true));
  return g_real.C_FindObjectsInit(session, templ, count);
}
CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max,
                  CK_ULONG_PTR count) {
  note("C_FindObjects max=" + number(max));
  return g_real.C_FindObjects(session, objects, max, count);
}
CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
  note("C_FindObjectsFinal");
  return g_real.C_FindObjectsFinal(session);
}
CK_RV DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  note("C_DecryptInit mechanism=" + number(mechanism->mechanism));
  return g_real.C_DecryptInit(session, mechanism, key);
}
CK_RV Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
              CK_ULONG_PTR out_len) {
  note("C_Decrypt in=" + number(in_len) + " data=" + digest(in, in_len) +
       " out=" + number(*out_len));
  return g_real.C_Decrypt(session, in, in_len, out, out_len);
}
CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  note("C_SignInit mechanism=" + number(mechanism->mechanism));
  return g_real.C_SignInit(session, mechanism, key);
}
CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
           CK_ULONG_PTR out_len) {
  note("C_Sign in=" + number(in_len) + " data=" + digest(in, in_len) + " out=" + number(*out_len));
  return g_real.C_Sign(session, in, in_len, out, out_len);
}

bool load_real() {
  if (RAND_bytes(g_digest_key, sizeof g_digest_key) != 1) {
    (void)std::fprintf(stderr, "recording module: no random key for the digests\n");
    return false;
  }
  const char* path = std::getenv("QORV_BENCH_REAL_MODULE");
  void* handle = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  using GetList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);
  auto get_list =
      handle != nullptr ? reinterpret_cast<GetList>(dlsym(handle, "C_GetFunctionList")) : nullptr;
  CK_FUNCTION_LIST_PTR real = nullptr;
  if (get_list == nullptr || get_list(&real) != CKR_OK) {
    (void)std::fprintf(stderr, "recording module: QORV_BENCH_REAL_MODULE is not usable\n");
    return false;
  }
  g_real = *real;
  g_recording = *real;
  g_recording.C_Initialize = Initialize;
  g_recording.C_Finalize = Finalize;
  g_recording.C_GetSlotList = GetSlotList;
  g_recording.C_GetTokenInfo = GetTokenInfo;
  g_recording.C_OpenSession = OpenSession;
  g_recording.C_CloseSession = CloseSession;
  g_recording.C_GetSessionInfo = GetSessionInfo;
  g_recording.C_Login = Login;
  g_recording.C_Logout = Logout;
  g_recording.C_GetAttributeValue = GetAttributeValue;
  g_recording.C_FindObjectsInit = FindObjectsInit;
  g_recording.C_FindObjects = FindObjects;
  g_recording.C_FindObjectsFinal = FindObjectsFinal;
  g_recording.C_DecryptInit = DecryptInit;
  g_recording.C_Decrypt = Decrypt;
  g_recording.C_SignInit = SignInit;
  g_recording.C_Sign = Sign;
  return true;
}

}  // namespace

RECORDER_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  static std::once_flag once;
  static bool loaded = false;
  std::call_once(once, [] { loaded = load_real(); });
  if (list == nullptr || !loaded) {
    return CKR_GENERAL_ERROR;
  }
  *list = &g_recording;
  return CKR_OK;
}

// The calls recorded since the last take, one per line; the journal starts afresh.
RECORDER_EXPORT void qorv_recorder_take(std::string* journal) {
  journal->swap(g_journal);
  g_journal.clear();
}
