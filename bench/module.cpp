/*
 * Loads the PKCS #11 module on first use and keeps its function list for the rest of the process.
 * The other functions go through `module()`, which also sets the handle that symbol lookups need.
 * The path is read from the environment at that first call, so the variable must be set before it.
 */
#include "module.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#ifndef QORV_DEFAULT_PKCS11_MODULE
#error "QORV_DEFAULT_PKCS11_MODULE must name the module the stand-in forwards to"
#endif

namespace bench {

namespace {

void* g_handle = nullptr;

}  // namespace

std::string module_path() {
  const char* path = std::getenv("QORV_PKCS11_MODULE");
  // A variable that is set but empty counts as unset.
  return (path != nullptr && *path != '\0') ? path : QORV_DEFAULT_PKCS11_MODULE;
}

CK_FUNCTION_LIST_PTR module() {
  // A failed load is kept too: later calls return null without another attempt.
  static CK_FUNCTION_LIST_PTR list = [] {
    const std::string path = module_path();
    g_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (g_handle == nullptr) {
      (void)std::fprintf(stderr, "qorv_bench: cannot load %s: %s\n", path.c_str(), dlerror());
      return static_cast<CK_FUNCTION_LIST_PTR>(nullptr);
    }
    using GetFunctionList = CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR);
    auto get_list = reinterpret_cast<GetFunctionList>(dlsym(g_handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR result = nullptr;
    if (get_list == nullptr || get_list(&result) != CKR_OK) {
      (void)std::fprintf(stderr, "qorv_bench: %s has no usable C_GetFunctionList\n", path.c_str());
      return static_cast<CK_FUNCTION_LIST_PTR>(nullptr);
    }
    return result;
  }();
  return list;
}

void* module_symbol(const char* name) {
  return module() != nullptr ? dlsym(g_handle, name) : nullptr;
}

void reset_module() {
  if (module() != nullptr) {
    (void)module()->C_Finalize(nullptr);
  }
}

}  // namespace bench
