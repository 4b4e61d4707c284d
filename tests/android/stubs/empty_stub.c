// A stand-in for one of the maker's libraries that libqorv-jni.so links beside the module
// but never calls: a shared library with the right soname and nothing in it.
typedef int qorv_empty_translation_unit;
