// The opening of a private-key operation: the user's login, and the lookup of its key by label.
#include <cstring>

#include "operation_steps.h"
#include "search.h"

namespace {

constexpr const char* kName = "read_private_key_from_card";

// Takes the first private key the search gives, or 0. A failed call's count and handle are
// not read: its outputs are undefined and may name another key.
CK_OBJECT_HANDLE first_match(CK_SESSION_HANDLE session) {
  const ScopedSearch search(session);
  QLOGD("%s: Calling C_FindObjects to get object count", kName);
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  CK_ULONG count = 0;
  const CK_RV rv = QRV_C_FindObjects(session, &handle, 1, &count);
  error_check_function(rv, "C_FindObjects to get object handle count");
  if (rv != CKR_OK || count == 0) {
    return CK_INVALID_HANDLE;
  }
  QLOGD("%s: Object count = %d", kName, low32(count));
  QLOGD("%s: Found Priv key handle", kName);
  return handle;
}

CK_OBJECT_HANDLE find_private_key(CK_SESSION_HANDLE session, const char* label) {
  if (label == nullptr || label[0] == '\0') {
    return CK_INVALID_HANDLE;
  }
  CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE search_template[] = {
      {CKA_CLASS, &key_class, sizeof key_class},
      // The module only reads the template.
      {CKA_LABEL, const_cast<char*>(label), std::strlen(label)},
  };
  const CK_RV rv = QRV_C_FindObjectsInit(session, search_template, 2);
  error_check_function(rv, "C_FindObjectsInit");
  if (rv != CKR_OK) {
    return CK_INVALID_HANDLE;
  }
  return first_match(session);
}

}  // namespace

CK_OBJECT_HANDLE read_private_key_from_card(CK_SESSION_HANDLE session, const char* label) {
  QLOGD("%s: with label: %s", kName, log_text(label).c_str());
  const CK_OBJECT_HANDLE handle = find_private_key(session, label);
  QLOGD("%s: ObjectHandle = %ld", kName, static_cast<long>(handle));
  return handle;
}

int login_or_report(const char* caller, CardSession& card, const OperationPins& pins) {
  QLOGD("%s: Calling login", caller);
  const OperationPins used = with_key_pin(pins);
  const int login = card.login(used.user, used.user_len, used.key, used.key_len);
  if (login != 0) {
    log_login_refused(caller, card.handle(), login);
  }
  return login;
}

KeyLookup login_and_find_key(const char* caller, CardSession& card, const char* alias,
                             const OperationPins& pins) {
  const int login = login_or_report(caller, card, pins);
  if (login != 0) {
    return {false, CK_INVALID_HANDLE, login};
  }
  const CK_SESSION_HANDLE session = card.handle();
  const CK_OBJECT_HANDLE key = read_private_key_from_card(session, alias);
  QLOGD("After read private key");
  if (key == CK_INVALID_HANDLE) {
    // No key is a failure: the module's code for a key handle that names no key.
    QLOGD("%s: Error: Private key returned is null", caller);
    return {true, key, static_cast<int>(CKR_KEY_HANDLE_INVALID)};
  }
  return {true, key, 0};
}
