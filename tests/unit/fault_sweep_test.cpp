// The fault sweep: every module call that an operation's success path makes is made to fail
// with each code of a wide set, and every call that returns a count or a length is made to
// answer with odd values. Each run must give the result that the operation defines for that
// failure, leave no session open and leave the module as the operation's teardown does.
// Crashes, leaks and undefined behaviour show under the sanitizer build.
#include <cstdio>
#include <exception>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "card/card_ops.h"
#include "test_support.h"

// Called by the sanitizers just before they end the process; absent in the plain build.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using td::Fn;

constexpr const char* kPin = "735291";  // never to be seen in the log

// The reporter's table and beyond: codes it has no text for, one a module may answer for
// "already done", a vendor-defined one, one whose low 32 bits alone look like a known code,
// and one whose low 32 bits alone look like success.
constexpr CK_RV kCodes[] = {
    CKR_HOST_MEMORY,
    CKR_SLOT_ID_INVALID,
    CKR_GENERAL_ERROR,
    CKR_FUNCTION_FAILED,
    CKR_ARGUMENTS_BAD,
    CKR_DEVICE_ERROR,
    CKR_DEVICE_MEMORY,
    CKR_DEVICE_REMOVED,
    CKR_ENCRYPTED_DATA_INVALID,
    CKR_ENCRYPTED_DATA_LEN_RANGE,
    CKR_FUNCTION_CANCELED,
    CKR_OPERATION_NOT_INITIALIZED,
    CKR_PIN_INCORRECT,
    CKR_SESSION_CLOSED,
    CKR_SESSION_HANDLE_INVALID,
    CKR_USER_NOT_LOGGED_IN,
    CKR_BUFFER_TOO_SMALL,
    CKR_CRYPTOKI_NOT_INITIALIZED,
    CKR_CRYPTOKI_ALREADY_INITIALIZED,
    CKR_FUNCTION_REJECTED,
    CKR_VENDOR_DEFINED | 0x1,
    (CK_RV{1} << 32) | CKR_GENERAL_ERROR,
    CK_RV{1} << 32,
};

// Counts and lengths a module should never give, or gives only at the edges.
constexpr CK_ULONG kOddValues[] = {
    0, 1, 2, 0xFFFFFFFFu, CK_ULONG{1} << 32, (CK_ULONG{1} << 32) + 1, ~CK_ULONG{0},
};

bool gives_count_or_length(Fn fn) {
  return fn == Fn::GetSlotList || fn == Fn::FindObjects || fn == Fn::GetAttributeValue ||
         fn == Fn::Decrypt || fn == Fn::Sign;
}

// One deviation from the success path: the nth call of `fn` fails with `value` as its code,
// or does its work and answers `value` as its count or length. nth 0 strikes no call.
struct Fault {
  Fn fn;
  int nth;
  bool answers;
  CK_ULONG value;
};
constexpr Fault kNoFault{Fn::Initialize, 0, false, CKR_OK};

bool fails(const Fault& fault, Fn fn) {
  return fault.nth > 0 && !fault.answers && fault.fn == fn;
}
bool answers(const Fault& fault, Fn fn) {
  return fault.nth > 0 && fault.answers && fault.fn == fn;
}

std::string describe(const Fault& fault) {
  std::ostringstream text;
  text << td::name(fault.fn) << " #" << fault.nth
       << (fault.answers ? " answering 0x" : " failing with 0x") << std::hex << fault.value;
  return text.str();
}

// What a run must end with: one of the results allowed, and the module's state.
struct Expected {
  std::vector<std::string> results;
  bool initialized_after = false;
};

struct Operation {
  const char* id;  // the test's name
  const char* name;
  void (*prepare)();     // fills the token for the success path
  std::string (*run)();  // runs the operation and describes its result
  Expected (*expect)(const Fault&);
};
void PrintTo(const Operation& operation, std::ostream* out) {
  *out << operation.name;
}

std::string code(int result) {
  return "result " + std::to_string(result);
}

// The calls with which engine_init brings the module up and opens a session.
bool opens_session(Fn fn) {
  return fn == Fn::Initialize || fn == Fn::GetSlotList || fn == Fn::OpenSession;
}

// Whether the session engine gets no session from `fault`, and the result a card operation
// then gets when it goes on with the all-ones handle: the module refuses it as a handle, or
// as a call to a module that was never initialised.
bool leaves_no_session(const Fault& fault) {
  if (answers(fault, Fn::GetSlotList)) {
    return fault.value == 0;  // no token
  }
  return fault.nth > 0 && !fault.answers && opens_session(fault.fn);
}
int refusal_without_session(const Fault& fault) {
  const bool never_initialised = fails(fault, Fn::Initialize) &&
                                 fault.value != CKR_CRYPTOKI_NOT_INITIALIZED &&
                                 fault.value != CKR_CRYPTOKI_ALREADY_INITIALIZED;
  return static_cast<int>(never_initialised ? CKR_CRYPTOKI_NOT_INITIALIZED
                                            : CKR_SESSION_HANDLE_INVALID);
}
// A first slot count too large for memory: the engine cannot list the slots, or it can.
bool may_fail_to_list_slots(const Fault& fault) {
  return answers(fault, Fn::GetSlotList) && fault.nth == 1 && fault.value >= 0xFFFFFFFFu;
}

// The PIN check: the login's code, whatever else fails; it always tears down.
Expected expect_pin_check(const Fault& fault, int login_result) {
  Expected expected;
  expected.initialized_after = fails(fault, Fn::Finalize);
  if (leaves_no_session(fault)) {
    expected.results = {code(refusal_without_session(fault))};
  } else if (fails(fault, Fn::Login)) {
    expected.results = {code(result_code(fault.value))};
  } else {
    expected.results = {code(login_result)};
  }
  if (may_fail_to_list_slots(fault)) {
    expected.results.push_back(code(refusal_without_session(fault)));
  }
  return expected;
}

std::string run_pin_check() {
  return code(qorv_pkcs11_verify_pin(kPin, 6));
}

const Operation kOperations[] = {
    {"VerifyPinRightPin", "qorv_pkcs11_verify_pin (right PIN)", [] { td::token().pin = kPin; },
     run_pin_check, [](const Fault& fault) { return expect_pin_check(fault, 0); }},
    {"VerifyPinWrongPin", "qorv_pkcs11_verify_pin (wrong PIN)", [] { td::token().pin = "000000"; },
     run_pin_check,
     [](const Fault& fault) {
       return expect_pin_check(fault, static_cast<int>(CKR_PIN_INCORRECT));
     }},
};

// Every fault of the set for every call of the success journal.
std::vector<Fault> faults_of(const std::vector<td::Call>& journal) {
  std::vector<Fault> faults;
  std::vector<int> seen(static_cast<int>(Fn::Sign) + 1, 0);
  for (const td::Call& call : journal) {
    const int nth = ++seen[static_cast<int>(call.fn)];
    for (const CK_RV rv : kCodes) {
      faults.push_back({call.fn, nth, false, rv});
    }
    if (gives_count_or_length(call.fn)) {
      for (const CK_ULONG value : kOddValues) {
        faults.push_back({call.fn, nth, true, value});
      }
    }
  }
  return faults;
}

// The run under way, named when a sanitizer ends the process in the middle of it.
std::string& current_run() {
  static std::string run;
  return run;
}
void name_current_run() {
  (void)std::fprintf(stderr, "fault sweep: the process ended during %s\n", current_run().c_str());
}

class FaultSweep : public CardTest, public ::testing::WithParamInterface<Operation> {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    hostlog::set_stream_enabled(false);  // thousands of runs; the capture keeps what counts
    if (__sanitizer_set_death_callback != nullptr) {
      __sanitizer_set_death_callback(name_current_run);
    }
  }
  void TearDown() override {
    hostlog::set_stream_enabled(true);
    CardTest::TearDown();
  }

  // Runs the operation on a fresh token, with `fault` scripted unless it is null.
  static std::string run_once(const std::string& what, const Operation& operation,
                              const Fault* fault) {
    current_run() = what;
    td::reset();
    clear_log();
    operation.prepare();
    if (fault != nullptr) {
      if (fault->answers) {
        td::answer(fault->fn, fault->value, fault->nth);
      } else {
        td::fail(fault->fn, fault->value, fault->nth);
      }
    }
    try {
      return operation.run();
    } catch (const std::exception& error) {  // would end the process at the JNI boundary
      ADD_FAILURE() << what << ": exception " << error.what();
      return "exception";
    }
  }

  static void check_state(const std::string& what, const Expected& expected) {
    EXPECT_EQ(td::open_sessions(), 0) << what << ": a session is left open";
    EXPECT_FALSE(td::logged_in()) << what << ": the user is left logged in";
    EXPECT_EQ(td::initialized(), expected.initialized_after) << what << ": module state";
    for (const hostlog::Record& record : hostlog::captured()) {
      ASSERT_EQ(record.text.find(kPin), std::string::npos) << what << ": PIN in the log";
    }
  }
};

TEST_P(FaultSweep, EveryFailureOfTheSuccessPathGivesItsResult) {
  const Operation& operation = GetParam();
  const std::string baseline =
      run_once(std::string(operation.name) + ": success path", operation, nullptr);
  const std::size_t calls = td::journal().size();
  ASSERT_GT(calls, 0u);
  const std::vector<Fault> faults = faults_of(td::journal());
  const Expected expected_baseline = operation.expect(kNoFault);
  EXPECT_EQ(baseline, expected_baseline.results.front()) << operation.name << ": success path";
  check_state(std::string(operation.name) + ": success path", expected_baseline);

  for (const Fault& fault : faults) {
    const std::string what = std::string(operation.name) + ", " + describe(fault);
    const std::string result = run_once(what, operation, &fault);
    const Expected expected = operation.expect(fault);
    EXPECT_THAT(expected.results, ::testing::Contains(result)) << what;
    check_state(what, expected);
  }
  std::printf("[ sweep    ] %s: %zu runs over %zu calls\n", operation.name, faults.size() + 1,
              calls);
}

INSTANTIATE_TEST_SUITE_P(CardOperations, FaultSweep, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           return std::string(info.param.id);
                         });

}  // namespace
