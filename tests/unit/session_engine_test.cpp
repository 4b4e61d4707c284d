/*
 * Runs the engine's slot, session, login and teardown calls against a PKCS#11 test double, then
 * compares return values, exact log lines and the double's journal of calls with their arguments.
 * A test first scripts the double with td::fail or td::answer, where a last argument of 2 picks
 * the second call, and then calls the engine. clear_log() drops only the log lines of the setup;
 * the journal keeps its calls, so expected call lists still begin with C_Initialize. The last test
 * leaves single engine calls and runs whole card operations on several threads, reading their
 * order back from the same journal.
 */
#include <cstdio>
#include <thread>
#include <vector>

#include "card/card_ops.h"
#include "engine/engine.h"
#include "test_support.h"

namespace {

using td::Fn;

// The second call meets CKR_CRYPTOKI_ALREADY_INITIALIZED, 0x191 or 401 in decimal.
// engine_initialize logs that code but returns 0, so a caller can't tell from the result whether
// it or someone else initialised the module.
TEST_F(CardTest, InitializeAcceptsAnInitialisedModule) {
  EXPECT_EQ(engine_initialize(), 0);
  clear_log();
  EXPECT_EQ(engine_initialize(), 0);
  EXPECT_EQ(log_lines(), Lines({"D engine_initialize: ", "D engine_initialize: ret: 401"}));
}

// Any other refusal comes back unchanged: CKR_HOST_MEMORY is 2, and both the log and the result
// show 2.
TEST_F(CardTest, InitializeReportsAndReturnsTheModulesRefusal) {
  td::fail(Fn::Initialize, CKR_HOST_MEMORY);
  EXPECT_EQ(engine_initialize(), 2);
  EXPECT_EQ(log_lines(),
            join({{"D engine_initialize: ", "D engine_initialize: C_Initialize. CK_RV = 2"},
                  report_fail("Host memory"),
                  {"D engine_initialize: ret: 2"}}));
}

TEST_F(CardTest, InitOpensASerialSessionOnTheFirstSlotWithAToken) {
  // The first slot listed is not the lowest number, so a handle opened on 9 shows that list order
  // decides.
  td::token().slots = {9, 3};
  EXPECT_EQ(engine_init(), 0x1001u);
  EXPECT_EQ(log_lines(), open_session_lines());
  EXPECT_EQ(td::calls(),
            std::vector<Fn>({Fn::Initialize, Fn::GetSlotList, Fn::GetSlotList, Fn::OpenSession}));
  // The arguments are token-present, whether a list pointer was given, and the count passed in.
  // The first call asks for the count with no list; the second offers room for the 2 slots just
  // counted.
  EXPECT_EQ(td::journal()[1].args, std::vector<CK_ULONG>({CK_TRUE, 0, 0}));
  EXPECT_EQ(td::journal()[2].args, std::vector<CK_ULONG>({CK_TRUE, 1, 2}));
  // slot 9, CKF_SERIAL_SESSION, no application, no callback, handle preset to 0
  EXPECT_EQ(td::journal()[3].args, std::vector<CK_ULONG>({9, 4, 0, 0, 0}));
}

TEST_F(CardTest, InitWithoutATokenOpensNoSession) {
  td::token().slots.clear();
  EXPECT_EQ(engine_init(), kNoHandle);
  const Lines lines = log_lines();
  const Lines tail(lines.end() - 2, lines.end());
  EXPECT_EQ(tail, Lines({"W engine_get_slot_id:  no slots had a card !!!",
                         "D engine_init: Invalid slot id -1, returning"}));
  // A count of 0 ends the search at once: no second list call, and no open on the invalid slot id,
  // which the log prints as -1.
  EXPECT_EQ(td::count(Fn::OpenSession), 0);
  EXPECT_EQ(td::count(Fn::GetSlotList), 1);
}

TEST_F(CardTest, InitStopsWhenTheModuleCannotBeInitialised) {
  td::fail(Fn::Initialize, CKR_GENERAL_ERROR);
  EXPECT_EQ(engine_init(), kNoHandle);
  EXPECT_EQ(log_lines().back(), "D engine_init: Engine init failed, returning");
  EXPECT_EQ(td::calls(), std::vector<Fn>({Fn::Initialize}));
}

// The session variable is still 0 after the failed open, as the exit line shows, but engine_init
// turns it into kNoHandle. Callers therefore compare with kNoHandle, not with 0.
TEST_F(CardTest, InitNeverReturnsZeroWhenNoSessionOpens) {
  td::fail(Fn::OpenSession, CKR_DEVICE_ERROR);
  EXPECT_EQ(engine_init(), kNoHandle);
  const Lines lines = log_lines();
  const Lines tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, Lines({"D open_session: size of unsigned long : 8",
                         "D open_session: size of unsigned long long : 8",
                         "D Exit open_session, session: 0, size of CK_SESSION_HANDLE : 8",
                         "D engine_init: Session is null"}));
}

// The module's reason for giving no session is an error line of its own, with the code, in
// every build; a code above 2^32 shows its low 32 bits.
TEST_F(CardTest, ARefusedOpenIsAnErrorLineWithTheModulesCode) {
  // The second code has bit 32 set above CKR_DEVICE_ERROR, 0x30, so its line ends in 0x00000030.
  for (const CK_RV refusal : {CKR_TOKEN_NOT_RECOGNIZED, (CK_RV{1} << 32) | CKR_DEVICE_ERROR}) {
    td::reset();
    td::fail(Fn::OpenSession, refusal);
    clear_log();
    EXPECT_EQ(engine_init(), kNoHandle);
    char line[80];
    (void)std::snprintf(line, sizeof line, "E open_session: Error: C_OpenSession returned 0x%08x",
                        static_cast<unsigned>(refusal));
    const Lines lines = log_lines();
    const Lines tail(lines.end() - 5, lines.end());
    EXPECT_EQ(tail, Lines({line, "D open_session: size of unsigned long : 8",
                           "D open_session: size of unsigned long long : 8",
                           "D Exit open_session, session: 0, size of CK_SESSION_HANDLE : 8",
                           "D engine_init: Session is null"}));
  }
  // The counterpart: an open that succeeds must log no error line. rfind with position 0 returns 0
  // only for a line that starts with "E ".
  td::reset();
  clear_log();
  ASSERT_NE(engine_init(), kNoHandle);
  for (const std::string& line : log_lines()) {
    EXPECT_NE(line.rfind("E ", 0), 0u) << line;
  }
}

TEST_F(CardTest, FailedSecondSlotListIsNotRead) {
  ASSERT_EQ(engine_initialize(), 0);
  // The count call succeeds and the fill call fails, so the list's contents can't be relied on.
  // The log must end at the failure report, with no slot chosen.
  td::fail(Fn::GetSlotList, CKR_DEVICE_ERROR, 2);
  clear_log();
  EXPECT_EQ(engine_get_slot_id(), kNoHandle);
  EXPECT_EQ(log_lines(), join({{"D engine_get_slot_id: ",
                                "D engine_get_slot_id: Calling C_GetSlotList to get slot count"},
                               report_ok("C_GetSlotList to get slot count"),
                               report_fail("Device error")}));
}

TEST_F(CardTest, EmptySecondSlotListGivesNoSlot) {
  ASSERT_EQ(engine_initialize(), 0);
  // The double counts slots on the first call but reports 0 on the second, as when a token is
  // pulled out in between. The second count decides, so the allocated list is not read.
  td::answer(Fn::GetSlotList, 0, 2);
  EXPECT_EQ(engine_get_slot_id(), kNoHandle);
  EXPECT_EQ(log_lines().back(), "D engine_get_slot_id: slot_cnt is null for exact slot");
}

TEST_F(CardTest, LoginPassesThePinByCountAndReturnsTheCode) {
  const CK_SESSION_HANDLE session = engine_init();
  clear_log();
  const std::string longer = kDoublePin + "5";  // the count, not the NUL, ends the PIN
  // The buffer holds one character more than the length given; the journal must show only the
  // counted bytes reaching C_Login.
  EXPECT_EQ(engine_login(session, longer.c_str(), kDoublePin.size()), 0);
  EXPECT_EQ(log_lines(), Lines({"D engine_login: ", "D engine_login: ret: 0"}));
  EXPECT_EQ(td::journal().back().args,
            std::vector<CK_ULONG>({session, CKU_USER, 1, kDoublePin.size()}));
  EXPECT_EQ(td::journal().back().bytes, td::bytes_of(kDoublePin));
}

// A null PIN overrides the length: 4 is passed in, yet C_Login gets a null pointer and 0. The
// logged 160 is 0xA0, CKR_PIN_INCORRECT.
TEST_F(CardTest, LoginWithoutAPinSendsNullAndZero) {
  const CK_SESSION_HANDLE session = engine_init();
  clear_log();
  EXPECT_EQ(engine_login(session, nullptr, 4), static_cast<int>(CKR_PIN_INCORRECT));
  EXPECT_EQ(log_lines(),
            Lines({"D engine_login: ", "D engine_login: Calling C_Login without pin, CKU_USER = 1",
                   "D engine_login: ret: 160"}));
  EXPECT_EQ(td::journal().back().args, std::vector<CK_ULONG>({session, CKU_USER, 0, 0}));
}

TEST_F(CardTest, LoginReturnsTheLow32BitsOfTheCode) {
  // This code needs 33 bits. Cut to an int it loses the top one and becomes 0x800000A0, a negative
  // number but still not 0, so it reads as a failure.
  td::fail(Fn::Login, 0x1800000A0);
  EXPECT_EQ(engine_login(1, "1", 1), static_cast<int>(0x800000A0));
}

TEST_F(CardTest, LogoutReportsEverythingButNotLoggedIn) {
  const CK_SESSION_HANDLE session = engine_init();
  clear_log();
  // Nobody is logged in yet, so the module's answer to this logout is left out of the log. After
  // the login below, the same call adds the report for C_Logout.
  engine_logout(session);
  EXPECT_EQ(log_lines(), Lines({"D engine_logout: Calling C_Logout", "D engine_logout: "}));
  ASSERT_EQ(engine_login(session, kDoublePin.c_str(), kDoublePin.size()), 0);
  clear_log();
  engine_logout(session);
  EXPECT_EQ(
      log_lines(),
      join({{"D engine_logout: Calling C_Logout"}, report_ok("C_Logout"), {"D engine_logout: "}}));
}

TEST_F(CardTest, CleanupClosesTheSessionAndFinalises) {
  const CK_SESSION_HANDLE session = engine_init();
  clear_log();
  engine_cleanup(session);
  const Lines teardown = teardown_lines(false);
  // The shared teardown text starts with two lines that engine_cleanup does not log itself, so the
  // comparison begins at the third.
  EXPECT_EQ(log_lines(), Lines(teardown.begin() + 2, teardown.end()));
  EXPECT_FALSE(td::initialized());
  EXPECT_EQ(td::open_sessions(), 0);
}

TEST_F(CardTest, CleanupOfNoSessionOnlyFinalises) {
  ASSERT_EQ(engine_initialize(), 0);
  clear_log();
  // Handle 0 stands for no session: C_CloseSession is skipped, but the module is still finalised.
  engine_cleanup(0);
  EXPECT_EQ(log_lines(),
            Lines({"E engine_cleanup: Error: Session is null: not calling close_session",
                   "D engine_cleanup: Engine_cleanup complete"}));
  EXPECT_EQ(td::calls(), std::vector<Fn>({Fn::Initialize, Fn::Finalize}));
}

TEST_F(CardTest, CleanupOfAnInvalidHandleWarnsAndStillFinalises) {
  ASSERT_EQ(engine_initialize(), 0);
  clear_log();
  // kNoHandle is not 0, so it passes the null check and goes to C_CloseSession, which refuses it
  // with 0xb3. That is only a warning, and C_Finalize must still be the last call.
  engine_cleanup(kNoHandle);
  EXPECT_EQ(log_lines(), join({{"D close_session: Calling C_CloseSession"},
                               report_fail("Session handle invalid"),
                               {"W engine_cleanup: close_session returned 0x000000b3",
                                "D engine_cleanup: Engine_cleanup complete"}}));
  EXPECT_EQ(td::journal().back().fn, Fn::Finalize);
}

TEST_F(CardTest, CleanupWarnsWhenFinalizeFails) {
  engine_cleanup(0);  // the module is not initialised
  EXPECT_EQ(log_lines().back(), "W engine_cleanup C_Finalize returned 0x00000190");
}

TEST_F(CardTest, FinishFinalisesAndReturnsTheCode) {
  ASSERT_EQ(engine_initialize(), 0);
  clear_log();
  EXPECT_EQ(engine_finish(), 0);
  EXPECT_EQ(log_lines(), Lines({"D engine_finish: ", "D engine_finish: Calling C_Finalize",
                                "D engine_finish: ret: 0"}));
  clear_log();
  // The module is already finalised, so this call gets CKR_CRYPTOKI_NOT_INITIALIZED: 0x190, logged
  // as 400 in decimal.
  EXPECT_EQ(engine_finish(), 0x190);
  EXPECT_EQ(log_lines().back(), "D engine_finish: C_finalize failed: ret = 400");
}

TEST_F(CardTest, FunctionListIsStoredInTheGlobal) {
  // Cleared first, so that a non-null pointer afterwards can only come from this call.
  pkcs11_func_list_ptr = nullptr;
  EXPECT_EQ(engine_get_function_list(), 0);
  EXPECT_NE(pkcs11_func_list_ptr, nullptr);
  EXPECT_EQ(log_lines(),
            Lines({"D engine_get_function_list: ", "D engine_get_function_list: ret = 0"}));
  clear_log();
  td::fail(Fn::GetFunctionList, CKR_GENERAL_ERROR);
  EXPECT_EQ(engine_get_function_list(), 5);
  EXPECT_EQ(log_lines().back(), "E engine_get_function_list: C_getfunctionlist failed!!");
}

TEST_F(CardTest, SlotCountNoArrayCanHoldGivesNoSlot) {
  ASSERT_EQ(engine_initialize(), 0);
  // All ones is the largest count there is; the log prints it as -1. The list allocation is given
  // up before the module is asked to fill it, hence a single C_GetSlotList.
  td::answer(Fn::GetSlotList, ~CK_ULONG{0});
  EXPECT_EQ(engine_get_slot_id(), kNoHandle);
  EXPECT_EQ(log_lines().back(), "E engine_get_slot_id: cannot allocate a list of -1 slots");
  EXPECT_EQ(td::count(Fn::GetSlotList), 1);
}

// [contract] one card operation at a time, whichever entry point it comes through: the C
// operations called from several threads at once take the module in turn, each from its
// C_Initialize to its C_Finalize, with none of another's calls in between.
TEST_F(CardTest, OperationsOnSeveralThreadsTakeTheModuleInTurn) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  hostlog::set_stream_enabled(false);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(qorv_pkcs11_verify_pin(kDoublePin.c_str(), kDoublePin.size()), 0);
        (void)qorv_pkcs11_get_token_info();
      }
    });
  }
  // The journal is read only after all threads have ended, so no call is still being added to it.
  for (std::thread& thread : threads) {
    thread.join();
  }
  hostlog::set_stream_enabled(true);
  // Walks the journal as one sequence: C_Initialize takes the module, C_Finalize releases it, and
  // every other call must fall between the two. Two interleaved operations would show a second
  // C_Initialize while held is true.
  bool held = false;
  for (const td::Call& call : td::journal()) {
    if (call.fn == Fn::Initialize) {
      ASSERT_FALSE(held) << "an operation began while another held the module";
    } else {
      ASSERT_TRUE(held) << td::name(call.fn) << " outside an operation";
    }
    held = call.fn != Fn::Finalize;
  }
  // Each round makes two operations, so 4 threads of 10 rounds give 80 of each call. The totals
  // also catch a last operation that never finalised, which the walk above would let pass.
  EXPECT_EQ(td::count(Fn::Initialize), 2 * kThreads * kRounds);
  EXPECT_EQ(td::count(Fn::Finalize), 2 * kThreads * kRounds);
}

}  // namespace
