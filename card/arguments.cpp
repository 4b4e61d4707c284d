/*
 * Logs the first refused check in the order given and skips those after it.
 */
#include "operation_steps.h"

bool first_refused_argument(const char* caller, std::initializer_list<ArgumentCheck> checks) {
  for (const ArgumentCheck& check : checks) {
    if (check.refused) {
      QLOGD("%s: Error: %s, returning back", caller, check.what);
      return true;
    }
  }
  return false;
}
