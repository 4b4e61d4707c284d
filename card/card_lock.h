// One card operation at a time in the whole process. Each operation initialises the module
// and finalises it at its end, so a second thread's operation running meanwhile would lose
// its session to the first one's C_Finalize. Each native holds this guard around its card
// operation; the Java conversions before and after run unlocked.
#ifndef QORV_CARD_CARD_LOCK_H
#define QORV_CARD_CARD_LOCK_H

#include <pthread.h>

class CardLock {
 public:
  CardLock();
  CardLock(const CardLock&) = delete;
  CardLock& operator=(const CardLock&) = delete;
  ~CardLock();
};

// Runs one card operation under the lock and gives its result.
template <typename Operation>
auto locked(Operation operation) {
  const CardLock lock;
  return operation();
}

#endif  // QORV_CARD_CARD_LOCK_H
