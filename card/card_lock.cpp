#include "card_lock.h"

namespace {
// Statically initialised: usable from the first native on, and never throws.
pthread_mutex_t g_card_mutex = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

CardLock::CardLock() {
  (void)pthread_mutex_lock(&g_card_mutex);
}

CardLock::~CardLock() {
  (void)pthread_mutex_unlock(&g_card_mutex);
}
