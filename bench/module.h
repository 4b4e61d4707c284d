// The PKCS #11 module that both sides of a benchmark drive: the one the host stand-in of the
// maker's module forwards to (QORV_PKCS11_MODULE, else the build's default), so that the
// library and the direct sequence share one loaded module and its state.
#ifndef QORV_BENCH_MODULE_H
#define QORV_BENCH_MODULE_H

#include <string>

#include "pkcs11/pkcs11.h"

namespace bench {

// The module's path as the stand-in resolves it.
std::string module_path();

// The module's function list, loaded on first use; null (after a message) when it cannot be.
CK_FUNCTION_LIST_PTR module();

// Looks a symbol up in the loaded module (the recording module's journal, for instance).
void* module_symbol(const char* name);

// Finalises the module, whatever state the last call left it in, so that the next
// C_Initialize reads the token that SOFTHSM2_CONF names now.
void reset_module();

}  // namespace bench

#endif  // QORV_BENCH_MODULE_H
