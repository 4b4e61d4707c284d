#include <pthread.h>

#include "engine_steps.h"

namespace {
// Statically initialised: usable from the first operation on, and never throws.
pthread_mutex_t g_card_mutex = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

CardLock::CardLock() {
  (void)pthread_mutex_lock(&g_card_mutex);
}

CardLock::~CardLock() {
  (void)pthread_mutex_unlock(&g_card_mutex);
}

CardSession::CardSession(SessionEnd end, const char* caller, Opening opening)
    : end_(end), caller_(caller), repairs_before_(engine_repairs()) {
  ModuleStart start = ModuleStart::kRefused;
  if (opening == Opening::kSession) {
    session_ = engine_open(&start, &open_refusal_);
  } else {
    slot_ = engine_find_slot(caller, &start);
  }
  initialized_here_ = start == ModuleStart::kInitializedHere;
  found_initialized_ = start == ModuleStart::kFoundInitialized;
}

bool CardSession::initialized_module() const {
  // With a count of 4 at construction and 5 now, a repair has initialised the module, so this is
  // true even after a refused C_Initialize; a module found initialised gives false whatever the
  // count.
  return !found_initialized_ && (initialized_here_ || engine_repairs() != repairs_before_);
}

CardSession CardSession::open(SessionEnd end, const char* caller) {
  return CardSession(end, caller, Opening::kSession);
}

CardSession CardSession::module_and_slot(const char* caller) {
  return CardSession(SessionEnd::kFinish, caller, Opening::kSlotOnly);
}

int CardSession::login(const char* pin, CK_ULONG pin_len, const char* key_pin,
                       CK_ULONG key_pin_len) {
  key_pin_ = key_pin;
  key_pin_len_ = key_pin_len;
  const int result = engine_login(session_, pin, pin_len);
  const bool found = result == low32(CKR_USER_ALREADY_LOGGED_IN) ||
                     result == low32(CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  login_ = found ? Login::kFoundLoggedIn : Login::kTried;
  return result;
}

ContextLogin CardSession::key_login(const KeyOperation& operation, CK_RV refusal) {
  return engine_context_login(session_, operation, refusal, key_pin_, key_pin_len_);
}

bool CardSession::end_if_no_session() {
  if (session_ != kNoHandle) {
    return false;
  }
  QLOGD("%s: Session is null", caller_);
  // Set here so that the destructor's end() does not tear down again.
  ended_ = true;
  if (initialized_module()) {
    engine_finish();
  }
  return true;
}

void CardSession::close_session() {
  (void)engine_close_session(session_);
}

void CardSession::end() {
  if (ended_) {
    return;
  }
  ended_ = true;
  key_pin_ = nullptr;
  key_pin_len_ = 0;
  switch (end_) {
    case SessionEnd::kLogoutAndCleanup:
      if (login_ == Login::kTried) {
        engine_logout(session_);
      }
      if (initialized_module()) {
        engine_cleanup(session_);
      } else {
        engine_close(session_);
      }
      break;
    case SessionEnd::kCloseAndFinish:
      QLOGD("%s: C_CloseSession called", caller_);
      (void)engine_close_session_unannounced(session_);
      if (initialized_module()) {
        engine_finish();
      }
      break;
    case SessionEnd::kFinish:
      if (initialized_module()) {
        engine_finish();
      }
      break;
  }
}
