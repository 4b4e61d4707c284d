/*
 * Checks the listing of certificate labels against a scripted PKCS#11 module, through
 * get_all_aliases and its wrapper qorv_pkcs11_get_all_aliases. A test fills the token, may script
 * one module call to fail or to answer a chosen length, runs the operation, and compares the
 * labels, the log and the journal of module calls. The helpers at the top build the expected log
 * piece by piece in the order the operation writes it, so one changed message or step shows up in
 * many tests. Token, journal and log are shared state, so loops inside a test must reset them
 * before each round.
 */
#include <algorithm>
#include <cstring>

#include "card/card_ops.h"
#include "test_support.h"

namespace {

using td::Fn;

// The labels of a list, head first.
std::vector<std::string> labels_of(const PKCS11_all_aliases_st* list) {
  // A null list gives an empty vector, so the operation's result can be passed in unchecked.
  std::vector<std::string> labels;
  for (; list != nullptr; list = list->next) {
    // The label must not be null, because building a std::string from a null pointer is undefined.
    // A head that was never filled must not come here.
    labels.emplace_back(list->alias);
  }
  return labels;
}

const Lines kSearchStart = {"D Enter get_all_aliases "};

// `count` is what the first C_FindObjects found, not the total: the test with three certificates
// still expects 1. Later finds write a "C_FindObjects 2" result line instead.
Lines search_lines(int count) {
  return {"D get_all_aliases: C_FindObjectsInit called", "D get_all_aliases: C_FindObjects called",
          "D get_all_aliases: ulCount = " + std::to_string(count)};
}

// What storing label number `index` writes, up to the next C_FindObjects.
Lines added_lines(int index, const std::string& label) {
  Lines lines = {"D get_all_aliases: label length = " + std::to_string(label.size())};
  // Label 0 goes into the head node, which exists before the search, so the allocation line starts
  // with label 1.
  if (index != 0) {
    lines.push_back("D get_all_aliases: Allocating memory for new alias structure");
  }
  return join({lines,
               {"D get_all_aliases: Alias value: " + label,
                "D get_all_aliases: Added alias " + std::to_string(index) + " to linked list",
                "D get_all_aliases: Added alias " + label + " to linked list"}});
}

Lines final_lines() {
  return join({{"D get_all_aliases: C_FindObjectsFinal called"}, report_ok("C_FindObjectsFinal")});
}

// The teardown (no logout: the enumeration never logs in), the label lines and the exit line
// of an enumeration that found `labels`.
Lines end_lines(const std::vector<std::string>& labels) {
  Lines lines = cleanup_lines();
  for (const std::string& label : labels) {
    lines.push_back("D get_all_aliases: Label is " + label);
  }
  // The exit value says whether there is a label, not how many: three labels still end with 1.
  lines.push_back("D Exit get_all_aliases, ret: " + std::string(labels.empty() ? "0" : "1"));
  return lines;
}

// All that qorv_pkcs11_get_all_aliases writes when the search (from its start to its end)
// writes `search` and finds `labels`.
Lines operation_lines(const Lines& search, const std::vector<std::string>& labels) {
  // The last line depends on the labels alone. A search that ran without error but found none is
  // still logged as failed.
  return join({{"D qorv_pkcs11_get_all_aliases: Enter "},
               kSearchStart,
               open_session_lines(),
               search,
               end_lines(labels),
               {labels.empty() ? "E qorv_pkcs11_get_all_aliases: Error: get_all_aliases failed!!"
                               : "D qorv_pkcs11_get_all_aliases: return alias list"}});
}

class AliasesTest : public CardTest {
 protected:
  // Runs the operation that the native calls and keeps the list it returns.
  std::vector<std::string> aliases() {
    // The labels are copied into strings before `list` goes out of scope, so the returned vector
    // does not point into released memory.
    const MallocPtr<PKCS11_all_aliases_st> list(qorv_pkcs11_get_all_aliases());
    returned_null_ = !list;
    return labels_of(list.get());
  }
  // Set anew by each call of aliases(), since an empty vector alone does not show that the
  // operation returned null.
  bool returned_null_ = false;
};

TEST_F(AliasesTest, NullHeadWritesOneLineAndLeavesTheModuleAlone) {
  EXPECT_EQ(get_all_aliases(nullptr), 0);
  EXPECT_EQ(log_lines(), Lines({"D get_all_aliases: Error: PKCS11_CERT_BYTES null"}));
  EXPECT_TRUE(td::journal().empty());
}

TEST_F(AliasesTest, TokenWithoutCertificatesGivesNull) {
  // The token is not empty here: the key has to be left out by the search's class, which makes the
  // first find give 0. The search is finalised all the same, because both of its calls succeeded.
  td::add_private_key("key", {0x01, 0x00});
  EXPECT_TRUE(aliases().empty());
  EXPECT_TRUE(returned_null_);
  EXPECT_EQ(log_lines(), operation_lines(join({search_lines(0), final_lines()}), {}));
  EXPECT_FALSE(td::initialized());
}

TEST_F(AliasesTest, OneCertificateFillsTheHeadOnly) {
  td::add_certificate("mine", {0x30});
  // The head is on the stack and filled in place, so only its alias is heap memory, freed by hand
  // below.
  PKCS11_all_aliases_st head{nullptr, nullptr};
  EXPECT_EQ(get_all_aliases(&head), 1);
  ASSERT_NE(head.alias, nullptr);
  EXPECT_EQ(std::memcmp(head.alias, "mine", 5), 0);  // four bytes and the zero
  EXPECT_EQ(head.next, nullptr);
  std::free(head.alias);
  // Called directly, so the wrapper's lines are absent. "C_FindObjects 2" belongs to the find that
  // comes back empty and ends the loop.
  EXPECT_EQ(log_lines(),
            join({kSearchStart, open_session_lines(), search_lines(1), added_lines(0, "mine"),
                  report_ok("C_FindObjects 2"), final_lines(), end_lines({"mine"})}));
}

TEST_F(AliasesTest, ThreeCertificatesInSearchOrderWithTheExactLines) {
  td::add_certificate("alpha", {0x30});
  td::add_private_key("alpha", {0x01, 0x00});
  // A data object between the certificates, like the key that shares the label "alpha", must
  // neither be listed nor use up an index: "b" is still number 1.
  td::token().objects.push_back({0 /* CKO_DATA */, "data", {0x01}, {}, {}, {}});
  td::add_certificate("b", {0x30});
  td::add_certificate("gamma ray", {0x30});
  EXPECT_EQ(aliases(), std::vector<std::string>({"alpha", "b", "gamma ray"}));
  EXPECT_EQ(log_lines(),
            operation_lines(
                join({search_lines(1), added_lines(0, "alpha"), report_ok("C_FindObjects 2"),
                      added_lines(1, "b"), report_ok("C_FindObjects 2"),
                      added_lines(2, "gamma ray"), report_ok("C_FindObjects 2"), final_lines()}),
                {"alpha", "b", "gamma ray"}));
  // The search names the class only, one CK_ULONG holding CKO_CERTIFICATE.
  const td::Call& init = td::journal()[4];
  // Index 4 comes after Initialize, two GetSlotList calls and OpenSession. The two asserts stop
  // the test before attrs[0] is read from another call or from an empty list.
  ASSERT_EQ(init.fn, Fn::FindObjectsInit);
  ASSERT_EQ(init.attrs.size(), 1u);
  EXPECT_EQ(init.attrs[0].type, CKA_CLASS);
  // Eight bytes with the lowest first is a CK_ULONG on a 64-bit little-endian platform; the
  // expected bytes below hold only there.
  EXPECT_EQ(init.attrs[0].length, 8u);
  EXPECT_EQ(init.attrs[0].value, td::Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(td::count(Fn::Login), 0);
  EXPECT_EQ(td::open_sessions(), 0);
  EXPECT_FALSE(td::initialized());
}

// Labels are not merged: the values differ, and each certificate gets its own node even though the
// label cannot tell the two apart.
TEST_F(AliasesTest, EqualLabelsStayTwoNodes) {
  td::add_certificate("twin", {0x30});
  td::add_certificate("twin", {0x31});
  EXPECT_EQ(aliases(), std::vector<std::string>({"twin", "twin"}));
}

// A certificate without a label (what a tool writes when given none) is passed over with a
// line of its own, and the labels after it are listed.
TEST_F(AliasesTest, UnlabelledCertificatesAreSkippedAndTheRestListed) {
  const CK_OBJECT_HANDLE unlabelled = td::add_certificate("", {0x30});
  td::add_certificate("later", {0x30});
  td::add_certificate("", {0x30});
  EXPECT_EQ(aliases(), std::vector<std::string>({"later"}));
  const Lines skipped = {"D get_all_aliases: certificate " + std::to_string(unlabelled) +
                         " has no label, skipped"};
  // The handles of added objects go up by one, so the third certificate has the first one's handle
  // plus 2.
  const Lines skipped_last = {"D get_all_aliases: certificate " + std::to_string(unlabelled + 2) +
                              " has no label, skipped"};
  // Skipped certificates take no index: "later" is the second certificate but label 0, so it fills
  // the head and writes no allocation line. A skip also writes no length line.
  EXPECT_EQ(
      log_lines(),
      operation_lines(join({search_lines(1), report_ok("certlabel_attr_template"), skipped,
                            report_ok("C_FindObjects 2"), added_lines(0, "later"),
                            report_ok("C_FindObjects 2"), report_ok("certlabel_attr_template"),
                            skipped_last, report_ok("C_FindObjects 2"), final_lines()}),
                      {"later"}));
}

// A token whose certificates all lack a label has no alias.
TEST_F(AliasesTest, OnlyUnlabelledCertificatesGiveNull) {
  td::add_certificate("", {0x30});
  EXPECT_TRUE(aliases().empty());
  EXPECT_TRUE(returned_null_);
}

// The second certificate's label cannot be had: the first label stays, the search is
// finalised and the session torn down.
struct SecondLabelCase {
  const char* what;
  // Run after both certificates are added and before the enumeration. As a plain function pointer
  // it accepts only lambdas that capture nothing.
  void (*script)();
  Lines lines;  // written after the first label's C_FindObjects 2
};
// GoogleTest picks this overload up by argument-dependent lookup and prints the case's name
// instead of its raw bytes.
void PrintTo(const SecondLabelCase& c, std::ostream* os) {
  *os << c.what;
}

class SecondLabelFails : public AliasesTest,
                         public ::testing::WithParamInterface<SecondLabelCase> {};

TEST_P(SecondLabelFails, KeepsTheFirstLabel) {
  td::add_certificate("first", {0x30});
  td::add_certificate("second", {0x30});
  GetParam().script();
  EXPECT_EQ(aliases(), std::vector<std::string>({"first"}));
  EXPECT_EQ(log_lines(),
            operation_lines(join({search_lines(1), added_lines(0, "first"),
                                  report_ok("C_FindObjects 2"), GetParam().lines, final_lines()}),
                            {"first"}));
  EXPECT_EQ(td::open_sessions(), 0);
}

// Each stored label costs two GetAttributeValue calls, length then bytes, so call 3 asks the
// second label's length and call 4 its bytes. "second" has 6 bytes, hence the length line of 6
// before whatever goes wrong at call 4, and an answer of 7 there no longer fits. The 2^62 answered
// at call 3 is logged as 0, which is what its low 32 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Reads, SecondLabelFails,
    ::testing::Values(
        SecondLabelCase{"LengthRead", [] { td::fail(Fn::GetAttributeValue, CKR_DEVICE_ERROR, 3); },
                        report_fail("Device error")},
        SecondLabelCase{
            "BytesRead", [] { td::fail(Fn::GetAttributeValue, CKR_DEVICE_REMOVED, 4); },
            join({{"D get_all_aliases: label length = 6"}, report_fail("Device removed")})},
        SecondLabelCase{"EmptyAtTheSecondRead", [] { td::answer(Fn::GetAttributeValue, 0, 4); },
                        join({{"D get_all_aliases: label length = 6"},
                              report_ok("certlabel_attr_template 2")})},
        SecondLabelCase{"LongerThanItsBuffer",
                        [] { td::answer(Fn::GetAttributeValue, 7, 4); },
                        {"D get_all_aliases: label length = 6",
                         "E get_all_aliases: Error: label of 7 bytes does not fit the 6 bytes "
                         "read"}},
        // Refused before any memory is asked for it: it passes the labels' bound.
        SecondLabelCase{"LongerThanTheBytesLeft",
                        [] { td::answer(Fn::GetAttributeValue, CK_ULONG{1} << 62, 3); },
                        {"D get_all_aliases: label length = 0",
                         "E get_all_aliases: Error: more than 1048576 bytes of labels, the "
                         "enumeration ends here"}}),
    [](const auto& info) { return std::string(info.param.what); });

// All the labels together hold at most 1 MiB: the label that would pass it is not read, and
// those before it are kept.
TEST_F(AliasesTest, LabelsEndAtTheirBoundOfBytesAndKeepWhatCameBefore) {
  constexpr std::size_t kBound = std::size_t{1} << 20;
  // Terminators do not count towards the bound: kBound - 3, 1 and 2 add up to exactly 1048576 and
  // all three stay. In the second case 1048574 bytes are taken, so the label of 3 would make
  // 1048577 and is refused; the last label of 1 byte would still fit, but the enumeration has
  // ended by then.
  const struct {
    const char* what;
    std::vector<std::size_t> sizes;
    std::size_t kept;  // labels listed
  } cases[] = {
      {"exactly the bound", {kBound - 3, 1, 2}, 3},
      {"one byte past it", {kBound - 3, 1, 3, 1}, 2},
      {"one label past it alone", {kBound + 1, 1}, 0},
      {"the last byte taken, then one more label", {1000, 1000, kBound - 2000, 1}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the reset, certificates and call counts of the previous round would add to this
    // one's.
    td::reset();
    clear_log();
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      labels.push_back(std::string(c.sizes[i], static_cast<char>('a' + i)));
      td::add_certificate(labels.back(), {0x30});
    }
    const std::vector<std::string> listed = aliases();
    EXPECT_EQ(listed, std::vector<std::string>(labels.begin(), labels.begin() + c.kept));
    const Lines lines = log_lines();
    const std::string bound_line =
        "E get_all_aliases: Error: more than 1048576 bytes of labels, the enumeration ends here";
    const bool cut = c.kept < c.sizes.size();
    // The whole log is not compared with operation_lines here, since the log cuts a long text and
    // the lines of such labels would not match.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), bound_line), cut ? 1 : 0);
    // With two labels kept the expected count is 5: two calls for each of them and one for the
    // refused length.
    if (cut) {
      // The refused label's length was asked for, not its bytes.
      EXPECT_EQ(td::count(Fn::GetAttributeValue), static_cast<int>(2 * c.kept + 1));
      const Lines end = join({{bound_line}, final_lines()});
      // The two parts must be adjacent: no further find may come between the refusal and the end
      // of the search.
      EXPECT_NE(std::search(lines.begin(), lines.end(), end.begin(), end.end()), lines.end());
    }
    EXPECT_EQ(td::open_sessions(), 0);
    EXPECT_FALSE(td::initialized());
  }
}

TEST_F(AliasesTest, LaterSearchFailureKeepsTheLabelsAndFinalises) {
  td::add_certificate("first", {0x30});
  td::add_certificate("second", {0x30});
  // The first find delivers "first" and the second call fails. Once one find has succeeded, an
  // error still leads to C_FindObjectsFinal, unlike in the next test.
  td::fail(Fn::FindObjects, CKR_DEVICE_ERROR, 2);
  EXPECT_EQ(aliases(), std::vector<std::string>({"first"}));
  EXPECT_EQ(log_lines(), operation_lines(join({search_lines(1), added_lines(0, "first"),
                                               report_fail("Device error"), final_lines()}),
                                         {"first"}));
}

TEST_F(AliasesTest, SearchThatCannotStartOrFirstFindFailsIsNotFinalised) {
  for (const Fn failing : {Fn::FindObjectsInit, Fn::FindObjects}) {
    td::reset();
    clear_log();
    td::add_certificate("first", {0x30});
    td::fail(failing, CKR_GENERAL_ERROR);
    EXPECT_TRUE(aliases().empty());
    const Lines search = search_lines(0);
    // A call's own line is written before its result is known, so a failing start leaves one line
    // and a failing first find two. The ulCount line needs a find that succeeded.
    const Lines reached(search.begin(), search.begin() + (failing == Fn::FindObjects ? 2 : 1));
    EXPECT_EQ(log_lines(), operation_lines(join({reached, report_fail("General error")}), {}))
        << td::name(failing);
    EXPECT_EQ(td::count(Fn::FindObjectsFinal), 0);
    EXPECT_FALSE(td::initialized());
  }
}

TEST_F(AliasesTest, NoSessionEndsWithoutSearchButFinalisesTheModule) {
  // Without a slot no session can be opened. The certificate is there so that an empty result
  // cannot come from an empty token.
  td::token().slots.clear();
  td::add_certificate("first", {0x30});
  PKCS11_all_aliases_st head{nullptr, nullptr};
  EXPECT_EQ(get_all_aliases(&head), 0);
  const Lines lines = log_lines();
  // Only the tail is compared; the lines before it come from the attempt to open a session.
  EXPECT_EQ(Lines(lines.end() - 4, lines.end()),
            Lines({"D get_all_aliases: Session is null", "D engine_finish: ",
                   "D engine_finish: Calling C_Finalize", "D engine_finish: ret: 0"}));
  EXPECT_EQ(td::count(Fn::FindObjectsInit), 0);
  EXPECT_FALSE(td::initialized());
}

}  // namespace
