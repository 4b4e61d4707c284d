// A module that answers like a broken or hostile card. Each test gives the double one lie and
// checks the library's answer to it: no crash, the right refusal or result, and the module
// left as the call found it.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "card/card_ops.h"
#include "engine/engine.h"
#include "jni/jni_bridge.h"
#include "test_support.h"

namespace {

using td::Fn;
using td::Lie;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* kPin = "1234";
constexpr unsigned kModulusBytes = 256;

// A token with a key and a certificate labelled "alice", and a certificate "bob".
void prepare_token() {
  td::token().pin = kPin;
  td::Bytes modulus(kModulusBytes, 0x5C);
  modulus[0] = 0xC1;
  td::add_private_key("alice", modulus);
  td::add_certificate("alice", td::bytes_of("alice's certificate"));
  td::add_certificate("bob", td::bytes_of("bob's certificate"));
}

int run_cipher(bool decrypt, const char* alias) {
  const td::Bytes data(32, 0x42);
  unsigned char out[kMaxRsaBlockBytes] = {};
  unsigned int out_len = 0;
  return decrypt ? qorv_pkcs11_decrypt(alias, 5, data.data(), 32, kPin, 4, true, out, &out_len)
                 : qorv_pkcs11_encrypt(alias, 5, data.data(), 32, kPin, 4, true, out, &out_len);
}

// The labels of a fresh alias list, head first; empty for none.
std::vector<std::string> aliases() {
  const MallocPtr<PKCS11_all_aliases_st> list(qorv_pkcs11_get_all_aliases());
  std::vector<std::string> labels;
  for (const PKCS11_all_aliases_st* node = list.get(); node != nullptr; node = node->next) {
    labels.emplace_back(node->alias);
  }
  return labels;
}

// The value of the certificate labelled `alias`, or "none".
std::string cert_value(const char* alias) {
  const MallocPtr<PKCS11_CERT_BYTES> record(qorv_pkcs11_getCertChain(alias));
  if (!record) {
    return "none";
  }
  return std::string(reinterpret_cast<const char*>(record->cert_data),
                     static_cast<std::size_t>(record->cert_len));
}

using LyingModuleTest = CardTest;

// --- Counts past what an allocation can hold ---

struct SlotCount {
  const char* what;
  CK_ULONG count;
};
void PrintTo(const SlotCount& c, std::ostream* os) {
  *os << c.what;
}

class HugeSlotCount : public CardTest, public ::testing::WithParamInterface<SlotCount> {};

// new[] throws even in its nothrow form past its own limit, and a throw ends the process.
TEST_P(HugeSlotCount, GivesNoSlotWithoutAsking) {
  ASSERT_EQ(engine_initialize(), 0);
  td::answer(Fn::GetSlotList, GetParam().count);
  clear_log();
  EXPECT_EQ(engine_get_slot_id(), kNoHandle);
  EXPECT_THAT(log_lines(), Contains(HasSubstr("E engine_get_slot_id: cannot allocate a list")));
}

constexpr CK_ULONG kLimit = PTRDIFF_MAX / sizeof(CK_SLOT_ID);
constexpr CK_ULONG kWrapLimit = SIZE_MAX / sizeof(CK_SLOT_ID);
INSTANTIATE_TEST_SUITE_P(Counts, HugeSlotCount,
                         ::testing::Values(SlotCount{"BelowTheArrayLimit", kLimit - 1},
                                           SlotCount{"AtTheArrayLimit", kLimit},
                                           SlotCount{"PastTheArrayLimit", kLimit + 1},
                                           SlotCount{"BelowTheSizeLimit", kWrapLimit - 1},
                                           SlotCount{"AtTheSizeLimit", kWrapLimit},
                                           SlotCount{"PastTheSizeLimit", kWrapLimit + 1}),
                         [](const auto& info) { return std::string(info.param.what); });

// --- A search that counts 0 and leaves a handle behind ---

TEST_F(LyingModuleTest, EmptySearchWithAStaleHandleFindsNoCertificate) {
  prepare_token();
  td::lie(Lie::kStaleHandleOnEmptySearch);
  EXPECT_EQ(cert_value("no-such-label"), "none");
  // The value read is made with the handle 0, which the module refuses.
  const std::vector<td::Call>& journal = td::journal();
  const auto read = std::find_if(journal.begin(), journal.end(),
                                 [](const td::Call& c) { return c.fn == Fn::GetAttributeValue; });
  ASSERT_NE(read, journal.end());
  EXPECT_EQ(read->args[1], CK_OBJECT_HANDLE{0});
}

TEST_F(LyingModuleTest, EmptySearchWithAStaleHandleFindsNoKeyAndNoExtraLabel) {
  prepare_token();
  td::lie(Lie::kStaleHandleOnEmptySearch);
  EXPECT_EQ(run_cipher(true, "carol"), static_cast<int>(CKR_KEY_HANDLE_INVALID));
  EXPECT_EQ(run_cipher(false, "carol"), static_cast<int>(CKR_KEY_HANDLE_INVALID));
  EXPECT_EQ(td::count(Fn::DecryptInit) + td::count(Fn::SignInit), 0);
  EXPECT_EQ(aliases(), std::vector<std::string>({"alice", "bob"}));
}

// --- A search that never ends ---

TEST_F(LyingModuleTest, SearchThatNeverEndsStopsAtTheFirstRepeatedObject) {
  prepare_token();
  td::lie(Lie::kEndlessSearch);
  EXPECT_EQ(aliases(), std::vector<std::string>({"alice"}));
  EXPECT_THAT(log_lines(), Contains(HasSubstr("E get_all_aliases: Error: the search returned "
                                              "object")));
  EXPECT_EQ(td::count(Fn::FindObjectsFinal), 1);
  EXPECT_EQ(td::open_sessions(), 0);
  EXPECT_FALSE(td::initialized());
}

TEST_F(LyingModuleTest, EnumerationEndsAtItsCeilingWithTheLabelsGathered) {
  constexpr int kCeiling = 65536;
  for (int i = 0; i <= kCeiling; ++i) {
    char label[16];
    (void)std::snprintf(label, sizeof label, "c%06d", i);
    td::add_certificate(label, {0x30});
  }
  hostlog::set_stream_enabled(false);  // some 650,000 lines
  const std::vector<std::string> labels = aliases();
  hostlog::set_stream_enabled(true);
  ASSERT_EQ(labels.size(), static_cast<std::size_t>(kCeiling));
  EXPECT_EQ(labels.back(), "c065535");
  EXPECT_THAT(log_lines(), Contains("E get_all_aliases: Error: more than 65536 certificates, the "
                                    "enumeration ends here"));
  EXPECT_EQ(td::open_sessions(), 0);
}

// --- A token that arrives between the slot count and the slot list ---

TEST_F(LyingModuleTest, SlotListThatGrewIsAskedForAgainWithTheSameLines) {
  ASSERT_EQ(engine_initialize(), 0);
  td::lie(Lie::kSlotsGrowBetweenCalls);
  clear_log();
  EXPECT_EQ(engine_get_slot_id(), CK_SLOT_ID{7});
  const Lines count = join({{"D engine_get_slot_id: Calling C_GetSlotList to get slot count"},
                            report_ok("C_GetSlotList to get slot count")});
  EXPECT_EQ(log_lines(), join({{"D engine_get_slot_id: "},
                               count,
                               report_fail("Buffer too small"),
                               count,
                               report_ok("C_GetSlotList to get all slots")}));
}

TEST_F(LyingModuleTest, SlotListThatKeepsGrowingIsGivenUpAfterThreeAttempts) {
  ASSERT_EQ(engine_initialize(), 0);
  td::lie(Lie::kSlotsGrowBetweenCalls, 3);
  EXPECT_EQ(engine_get_slot_id(), kNoHandle);
  EXPECT_EQ(td::count(Fn::GetSlotList), 6);
}

// --- Another user of the module in the same process ---

struct Operation {
  const char* name;
  std::function<void()> run;
};
void PrintTo(const Operation& operation, std::ostream* os) {
  *os << operation.name;
}

const Operation kOperations[] = {
    {"VerifyPin", [] { qorv_pkcs11_verify_pin(kPin, 4); }},
    {"Decrypt", [] { run_cipher(true, "alice"); }},
    {"Encrypt", [] { run_cipher(false, "alice"); }},
    {"Aliases", [] { aliases(); }},
    {"CertChain", [] { cert_value("alice"); }},
    {"TokenInfo", [] { qorv_pkcs11_get_token_info(); }},
};

class AnotherUser : public CardTest, public ::testing::WithParamInterface<Operation> {};

TEST_P(AnotherUser, ModuleItInitialisedStaysInitialised) {
  prepare_token();
  td::lie(Lie::kAlreadyInitialized);
  GetParam().run();
  EXPECT_TRUE(td::initialized());
  EXPECT_EQ(td::count(Fn::Finalize), 0);
  EXPECT_EQ(td::open_sessions(), 0);
  EXPECT_FALSE(td::logged_in());
}

TEST_P(AnotherUser, SessionAndLoginItHoldsStayAsTheyWere) {
  prepare_token();
  td::lie(Lie::kUserAlreadyLoggedIn);
  GetParam().run();
  EXPECT_TRUE(td::initialized());
  EXPECT_EQ(td::open_sessions(), 1);
  EXPECT_TRUE(td::logged_in());
  EXPECT_EQ(td::count(Fn::Logout), 0);
}

INSTANTIATE_TEST_SUITE_P(Operations, AnotherUser, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

// A login that finds the user logged in checked no PIN: the check does not pass.
TEST_F(LyingModuleTest, PinCheckWhileAnotherUserIsLoggedInDoesNotPass) {
  prepare_token();
  td::lie(Lie::kUserAlreadyLoggedIn);
  EXPECT_EQ(qorv_pkcs11_verify_pin("0000", 4), static_cast<int>(CKR_USER_ALREADY_LOGGED_IN));
  EXPECT_EQ(run_cipher(true, "alice"), static_cast<int>(CKR_USER_ALREADY_LOGGED_IN));
}

// Another user logged in as the security officer: the login as the user is refused, and the
// call's C_Logout would log that officer out.
TEST_F(LyingModuleTest, LoginRefusedForAnotherLoggedInUserIsNotLoggedOut) {
  prepare_token();
  td::fail_always(Fn::Login, CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_EQ(qorv_pkcs11_verify_pin(kPin, 4), static_cast<int>(CKR_USER_ANOTHER_ALREADY_LOGGED_IN));
  EXPECT_EQ(run_cipher(true, "alice"), static_cast<int>(CKR_USER_ANOTHER_ALREADY_LOGGED_IN));
  EXPECT_EQ(run_cipher(false, "alice"), static_cast<int>(CKR_USER_ANOTHER_ALREADY_LOGGED_IN));
  EXPECT_EQ(td::count(Fn::Logout), 0);
}

// --- Handles the engine must not use ---

// A failed search's outputs are undefined: a count and a handle it wrote name no key, though
// they may name another one.
TEST_F(LyingModuleTest, KeySearchThatFailedFindsNoKey) {
  prepare_token();
  td::lie(Lie::kGarbageOutputs);
  td::fail_always(Fn::FindObjects, CKR_DEVICE_ERROR);
  EXPECT_EQ(run_cipher(true, "alice"), static_cast<int>(CKR_KEY_HANDLE_INVALID));
  EXPECT_EQ(run_cipher(false, "alice"), static_cast<int>(CKR_KEY_HANDLE_INVALID));
  EXPECT_EQ(td::count(Fn::DecryptInit) + td::count(Fn::SignInit), 0);
}

TEST_F(LyingModuleTest, HandleFromAFailedOpenSessionIsNotUsed) {
  td::lie(Lie::kGarbageOutputs);
  td::fail(Fn::OpenSession, CKR_GENERAL_ERROR);
  EXPECT_EQ(engine_init(), kNoHandle);
  const Lines lines = log_lines();
  EXPECT_THAT(lines, Contains("D Exit open_session, session: 0, size of CK_SESSION_HANDLE : 8"));
  EXPECT_EQ(lines.back(), "D engine_init: Session is null");
}

// A module that refuses the session (SoftHSM2 answers CKR_TOKEN_NOT_RECOGNIZED while another
// process holds the token): the listing's result is that code. The PIN check and the ciphers
// go on with the all-ones handle, and the module's refusal of their login on it stays their
// result; the open's code is in their log.
TEST_F(LyingModuleTest, ARefusedSessionKeepsTheModulesReason) {
  struct Call {
    const char* what;
    int (*run)();
    int result;
    int logins;  // the PIN check and the ciphers log in on the all-ones handle
  };
  const Call calls[] = {
      {"the key listing",
       [] {
         PrivateKeyNode* keys = nullptr;
         const int result = qorv_pkcs11_list_private_keys(kPin, 4, &keys);
         EXPECT_EQ(keys, nullptr);
         return result;
       },
       static_cast<int>(CKR_TOKEN_NOT_RECOGNIZED), 0},
      {"the PIN check", [] { return qorv_pkcs11_verify_pin(kPin, 4); },
       static_cast<int>(CKR_SESSION_HANDLE_INVALID), 1},
      {"decryption", [] { return run_cipher(true, "alice"); },
       static_cast<int>(CKR_SESSION_HANDLE_INVALID), 1},
      {"encryption", [] { return run_cipher(false, "alice"); },
       static_cast<int>(CKR_SESSION_HANDLE_INVALID), 1},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.what);
    td::reset();
    prepare_token();
    td::fail(Fn::OpenSession, CKR_TOKEN_NOT_RECOGNIZED);
    clear_log();
    EXPECT_EQ(call.run(), call.result);
    EXPECT_THAT(log_lines(), Contains("E open_session: Error: C_OpenSession returned 0x000000e1"));
    EXPECT_EQ(td::count(Fn::Login), call.logins);
    EXPECT_EQ(td::calls().back(), Fn::Finalize);
    EXPECT_EQ(td::open_sessions(), 0);
    EXPECT_FALSE(td::initialized());
  }
}

TEST_F(LyingModuleTest, SessionHandleOfAllOnesIsGivenBackAndCountsAsNone) {
  prepare_token();
  td::lie(Lie::kAllOnesSession);
  EXPECT_EQ(qorv_pkcs11_verify_pin(kPin, 4), static_cast<int>(CKR_SESSION_HANDLE_INVALID));
  EXPECT_EQ(td::open_sessions(), 0);
  EXPECT_FALSE(td::logged_in());
}

// --- Lengths that claim bytes the module did not write ---

TEST_F(LyingModuleTest, BytesCountedButNotWrittenAreZeros) {
  td::add_certificate("alice", {0x30, 0x31, 0x32});
  td::lie(Lie::kLengthClaimsMore);
  EXPECT_EQ(cert_value("alice"), std::string("012\0\0", 5));
}

// --- An output one byte longer than its block ---

// A module that claims one byte more than a block holds: more plaintext than the ciphertext,
// a signature longer than the modulus. Nothing of it is the result, and with a block of 512
// bytes the byte claimed lies past the output area.
TEST_F(LyingModuleTest, OutputClaimedOneBytePastItsBlockIsRefused) {
  struct Case {
    const char* what;
    bool decrypt;
    unsigned block;  // the ciphertext's length, or the modulus's
  };
  const Case cases[] = {
      {"decryption of a short block", true, 32},
      {"decryption of a 512-byte block", true, kMaxRsaBlockBytes},
      {"a signature of 256 bytes", false, 256},
      {"a signature of 512 bytes", false, kMaxRsaBlockBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    td::reset();
    td::token().pin = kPin;
    td::Bytes modulus(c.decrypt ? kModulusBytes : c.block, 0x5C);
    modulus[0] = 0xC1;
    td::add_private_key("alice", modulus);
    td::lie(Lie::kOutputClaimsMore);
    const td::Bytes data(c.decrypt ? c.block : 32, 0x42);
    const auto in_len = static_cast<unsigned>(data.size());
    unsigned char out[kMaxRsaBlockBytes] = {};
    unsigned int out_len = 0xDEAD;
    const int result =
        c.decrypt
            ? qorv_pkcs11_decrypt("alice", 5, data.data(), in_len, kPin, 4, true, out, &out_len)
            : qorv_pkcs11_encrypt("alice", 5, data.data(), in_len, kPin, 4, false, out, &out_len);
    EXPECT_EQ(result, static_cast<int>(CKR_FUNCTION_FAILED));
    EXPECT_EQ(out_len, 0u);
    // The module wrote the whole block and claimed one byte more.
    const Fn operation = c.decrypt ? Fn::Decrypt : Fn::Sign;
    const auto call =
        std::find_if(td::journal().begin(), td::journal().end(),
                     [operation](const td::Call& made) { return made.fn == operation; });
    ASSERT_NE(call, td::journal().end());
    EXPECT_EQ(call->written, c.block);
    EXPECT_EQ(td::open_sessions(), 0);
    EXPECT_FALSE(td::logged_in());
  }
}

// --- The library called before a Java VM loaded it ---

TEST_F(LyingModuleTest, JniEnvBeforeAnyLoadIsNullWithAnErrorLine) {
  JavaVM* const loaded = pJVM;
  pJVM = nullptr;
  EXPECT_EQ(GetJniEnv(), nullptr);
  pJVM = loaded;
  EXPECT_EQ(log_lines("qorv-jni:"),
            Lines({"E GetJniEnv: Error: no Java VM has loaded the library"}));
}

}  // namespace
