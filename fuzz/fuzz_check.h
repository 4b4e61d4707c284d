// The fuzz targets' check: a failed invariant ends the run, and libFuzzer keeps the input that
// broke it.
#ifndef QORV_FUZZ_FUZZ_CHECK_H
#define QORV_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                            \
  do {                                                                   \
    if (!(condition)) {                                                  \
      (void)std::fprintf(stderr, "fuzz check failed: %s\n", #condition); \
      std::abort();                                                      \
    }                                                                    \
  } while (false)

#endif  // QORV_FUZZ_FUZZ_CHECK_H
