// Some tests make the module report lengths that no allocator can meet, to see the library
// handle a failed malloc. Under AddressSanitizer malloc must then return null, as the C
// library does, instead of stopping the process.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
