/*
 * Checks that decryption and encryption test their arguments in one shared order and stop at the
 * first bad one. For each position, `spoil` ruins that argument and the later ones, so the logged
 * line must name the earliest. The answer must be result 1, a single error line, an unchanged
 * output length and an empty module journal.
 */
#include "cipher_support.h"

namespace {

TEST_F(CardTest, PrivateKeyOperationsRefuseTheFirstBadArgumentWithoutTheModule) {
  struct Operation {
    std::string name;
    int (CipherArgs::*call)();
    Lines entry;  // what the operation writes before its tests
    std::string in_null, in_empty;
  };
  const Operation operations[] = {
      {"qorv_pkcs11_decrypt",
       &CipherArgs::decrypt,
       {},
       "Encrypt data buffer is NULL",
       "encrypted_data Length is ZERO"},
      {"qorv_pkcs11_encrypt",
       &CipherArgs::encrypt,
       {"D qorv_pkcs11_encrypt: "},
       "Unencrypted data buffer is NULL",
       "Unencrypted buf Length is ZERO"},
  };
  for (const Operation& op : operations) {
    const std::string lines[] = {"alias is NULL",
                                 "alias length is ZERO",
                                 op.in_null,
                                 op.in_empty,
                                 "pin ptr is NULL",
                                 "pinLen is ZERO",
                                 "Decrypt data buffer is NULL",
                                 "output length ptr is NULL"};
    // `bad` indexes both `lines` and the switch in `CipherArgs::spoil`, so the two must keep the
    // same order; 7 reaches its `default` case.
    for (int bad = 0; bad < 8; ++bad) {
      SCOPED_TRACE(op.name + ": " + lines[bad]);
      CipherArgs args;
      for (int later = bad; later < 8; ++later) {
        args.spoil(later);  // every later argument is bad too: the earliest test wins
      }
      clear_log();
      EXPECT_EQ((args.*op.call)(), 1);
      EXPECT_EQ(log_lines(),
                join({op.entry, {"D " + op.name + ": Error: " + lines[bad] + ", returning back"}}));
      EXPECT_EQ(args.out_len, 77u);
    }
  }
  EXPECT_TRUE(td::journal().empty());
}

}  // namespace
