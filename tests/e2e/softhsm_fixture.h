// A SoftHSM2 token provisioned for one test process in a temporary folder of its own.
#ifndef QORV_TESTS_E2E_SOFTHSM_FIXTURE_H
#define QORV_TESTS_E2E_SOFTHSM_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "log_capture.h"

class SoftHsmTest : public ::testing::Test {
 protected:
  static constexpr const char* kPin = "123456";

  // Provisions a token with the given options of the provisioning script.
  static void provision(const std::string& options) {
    char dir_template[] = "/tmp/qorv-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    const std::string command =
        std::string(QORV_PROVISION_SCRIPT) + " " + dir_ + " " + options + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
  }
  static void remove_token() {
    if (!dir_.empty()) {
      ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
    }
  }
  void SetUp() override { hostlog::start_capture(); }
  void TearDown() override { hostlog::stop_capture(); }

  static inline std::string dir_;
};

#endif  // QORV_TESTS_E2E_SOFTHSM_FIXTURE_H
