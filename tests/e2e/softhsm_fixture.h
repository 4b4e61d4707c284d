// A SoftHSM2 token provisioned for one test process in a temporary folder of its own, and the
// helpers the end-to-end tests share: the captured log texts, a file's bytes, and the rows of
// the objects.tsv that the provisioning script writes.
#ifndef QORV_TESTS_E2E_SOFTHSM_FIXTURE_H
#define QORV_TESTS_E2E_SOFTHSM_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "log_capture.h"

namespace e2e {

using Bytes = std::vector<unsigned char>;

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The texts of the records captured since the capture started, of every tag.
inline std::vector<std::string> log_texts() {
  std::vector<std::string> texts;
  for (const hostlog::Record& record : hostlog::captured()) {
    texts.push_back(record.text);
  }
  return texts;
}

// One row of objects.tsv: an object stored on the token, and the files it was made from.
struct Provisioned {
  // "rsa" or "ec": a key pair with its certificate; "cert", "ca" or "trusted": a certificate alone
  std::string kind;
  std::string label;
  int bits = 0;
  std::string cert_file;  // DER
  std::string key_file;   // PEM; empty for a certificate alone
  std::string curve;      // an EC key's curve as provisioned ("P-256", ...); else empty
};

inline std::vector<Provisioned> provisioned(const std::string& dir) {
  std::vector<Provisioned> rows;
  std::ifstream tsv(dir + "/objects.tsv");
  for (std::string line; std::getline(tsv, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) {
      fields.push_back(cell);
    }
    // A certificate alone ends in an empty key file, and only an ec row names a curve.
    fields.resize(6);
    rows.push_back(
        {fields[0], fields[1], std::stoi(fields.at(2)), fields[3], fields[4], fields[5]});
  }
  return rows;
}

}  // namespace e2e

class SoftHsmTest : public ::testing::Test {
 protected:
  // Provisions a token with the given options of the provisioning script, in a new folder
  // under the system's temporary directory.
  static void provision(const std::string& options) {
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "qorv-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr) << dir_template;
    dir_ = dir_template;
    const std::string command =
        std::string(QORV_PROVISION_SCRIPT) + " " + dir_ + " " + options + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
    const e2e::Bytes pin = e2e::read_file(dir_ + "/user-pin");
    pin_.assign(pin.begin(), pin.end());
  }
  static void remove_token() {
    if (!dir_.empty()) {
      std::error_code error;
      std::filesystem::remove_all(dir_, error);
      ASSERT_FALSE(error) << dir_ << ": " << error.message();
    }
  }
  // The user PIN that the provisioning script gave the token.
  static const std::string& pin() { return pin_; }

  void SetUp() override { hostlog::start_capture(); }
  void TearDown() override { hostlog::stop_capture(); }

  static inline std::string dir_;
  static inline std::string pin_;
};

#endif  // QORV_TESTS_E2E_SOFTHSM_FIXTURE_H
