// Helpers of the private-key operation tests: RSA-shaped moduli, the arguments of one call,
// and the lines of a logged-in session.
#ifndef QORV_TESTS_UNIT_CIPHER_SUPPORT_H
#define QORV_TESTS_UNIT_CIPHER_SUPPORT_H

#include <algorithm>
#include <string>

#include "card/card_ops.h"
#include "test_support.h"

// A modulus of `bytes` significant bytes (top bit set), after `leading_zeros` zero bytes.
inline td::Bytes modulus_of(std::size_t bytes, std::size_t leading_zeros = 0) {
  td::Bytes modulus(leading_zeros, 0x00);
  modulus.push_back(0xC1);
  modulus.insert(modulus.end(), bytes - 1, 0x37);
  return modulus;
}

// The arguments of one decryption or encryption, valid until a test spoils them.
struct CipherArgs {
  CipherArgs() = default;
  CipherArgs(const CipherArgs&) = delete;  // the pointers below point into the fields
  CipherArgs& operator=(const CipherArgs&) = delete;

  std::string alias = "alice";
  unsigned int alias_len = 5;
  td::Bytes in = td::Bytes(32, 0x11);
  std::string pin = kDoublePin;
  bool padding = true;
  td::Bytes out = td::Bytes(kMaxRsaBlockBytes + 16, 0xEE);
  unsigned int out_len = 77;

  const char* alias_ptr = alias.c_str();
  const unsigned char* in_ptr = in.data();
  unsigned long in_len = in.size();
  const char* pin_ptr = pin.c_str();
  unsigned long long pin_len = pin.size();
  unsigned char* out_ptr = out.data();
  unsigned int* out_len_ptr = &out_len;

  // Spoils the argument at `position` in the operations' order of tests (0: alias).
  void spoil(int position) {
    switch (position) {
      case 0:
        alias_ptr = nullptr;
        break;
      case 1:
        alias_len = 0;
        break;
      case 2:
        in_ptr = nullptr;
        break;
      case 3:
        in_len = 0;
        break;
      case 4:
        pin_ptr = nullptr;
        break;
      case 5:
        pin_len = 0;
        break;
      case 6:
        out_ptr = nullptr;
        break;
      default:
        out_len_ptr = nullptr;
        break;
    }
  }
  void set_alias(const std::string& text) {
    alias = text;
    alias_ptr = alias.c_str();
  }
  void set_pin(const std::string& text) {
    pin = text;
    pin_ptr = pin.c_str();
    pin_len = pin.size();
  }
  void set_in(const td::Bytes& bytes) {
    in = bytes;
    in_ptr = in.data();
    in_len = in.size();
  }

  int decrypt() {
    return qorv_pkcs11_decrypt(alias_ptr, alias_len, in_ptr, static_cast<unsigned int>(in_len),
                               pin_ptr, pin_len, padding, out_ptr, out_len_ptr);
  }
  int encrypt() {
    return qorv_pkcs11_encrypt(alias_ptr, alias_len, in_ptr, in_len, pin_ptr, pin_len, padding,
                               out_ptr, out_len_ptr);
  }
  td::Bytes output() const { return td::Bytes(out.begin(), out.begin() + out_len); }
};

// The lines of a session opened and logged in by `op`.
inline Lines login_lines(const std::string& op) {
  return join({open_session_lines(),
               {"D " + op + ": Calling login", "D engine_login: ", "D engine_login: ret: 0"}});
}

// The lines of a key lookup that finds the key `handle` labelled `label`.
inline Lines key_found_lines(const std::string& label, CK_OBJECT_HANDLE handle) {
  const std::string name = "D read_private_key_from_card: ";
  return join({{name + "with label: " + label},
               report_ok("C_FindObjectsInit"),
               {name + "Calling C_FindObjects to get object count"},
               report_ok("C_FindObjects to get object handle count"),
               {name + "Object count = 1", name + "Found Priv key handle"},
               report_ok("C_FindObjectsFinal"),
               {name + "ObjectHandle = " + std::to_string(handle)}});
}

// True when `run` appears in `lines` as consecutive lines.
inline bool has_run(const Lines& lines, const Lines& run) {
  return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

// The last `n` calls.
inline std::vector<td::Fn> last_calls(std::size_t n) {
  const std::vector<td::Fn> all = td::calls();
  return std::vector<td::Fn>(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())),
                             all.end());
}

#endif  // QORV_TESTS_UNIT_CIPHER_SUPPORT_H
