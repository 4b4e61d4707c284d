/*
 * Checks how error_check_function turns a module's return code into log lines. A parameterised
 * suite covers the plain failures, and single tests cover success and the one code that triggers
 * an action: for "not initialized" the function calls C_Initialize itself and reports how that
 * went within the same block of lines.
 */
#include "engine/engine.h"
#include "test_support.h"

namespace {

// A return code and the text its middle log line must carry.
struct CodeCase {
  CK_RV code;
  const char* line;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a failing parameter as a
// hex code instead of raw bytes.
void PrintTo(const CodeCase& c, std::ostream* os) {
  *os << "0x" << std::hex << c.code;
}

class ReporterCodeTest : public CardTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ReporterCodeTest, FailureWritesItsLineBetweenOpeningAndClosing) {
  error_check_function(GetParam().code, "C_Something");
  EXPECT_EQ(log_lines(), report_fail(GetParam().line));
}

// 0x100000002 has the same low 32 bits as CKR_HOST_MEMORY, which is 2. A comparison cut down to 32
// bits would wrongly report "Host memory", so this case holds the lookup to the full width of
// CK_RV.
INSTANTIATE_TEST_SUITE_P(
    Codes, ReporterCodeTest,
    ::testing::Values(CodeCase{CKR_HOST_MEMORY, "Host memory"},
                      CodeCase{CKR_GENERAL_ERROR, "General error"},
                      CodeCase{CKR_FUNCTION_FAILED, "Function failed"},
                      CodeCase{CKR_ARGUMENTS_BAD, "Arguments bad"},
                      CodeCase{CKR_DEVICE_ERROR, "Device error"},
                      CodeCase{CKR_DEVICE_MEMORY, "Device memory"},
                      CodeCase{CKR_DEVICE_REMOVED, "Device removed"},
                      CodeCase{CKR_ENCRYPTED_DATA_INVALID, "Encrypted data invalid"},
                      CodeCase{CKR_ENCRYPTED_DATA_LEN_RANGE, "Encrypted data len range"},
                      CodeCase{CKR_FUNCTION_CANCELED, "Function canceled"},
                      CodeCase{CKR_OPERATION_NOT_INITIALIZED, "Operation not initialized"},
                      CodeCase{CKR_SESSION_CLOSED, "Session closed"},
                      CodeCase{CKR_SESSION_HANDLE_INVALID, "Session handle invalid"},
                      CodeCase{CKR_USER_NOT_LOGGED_IN, "User not logged in"},
                      CodeCase{CKR_BUFFER_TOO_SMALL, "Buffer too small"},
                      CodeCase{CKR_FUNCTION_REJECTED, "Function rejected"},
                      // Codes outside the table, and a listed code with high bits set.
                      CodeCase{CKR_SLOT_ID_INVALID, "It doesn't match error_check_function."},
                      CodeCase{CKR_PIN_INCORRECT, "It doesn't match error_check_function."},
                      CodeCase{0x100000002, "It doesn't match error_check_function."},
                      CodeCase{CKR_VENDOR_DEFINED, "It doesn't match error_check_function."}),
    [](const ::testing::TestParamInfo<CodeCase>& info) {
      // Test names allow only letters, digits and underscores and must be unique in the suite, so
      // the decimal code serves: CKR_HOST_MEMORY becomes code_2.
      return "code_" + std::to_string(info.param.code);
    });

TEST_F(CardTest, SuccessNamesTheCall) {
  error_check_function(CKR_OK, "C_OpenSession");
  EXPECT_EQ(log_lines(), report_ok("C_OpenSession"));
  // Reporting a success must not call the module.
  EXPECT_TRUE(td::journal().empty());
}

TEST_F(CardTest, NotInitializedInitialisesTheModule) {
  error_check_function(CKR_CRYPTOKI_NOT_INITIALIZED, "C_Login");
  EXPECT_EQ(log_lines(),
            Lines({"D error_check_function: ", "D error_check_function: Cryptoki not initialized",
                   "D error_check_function: C_Initialize Success.", "D error_check_function"}));
  EXPECT_TRUE(td::initialized());
  EXPECT_EQ(td::journal().at(0).args, std::vector<CK_ULONG>{0});  // a null argument
}

TEST_F(CardTest, AlreadyInitialisedCountsAsRepaired) {
  // The module may have been initialised in the meantime. The state wanted is then already
  // reached, so the log says success.
  td::fail(td::Fn::Initialize, CKR_CRYPTOKI_ALREADY_INITIALIZED);
  error_check_function(CKR_CRYPTOKI_NOT_INITIALIZED, "C_Login");
  EXPECT_EQ(log_lines().at(2), "D error_check_function: C_Initialize Success.");
}

TEST_F(CardTest, FailedRepairIsReportedInsideTheOuterBlock) {
  // The failed repair writes a full report of its own, with opening and closing lines, before the
  // outer block closes.
  td::fail(td::Fn::Initialize, CKR_HOST_MEMORY);
  error_check_function(CKR_CRYPTOKI_NOT_INITIALIZED, "C_Login");
  EXPECT_EQ(log_lines(),
            join({{"D error_check_function: ", "D error_check_function: Cryptoki not initialized"},
                  report_fail("Host memory"),
                  {"D error_check_function"}}));
}

TEST_F(CardTest, RepairIsTriedOnlyOnceWhateverTheModuleAnswers) {
  // The repair gives the very code that asks for a repair. If that answer were handled like the
  // first one, the function would call itself without end, so the inner report only names the
  // code.
  td::fail_always(td::Fn::Initialize, CKR_CRYPTOKI_NOT_INITIALIZED);
  error_check_function(CKR_CRYPTOKI_NOT_INITIALIZED, "C_Login");
  EXPECT_EQ(td::count(td::Fn::Initialize), 1);
  EXPECT_EQ(log_lines(),
            join({{"D error_check_function: ", "D error_check_function: Cryptoki not initialized"},
                  report_fail("Cryptoki not initialized"),
                  {"D error_check_function"}}));
}

}  // namespace
