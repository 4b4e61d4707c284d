#include "scoped_jni.h"

// In a file of its own, so that no call to it can be inlined away: the tests observe it.
extern "C" void wipe_bytes(void* bytes, std::size_t size) {
  // Written through volatile so that the compiler keeps stores to memory about to be freed.
  volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
  while (size-- > 0) {
    *p++ = 0;
  }
}
