// Counts and lengths at the edges of what the library's count-sized allocations can hold:
// PTRDIFF_MAX / size and SIZE_MAX / size with their neighbours, for the element sizes a
// module's count or length decides (1: attribute values and their copies; 8: slot IDs).
// Past PTRDIFF_MAX bytes new[] throws even in its nothrow form; below it the allocation fails.
// A list for the end of a table of CK_ULONG values (the fault sweep's, the fuzz targets').
#ifndef QORV_TOKEN_DOUBLE_ALLOCATION_EDGES_H
#define QORV_TOKEN_DOUBLE_ALLOCATION_EDGES_H

#include <cstdint>

#include "pkcs11/pkcs11.h"

#define QORV_ALLOCATION_EDGES                                                                 \
  PTRDIFF_MAX - 1, PTRDIFF_MAX, CK_ULONG{PTRDIFF_MAX} + 1, SIZE_MAX - 1, PTRDIFF_MAX / 8 - 1, \
      PTRDIFF_MAX / 8, PTRDIFF_MAX / 8 + 1, SIZE_MAX / 8 - 1, SIZE_MAX / 8, SIZE_MAX / 8 + 1

#endif  // QORV_TOKEN_DOUBLE_ALLOCATION_EDGES_H
