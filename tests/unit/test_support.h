// Shared fixture of the unit tests: a fresh token double and a captured log for every test.
#ifndef QORV_TESTS_UNIT_TEST_SUPPORT_H
#define QORV_TESTS_UNIT_TEST_SUPPORT_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "log_capture.h"
#include "token_double/token_double.h"

namespace td = tokendouble;
using Lines = std::vector<std::string>;

// The PIN of the double's fresh token (token_double.h).
inline const std::string kDoublePin = td::kDefaultPin;

// Joins blocks of expected lines into one sequence.
inline Lines join(std::initializer_list<Lines> blocks) {
  Lines all;
  for (const Lines& block : blocks) {
    all.insert(all.end(), block.begin(), block.end());
  }
  return all;
}

// The lines the reporter writes for a success, and for a failure whose text is `line`.
inline Lines report_ok(const std::string& msg) {
  return {"D error_check_function: ", "D error_check_function: msg = " + msg,
          "D error_check_function: Success", "D error_check_function"};
}
inline Lines report_fail(const std::string& text) {
  return {"D error_check_function: ", "D error_check_function: " + text, "D error_check_function"};
}

// What engine_init writes when it opens a session on the double's first slot.
inline Lines open_session_lines(const std::string& session_hex = "1001") {
  return join(
      {{"D engine_init: ", "D engine_initialize: ", "D engine_initialize: ret: 0",
        "D engine_init: Calling get slot",
        "D engine_get_slot_id: ", "D engine_get_slot_id: Calling C_GetSlotList to get slot count"},
       report_ok("C_GetSlotList to get slot count"),
       report_ok("C_GetSlotList to get all slots"),
       {"D engine_init: Calling Open Session", "D open_session: Calling C_OpenSession"},
       report_ok("C_OpenSession"),
       {"D open_session: size of unsigned long : 8",
        "D open_session: size of unsigned long long : 8",
        "D Exit open_session, session: " + session_hex + ", size of CK_SESSION_HANDLE : 8"}});
}

// What engine_cleanup writes for an open session.
inline Lines cleanup_lines() {
  return join({{"D close_session: Calling C_CloseSession"},
               report_ok("C_CloseSession"),
               {"D engine_cleanup: Engine_cleanup complete"}});
}

// What engine_logout and engine_cleanup write for an open session; `logged_in` adds the
// report of a successful C_Logout.
inline Lines teardown_lines(bool logged_in) {
  Lines logout = {"D engine_logout: Calling C_Logout"};
  if (logged_in) {
    logout = join({logout, report_ok("C_Logout")});
  }
  return join({logout, {"D engine_logout: "}, cleanup_lines()});
}

// The latest call of `fn` in the journal; a test failure (and an empty call) when there is none.
inline const td::Call& last(td::Fn fn) {
  const auto& journal = td::journal();
  const auto it = std::find_if(journal.rbegin(), journal.rend(),
                               [fn](const td::Call& call) { return call.fn == fn; });
  if (it == journal.rend()) {
    ADD_FAILURE() << "no call of " << td::name(fn) << " in the journal";
    static const td::Call kNone{fn, {}, {}, {}, 0, 0, 0};
    return kNone;
  }
  return *it;
}

class CardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    td::reset();
    hostlog::start_capture();
  }
  void TearDown() override { hostlog::stop_capture(); }

  // The captured lines of one tag, each as "<priority letter> <text>".
  static Lines log_lines(const std::string& tag = "QORV-PKCS11") {
    Lines lines;
    for (const hostlog::Record& record : hostlog::captured()) {
      if (record.tag == tag) {
        lines.push_back(std::string(1, hostlog::priority_letter(record.priority)) + " " +
                        record.text);
      }
    }
    return lines;
  }
  static void clear_log() { hostlog::start_capture(); }
};

#endif  // QORV_TESTS_UNIT_TEST_SUPPORT_H
