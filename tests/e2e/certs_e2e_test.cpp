/*
 * Runs the certificate functions of the library against a SoftHSM2 token and compares the results
 * with what was provisioned. The suite provisions one token for all its tests and removes it at
 * the end, so the tests only read from it.
 */
#include <gmock/gmock.h>

#include "card/card_ops.h"
#include "engine/engine.h"
#include "softhsm_fixture.h"

namespace {

using e2e::Bytes;
using e2e::log_texts;
using e2e::Provisioned;
using e2e::provisioned;
using ::testing::Contains;
using ::testing::UnorderedElementsAreArray;

class CertificatesOnSoftHsm : public SoftHsmTest {
 protected:
  static void SetUpTestSuite() {
    // The quoted label covers spaces, accents and a character outside the BMP; the repeated one
    // covers two objects with equal labels.
    provision("--rsa alice:2048 --cert bob --cert 'Zoë 證書 😀' --cert twin --cert twin");
  }
  static void TearDownTestSuite() { remove_token(); }
};

TEST_F(CertificatesOnSoftHsm, AliasesAreTheProvisionedLabels) {
  std::vector<std::string> expected;
  for (const Provisioned& row : provisioned(dir_)) {
    expected.push_back(row.label);
  }
  const MallocPtr<PKCS11_all_aliases_st> list(qorv_pkcs11_get_all_aliases());
  std::vector<std::string> labels;
  for (const PKCS11_all_aliases_st* node = list.get(); node != nullptr; node = node->next) {
    // The matcher below counts duplicates, so a label expected twice must also be listed twice.
    labels.emplace_back(node->alias);
  }
  // SoftHSM2 returns objects in an order of its own.
  EXPECT_THAT(labels, UnorderedElementsAreArray(expected));
}

TEST_F(CertificatesOnSoftHsm, EachCertificateIsTheImportedDer) {
  for (const Provisioned& row : provisioned(dir_)) {
    if (row.label == "twin") {
      continue;  // which of the two comes first is SoftHSM2's choice
    }
    const MallocPtr<PKCS11_CERT_BYTES> record(qorv_pkcs11_getCertChain(row.label.c_str()));
    ASSERT_NE(record, nullptr) << row.label;
    EXPECT_EQ(Bytes(record->cert_data, record->cert_data + record->cert_len),
              e2e::read_file(row.cert_file))
        << row.label;
    // A zero byte follows the DER and is not counted in cert_len.
    EXPECT_EQ(record->cert_data[record->cert_len], 0);
  }
}

TEST_F(CertificatesOnSoftHsm, UnknownLabelIsRefusedAtTheValueRead) {
  EXPECT_EQ(qorv_pkcs11_getCertChain("carol"), nullptr);
  // 130 is CKR_OBJECT_HANDLE_INVALID (0x082): the empty search passes, and reading the value
  // fails.
  EXPECT_THAT(log_texts(), Contains("C_GetAttributeValue returned 130: exiting"));
}

TEST_F(CertificatesOnSoftHsm, RetrievalLeavesTheModuleFinalised) {
  const MallocPtr<PKCS11_CERT_BYTES> record(qorv_pkcs11_getCertChain("bob"));
  ASSERT_NE(record, nullptr);
  hostlog::start_capture();
  // A module left initialised would answer CKR_CRYPTOKI_ALREADY_INITIALIZED (401).
  EXPECT_EQ(engine_initialize(), 0);
  EXPECT_THAT(log_texts(), Contains("engine_initialize: ret: 0"));
  // Undoes the initialisation above, so that later tests find the module finalised.
  EXPECT_EQ(engine_finish(), 0);
}

}  // namespace
