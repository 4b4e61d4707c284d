// A small library for the ELF checker's own test: one export, and on request one breach that
// the checker must find. It calls into the C library, so that the C library is needed.
#include <stdlib.h>

#define FIXTURE_EXPORT __attribute__((visibility("default")))

FIXTURE_EXPORT int fixture_export(const char* name) {
  return getenv(name) != NULL;
}

#ifdef FIXTURE_EXTRA_EXPORT
FIXTURE_EXPORT int fixture_extra_export(void) {
  return 2;
}
#endif

#ifdef FIXTURE_UNDEFINED
// Defined nowhere: left to the loader, which would fail to find it.
int fixture_missing(void);
__attribute__((used)) static int fixture_calls_missing(void) {
  return fixture_missing();
}
#endif

#ifdef FIXTURE_TEXT_RELOCATION
// A pointer stored among the code, which the loader would have to patch in place.
__attribute__((used, section(".text.fixture"))) static int (*const fixture_text_pointer)(
    const char*) = fixture_export;
#endif
