// The fault sweep: every module call that an operation's success path makes is made to fail
// with each code of a wide set, and every call that returns a count or a length is made to
// answer with odd values. Each run must give the result that the operation defines for that
// failure, leave no session open and leave the module as the operation's teardown does.
// Then every call that only a failure path makes (a teardown step, a retry) is made to fail
// as a second fault. Every run fills the outputs of a failed call with garbage, and its
// journal must show each session it opened closed and each login it made logged out before
// its C_Finalize. Crashes, leaks and undefined behaviour show under the sanitizer build.
// What each operation must give is the oracle's (fault_sweep_oracle.h); this file holds the
// faults and the checks every run makes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fault_sweep_oracle.h"
#include "test_support.h"
#include "token_double/allocation_edges.h"

// Called by the sanitizers just before they end the process; absent in the plain build.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using fault_sweep::answers;
using fault_sweep::describe;
using fault_sweep::Expected;
using fault_sweep::Fault;
using fault_sweep::kNoFault;
using fault_sweep::kPin;
using fault_sweep::Operation;
using td::Fn;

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
// 4096 is longer than any buffer of the success paths.
constexpr CK_ULONG kOddValues[] = {
    0,
    1,
    2,
    4096,
    0xFFFFFFFFu,
    CK_ULONG{1} << 32,
    (CK_ULONG{1} << 32) + 1,
    ~CK_ULONG{0},
    QORV_ALLOCATION_EDGES,
};

bool gives_count_or_length(Fn fn) {
  return fn == Fn::GetSlotList || fn == Fn::FindObjects || fn == Fn::GetAttributeValue ||
         fn == Fn::Decrypt || fn == Fn::Sign;
}

// Every fault of the set for every call of the success journal.
std::vector<Fault> faults_of(const std::vector<td::Call>& journal) {
  std::vector<Fault> faults;
  std::vector<int> seen(static_cast<int>(Fn::kCount), 0);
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

// The codes of a second fault: a plain failure, a session gone, a module gone.
constexpr CK_RV kSecondCodes[] = {CKR_GENERAL_ERROR, CKR_SESSION_HANDLE_INVALID,
                                  CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DEVICE_REMOVED};

// Each call of a journal as (function, how many calls of it came before, with it).
std::vector<std::pair<Fn, int>> numbered(const std::vector<td::Call>& journal) {
  std::vector<std::pair<Fn, int>> calls;
  calls.reserve(journal.size());
  std::vector<int> seen(static_cast<int>(Fn::kCount), 0);
  for (const td::Call& call : journal) {
    calls.emplace_back(call.fn, ++seen[static_cast<int>(call.fn)]);
  }
  return calls;
}

// The second faults of a run: each call of its journal that the success path does not make
// fails with each code of kSecondCodes.
std::vector<Fault> second_faults(const std::vector<td::Call>& success,
                                 const std::vector<td::Call>& failure) {
  const std::vector<std::pair<Fn, int>> usual = numbered(success);
  std::vector<Fault> faults;
  for (const auto& [fn, nth] : numbered(failure)) {
    if (std::find(usual.begin(), usual.end(), std::make_pair(fn, nth)) != usual.end()) {
      continue;
    }
    for (const CK_RV rv : kSecondCodes) {
      faults.push_back({fn, nth, false, rv});
    }
  }
  return faults;
}

// [contract] What the journal of one call must show: every session the module gave is
// closed, and every login it accepted is logged out, before the call's last C_Finalize (or by
// its end, when it leaves the module initialised). Empty when so, else what is left.
std::string left_by_journal(const std::vector<td::Call>& journal) {
  std::size_t end = journal.size();
  for (std::size_t i = journal.size(); i > 0; --i) {
    if (journal[i - 1].fn == Fn::Finalize) {
      end = i - 1;
      break;
    }
  }
  std::vector<CK_SESSION_HANDLE> open;
  std::vector<CK_SESSION_HANDLE> logged_in;
  for (std::size_t i = 0; i < end; ++i) {
    const td::Call& call = journal[i];
    const CK_SESSION_HANDLE session = call.args.empty() ? 0 : call.args[0];
    if (call.fn == Fn::OpenSession && call.rv == CKR_OK) {
      open.push_back(call.opened);
    } else if (call.fn == Fn::CloseSession) {
      open.erase(std::remove(open.begin(), open.end(), session), open.end());
    } else if (call.fn == Fn::Login && call.rv == CKR_OK) {
      logged_in.push_back(session);
    } else if (call.fn == Fn::Logout) {
      logged_in.erase(std::remove(logged_in.begin(), logged_in.end(), session), logged_in.end());
    }
  }
  std::string left;
  for (const CK_SESSION_HANDLE session : open) {
    left += " session " + std::to_string(session) + " not closed;";
  }
  for (const CK_SESSION_HANDLE session : logged_in) {
    left += " login on session " + std::to_string(session) + " not logged out;";
  }
  return left;
}

// Where the run's own calls begin in the double's journal: a row's preparation may make
// calls of its own (the held session's open), which no fault strikes.
std::size_t& run_begins() {
  static std::size_t begins = 0;
  return begins;
}
// The calls of the run, without those of its preparation.
std::vector<td::Call> run_journal() {
  const std::vector<td::Call>& all = td::journal();
  return {all.begin() + static_cast<std::ptrdiff_t>(run_begins()), all.end()};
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

  // Runs the operation on a fresh token, with the faults scripted. A failed call leaves
  // garbage in its outputs.
  static std::string run_once(const std::string& what, const Operation& operation,
                              std::initializer_list<const Fault*> faults) {
    current_run() = what;
    td::reset();
    clear_log();
    operation.prepare();
    run_begins() = td::journal().size();
    td::lie(td::Lie::kGarbageOutputs);
    for (const Fault* fault : faults) {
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

  // [contract] for every run: every session closed and every login logged out as the
  // journal shows them, and neither PIN in the log.
  static void check_journal_and_log(const std::string& what) {
    EXPECT_EQ(left_by_journal(run_journal()), "") << what << ":";
    for (const hostlog::Record& record : hostlog::captured()) {
      for (const char* pin : {kPin, fault_sweep::kKeyPin}) {
        ASSERT_EQ(record.text.find(pin), std::string::npos) << what << ": a PIN in the log";
      }
    }
  }

  // [contract] for a run with one fault: besides, no session or login left in the module,
  // and the module as the teardown leaves it.
  static void check_state(const std::string& what, const Expected& expected) {
    check_journal_and_log(what);
    EXPECT_EQ(td::open_sessions(), 0) << what << ": a session is left open";
    EXPECT_FALSE(td::logged_in()) << what << ": the user is left logged in";
    EXPECT_EQ(td::initialized(), expected.initialized_after) << what << ": module state";
  }
};

TEST_P(FaultSweep, EveryFailureOfTheSuccessPathGivesItsResult) {
  const Operation& operation = GetParam();
  const std::string baseline =
      run_once(std::string(operation.name) + ": success path", operation, {});
  // A copy, since the next run's reset clears the double's journal.
  const std::vector<td::Call> success = run_journal();
  const std::size_t calls = success.size();
  ASSERT_GT(calls, 0u);
  const std::vector<Fault> faults = faults_of(success);
  const Expected expected_baseline = operation.expect(kNoFault);
  EXPECT_EQ(baseline, expected_baseline.results.front()) << operation.name << ": success path";
  check_state(std::string(operation.name) + ": success path", expected_baseline);

  std::size_t second_runs = 0;
  for (const Fault& fault : faults) {
    const std::string what = std::string(operation.name) + ", " + describe(fault);
    const std::string result = run_once(what, operation, {&fault});
    const Expected expected = operation.expect(fault);
    EXPECT_THAT(result, ::testing::AnyOfArray(expected.results)) << what;
    check_state(what, expected);
    // The second faults may change the result; what must hold is the journal's.
    for (const Fault& second : second_faults(success, run_journal())) {
      const std::string both = what + ", then " + describe(second);
      (void)run_once(both, operation, {&fault, &second});
      check_journal_and_log(both);
      ++second_runs;
    }
  }
  std::printf("[ sweep    ] %s: %zu runs over %zu calls, %zu more with a second fault\n",
              operation.name, faults.size() + 1, calls, second_runs);
}

// [contract] a call finalises only a module that it initialised: one that refuses every
// C_Initialize, the reporter's repair included, gets no C_Finalize from the teardown, which
// would end the module of a user that initialised it meanwhile. The result is that of the
// first C_Initialize refused.
TEST_P(FaultSweep, AModuleThatNeverInitialisesIsNeverFinalised) {
  const Operation& operation = GetParam();
  for (const CK_RV refusal : {CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_DEVICE_REMOVED}) {
    const Fault first{Fn::Initialize, 1, false, refusal};
    const std::string what = std::string(operation.name) + ", every " + describe(first);
    td::reset();
    clear_log();
    operation.prepare();
    if (!td::journal().empty()) {
      GTEST_SKIP() << operation.name << ": its preparation initialised the module";
    }
    td::fail_always(Fn::Initialize, refusal);
    EXPECT_THAT(operation.run(), ::testing::AnyOfArray(operation.expect(first).results)) << what;
    EXPECT_EQ(td::count(Fn::Finalize), 0) << what;
    EXPECT_FALSE(td::initialized()) << what;
    check_journal_and_log(what);
  }
}
INSTANTIATE_TEST_SUITE_P(CardOperations, FaultSweep, ::testing::ValuesIn(fault_sweep::operations()),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           return std::string(info.param.id);
                         });

}  // namespace
