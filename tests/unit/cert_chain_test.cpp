/*
 * Checks how qorv_pkcs11_getCertChain reads one certificate by its label from the scripted module.
 * The full path opens a session, searches by class and label, takes one object, asks for the
 * value's length and then its bytes, ends the search, closes the session and finalises the module.
 * start_lines and end_lines hold the log of the two ends, so a test spells out only the middle. In
 * these tests a run that stops on an error closes the session without C_FindObjectsFinal, while a
 * value of length zero still ends the search first.
 */
#include "card/card_ops.h"
#include "test_support.h"

namespace {

using td::Fn;

// Ends with the C_FindObjectsInit line, which is written even when that call then fails, so the
// failing searches start with these lines too.
Lines start_lines(const std::string& alias) {
  return join(
      {{"D qorv_pkcs11_getCertChain: getCertificateChain",
        "D qorv_pkcs11_getCertChain: alias name not null",
        "D qorv_pkcs11_getCertChain: coming 1: size -> 24", "D pkcs11_load_cert_bytes: Enter ",
        "D pkcs11_load_cert_bytes: Cert id passed here is " + alias},
       open_session_lines(),
       {"D pkcs11_load_cert_bytes: C_FindObjectsInit called"}});
}

// The search's end, the session's close and the module's finalisation.
Lines end_lines(bool finalise_search, int result) {
  // Closing the session and finalising the module follow with or without the search's end.
  // `result` is 1 when a certificate was read and 0 otherwise.
  Lines lines;
  if (finalise_search) {
    lines = join(
        {{"D pkcs11_load_cert_bytes: C_FindObjectsFinal called"}, report_ok("C_FindObjectsFinal")});
  }
  return join(
      {lines,
       {"D pkcs11_load_cert_bytes: C_CloseSession called"},
       report_ok("C_CloseSession"),
       {"D engine_finish: ", "D engine_finish: Calling C_Finalize", "D engine_finish: ret: 0",
        "D Exit pkcs11_load_cert_bytes, ret: " + std::to_string(result)}});
}

const std::string kFailed = "E qorv_pkcs11_getCertChain: ERROR: cert chain NULL";

class CertChainTest : public CardTest {
 protected:
  // The caller owns the record the operation returns; MallocPtr releases it when the test ends.
  MallocPtr<PKCS11_CERT_BYTES> get(const char* alias) {
    return MallocPtr<PKCS11_CERT_BYTES>(qorv_pkcs11_getCertChain(alias));
  }
};

TEST_F(CertChainTest, NullAliasWritesTwoLinesAndTouchesNothing) {
  EXPECT_EQ(get(nullptr), nullptr);
  EXPECT_EQ(log_lines(), Lines({"D qorv_pkcs11_getCertChain: getCertificateChain",
                                "D qorv_pkcs11_getCertChain: alias is NULL: returning ..."}));
  EXPECT_TRUE(td::journal().empty());
}

TEST_F(CertChainTest, ReadsTheValueOfTheLabelledCertificate) {
  // This certificate matches the class but not the label, and the key below matches the label but
  // not the class. Dropping either search attribute would give the wrong object.
  td::add_certificate("other", {0x01});
  td::add_private_key("mine", {0x01, 0x00});
  td::add_certificate("mine", {'D', 'E', 'R', 0x00, 0x82});
  const char alias[] = "mine";
  const auto record = get(alias);
  ASSERT_NE(record, nullptr);
  // Compares addresses, not text: the record points at the caller's own string, so the alias must
  // outlive the record.
  EXPECT_EQ(record->cert_id, alias);
  ASSERT_EQ(record->cert_len, 5);
  // Reads one byte past cert_len on purpose: the buffer holds the 5 value bytes and a closing
  // zero. The log prints the value as text, so it stops at the zero inside the value and shows
  // "DER" beside the length 5.
  EXPECT_EQ(td::Bytes(record->cert_data, record->cert_data + 6),
            td::Bytes({'D', 'E', 'R', 0x00, 0x82, 0x00}));
  // The length line appears twice because it is written after the length read and again after the
  // bytes read.
  EXPECT_EQ(log_lines(), join({start_lines("mine"),
                               {"D pkcs11_load_cert_bytes: C_FindObjects called",
                                "D pkcs11_load_cert_bytes: C_GetAttributeValue called",
                                "D pkcs11_load_cert_bytes: Cert length is 5",
                                "D pkcs11_load_cert_bytes: Cert length is 5",
                                "D pkcs11_load_cert_bytes: userCertData value: DER and length: 5"},
                               end_lines(true, 1),
                               {"D qorv_pkcs11_getCertChain: Return cert chain"}}));
  // Pins the whole order of calls. GetAttributeValue comes once for the length and once for the
  // bytes, and both must run before the search and the session end.
  EXPECT_EQ(td::calls(), std::vector<Fn>({Fn::Initialize, Fn::GetSlotList, Fn::GetSlotList,
                                          Fn::OpenSession, Fn::FindObjectsInit, Fn::FindObjects,
                                          Fn::GetAttributeValue, Fn::GetAttributeValue,
                                          Fn::FindObjectsFinal, Fn::CloseSession, Fn::Finalize}));
  // Class first, then the label without its NUL.
  const td::Call& init = td::journal()[4];
  ASSERT_EQ(init.attrs.size(), 2u);
  EXPECT_EQ(init.attrs[0].type, CKA_CLASS);
  EXPECT_EQ(init.attrs[0].value, td::Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(init.attrs[1].type, CKA_LABEL);
  EXPECT_EQ(init.attrs[1].length, 4u);
  EXPECT_EQ(init.attrs[1].value, td::bytes_of("mine"));
  EXPECT_EQ(td::journal()[5].args, std::vector<CK_ULONG>({0x1001, 1, 1}));
  EXPECT_EQ(td::count(Fn::Login), 0);
  EXPECT_FALSE(td::initialized());
}

TEST_F(CertChainTest, TheFirstOfSeveralEqualLabelsIsRead) {
  td::add_certificate("twin", {0x0A});
  td::add_certificate("twin", {0x0B});
  const auto record = get("twin");
  ASSERT_NE(record, nullptr);
  // Only the certificate added first is read; nothing tells the caller that a second one has the
  // same label.
  EXPECT_EQ(td::Bytes(record->cert_data, record->cert_data + record->cert_len), td::Bytes({0x0A}));
}

TEST_F(CertChainTest, EmptyAliasIsSearchedWithALabelOfLengthZero) {
  td::add_certificate("", {0x0C});
  // An empty alias is not handled like a null one: the search runs and finds the certificate whose
  // label is empty, which the alias enumeration would skip.
  const auto record = get("");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->cert_len, 1);
  const td::Call& init = td::journal()[4];
  ASSERT_EQ(init.attrs.size(), 2u);
  EXPECT_EQ(init.attrs[1].length, 0u);
}

TEST_F(CertChainTest, UnknownLabelReadsHandleZeroAndClosesWithoutFinalising) {
  td::add_certificate("mine", {0x30});
  // A find without a match is no error in itself, so the read still takes place. The module
  // answers it with 130, which is CKR_OBJECT_HANDLE_INVALID (0x82).
  EXPECT_EQ(get("yours"), nullptr);
  EXPECT_EQ(log_lines(), join({start_lines("yours"),
                               {"D pkcs11_load_cert_bytes: C_FindObjects called",
                                "D pkcs11_load_cert_bytes: C_GetAttributeValue called",
                                "E C_GetAttributeValue returned 130: exiting"},
                               end_lines(false, 0),
                               {kFailed}}));
  // Index 6 is the call right after FindObjects, and args[1] is the object handle it was given.
  const td::Call& read = td::journal()[6];
  ASSERT_EQ(read.fn, Fn::GetAttributeValue);
  EXPECT_EQ(read.args[1], CK_INVALID_HANDLE);
  EXPECT_EQ(td::count(Fn::FindObjectsFinal), 0);
  EXPECT_EQ(td::open_sessions(), 0);
  EXPECT_FALSE(td::initialized());
}

// Every way the search or the reads can end without a value; each closes the session and
// finalises the module.
struct NoValueCase {
  const char* what;
  void (*script)();
  Lines lines;  // from the C_FindObjects line on, up to the close
  // True for the two cases where a read succeeds but gives length zero, false for those that stop
  // on an error.
  bool finalises_search;
};
void PrintTo(const NoValueCase& c, std::ostream* os) {
  *os << c.what;
}

class NoValue : public CertChainTest, public ::testing::WithParamInterface<NoValueCase> {};

TEST_P(NoValue, GivesNullAndEndsTheSession) {
  // Three bytes, so a normal length read logs 3 and an answer of 4 at the second read is one too
  // many.
  td::add_certificate("mine", {0x30, 0x82, 0x01});
  GetParam().script();
  EXPECT_EQ(get("mine"), nullptr);
  EXPECT_EQ(log_lines(), join({start_lines("mine"),
                               GetParam().lines,
                               end_lines(GetParam().finalises_search, 0),
                               {kFailed}}));
  EXPECT_EQ(td::count(Fn::FindObjectsFinal), GetParam().finalises_search ? 1 : 0);
  EXPECT_EQ(td::open_sessions(), 0);
  EXPECT_FALSE(td::initialized());
}

const Lines kToFirstRead = {"D pkcs11_load_cert_bytes: C_FindObjects called",
                            "D pkcs11_load_cert_bytes: C_GetAttributeValue called"};
// Built from kToFirstRead, so it must stay below it: objects in one source file are initialised in
// the order they are defined.
const Lines kToSecondRead = join({kToFirstRead, {"D pkcs11_load_cert_bytes: Cert length is 3"}});

// Read 1 asks the length and read 2 fetches the bytes, so the last argument of fail or answer
// picks the step. The codes 48 and 50 in the log are CKR_DEVICE_ERROR and CKR_DEVICE_REMOVED in
// decimal. In the last case 2^31 is one more than a signed 32-bit integer holds, so the length
// line shows -2147483648, and the run stops before a second read.
INSTANTIATE_TEST_SUITE_P(
    Reads, NoValue,
    ::testing::Values(
        NoValueCase{"SearchCannotStart",
                    [] { td::fail(Fn::FindObjectsInit, CKR_DEVICE_ERROR); },
                    {"E C_FindObjectsInit returned 48: exiting"},
                    false},
        NoValueCase{"FindFails",
                    [] { td::fail(Fn::FindObjects, CKR_DEVICE_REMOVED); },
                    {"D pkcs11_load_cert_bytes: C_FindObjects called",
                     "E C_FindObjectsInit returned 50: exiting"},
                    false},
        NoValueCase{"LengthZero", [] { td::answer(Fn::GetAttributeValue, 0, 1); }, kToFirstRead,
                    true},
        NoValueCase{"BytesReadFails", [] { td::fail(Fn::GetAttributeValue, CKR_DEVICE_ERROR, 2); },
                    join({kToSecondRead,
                          {"E pkcs11_load_cert_bytes: C_GetAttributeValue returned 48: exiting"}}),
                    false},
        NoValueCase{"BytesReadGivesZero", [] { td::answer(Fn::GetAttributeValue, 0, 2); },
                    kToSecondRead, true},
        NoValueCase{"LongerThanItsBuffer", [] { td::answer(Fn::GetAttributeValue, 4, 2); },
                    join({kToSecondRead,
                          {"D pkcs11_load_cert_bytes: Cert length is 4",
                           "E pkcs11_load_cert_bytes: Error: the value does not fit the 3 bytes "
                           "read, exiting"}}),
                    false},
        NoValueCase{"TooLongForTheRecord",
                    [] { td::answer(Fn::GetAttributeValue, CK_ULONG{1} << 31, 1); },
                    join({kToFirstRead,
                          {"D pkcs11_load_cert_bytes: Cert length is -2147483648",
                           "E pkcs11_load_cert_bytes: Error: a value of 2147483648 bytes is too "
                           "long, exiting"}}),
                    false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CertChainTest, NoSessionGivesNullWithoutAnExitLine) {
  // No slot means no session, so there is neither a search nor a C_CloseSession to expect.
  td::token().slots.clear();
  EXPECT_EQ(get("mine"), nullptr);
  const Lines lines = log_lines();
  // The tail goes from the failed slot choice to the wrapper's error, with no "Exit
  // pkcs11_load_cert_bytes" line between C_Finalize and kFailed.
  EXPECT_EQ(Lines(lines.end() - 6, lines.end()),
            Lines({"D engine_init: Invalid slot id -1, returning",
                   "D pkcs11_load_cert_bytes: Session is null", "D engine_finish: ",
                   "D engine_finish: Calling C_Finalize", "D engine_finish: ret: 0", kFailed}));
  EXPECT_EQ(td::count(Fn::FindObjectsInit), 0);
  EXPECT_FALSE(td::initialized());  // engine_init had initialised it
}

}  // namespace
