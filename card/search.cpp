/*
 * Decides, object by object, whether an enumeration goes on.
 */
#include "search.h"

bool may_read(const char* caller, const char* what, SeenHandles& seen, CK_OBJECT_HANDLE object,
              int read) {
  // Counted from 0: 65535 still passes, 65536 ends the enumeration.
  if (read >= kMaxListedObjects) {
    QLOGE("%s: Error: more than %d %s, the enumeration ends here", caller, kMaxListedObjects, what);
    return false;
  }
  bool full = false;
  // A refused insert means a repeated handle, unless full reports that memory ran out.
  if (!seen.insert(object, &full)) {
    if (full) {
      QLOGE("%s: Error: no memory to follow the search, the enumeration ends here", caller);
    } else {
      QLOGE("%s: Error: the search returned object %llu again, the enumeration ends here", caller,
            static_cast<unsigned long long>(object));
    }
    return false;
  }
  return true;
}
