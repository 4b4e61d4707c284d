// OpenSSL 3's error-recording entry points, for a link with a static libcrypto (the device
// build) only: CMakeLists.txt links this file where libcrypto is an archive.
//
// The library calls three functions of libcrypto's big-number code (BN_bin2bn, BN_num_bits,
// BN_free) and never reads OpenSSL's error queue. Those functions record a failure (an
// allocation refused) through ERR_new, ERR_set_debug and ERR_set_error, and the archive's
// object that defines them holds the error queue's state, which starts libcrypto's
// initialisation and with it most of libcrypto: some 4 MB of a 4.5 MB library. Defined here,
// they keep the linker from taking that object from the archive. A failure still reaches the
// caller as the call's null result, which it checks; it is only not queued. Should code that
// needs the real error queue ever be linked, the linker takes that object after all and fails
// on these names defined twice, so the two cannot mix unseen.
#include <openssl/err.h>
#include <openssl/opensslv.h>

#include <cstdarg>

#if OPENSSL_VERSION_NUMBER >= 0x30000000L && !defined(OPENSSL_IS_BORINGSSL) && \
    !defined(LIBRESSL_VERSION_NUMBER)
extern "C" {

void ERR_new(void) {}

void ERR_set_debug(const char* /*file*/, int /*line*/, const char* /*func*/) {}

void ERR_set_error(int /*lib*/, int /*reason*/, const char* /*fmt*/, ...) {}

void ERR_vset_error(int /*lib*/, int /*reason*/, const char* /*fmt*/, va_list /*args*/) {}

}  // extern "C"
#endif
