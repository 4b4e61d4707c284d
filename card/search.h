// What the object searches share: the guard that ends a started search, and the record of the
// handles an enumeration has seen, so that it can tell a module that returns one again (its
// search would never end) and stop at a ceiling far above any card.
#ifndef QORV_CARD_SEARCH_H
#define QORV_CARD_SEARCH_H

#include "engine/engine.h"
#include "seen_handles.h"

// Ends a started search with C_FindObjectsFinal and its report on every path.
class ScopedSearch {
 public:
  explicit ScopedSearch(CK_SESSION_HANDLE session) : session_(session) {}
  ScopedSearch(const ScopedSearch&) = delete;
  ScopedSearch& operator=(const ScopedSearch&) = delete;
  ~ScopedSearch() { error_check_function(QRV_C_FindObjectsFinal(session_), "C_FindObjectsFinal"); }

 private:
  CK_SESSION_HANDLE session_;
};

// The most objects one enumeration reads: far above any real card, and a bound on what a
// module that never ends its search can make the call gather.
constexpr int kMaxListedObjects = 65536;

// The most bytes all the labels of one enumeration hold together. A real card's few dozen
// labels of tens of bytes take a few KiB; this is room for 65,536 labels of 16 bytes, or a
// thousand of a log line's length, and it bounds what a module can make the call hold (once
// in the list, again in the Java strings made of it) where the count alone does not:
// 65,536 labels of 16 KiB were 1 GiB.
constexpr CK_ULONG kMaxLabelBytes = CK_ULONG{1} << 20;

// Whether an enumeration of `what` ("certificates") may read `object`: not when the module
// returns an object again or the ceiling is reached after `read` objects. Writes the error
// line, under `caller`'s name, that ends the enumeration.
bool may_read(const char* caller, const char* what, SeenHandles& seen, CK_OBJECT_HANDLE object,
              int read);

#endif  // QORV_CARD_SEARCH_H
