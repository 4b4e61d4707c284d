#include "fake_jni_env.h"
#include "jni/jni_bridge.h"
#include "test_support.h"

namespace {

using td::Fn;

// The VM refuses the nth array or string: the native returns null at once, after the card
// operation ran to its end and its list was released.
struct Refusal {
  const char* what;
  int array;
  int string;
};
void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.what;
}

class AliasesNativeRefused : public CardTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(AliasesNativeRefused, ReturnsNull) {
  td::add_certificate("alice", {0x30});
  td::add_certificate("bob", {0x30});
  fakejni::Env env;
  env.refuse_array = GetParam().array;
  env.refuse_string = GetParam().string;
  EXPECT_EQ(native_get_aliases(env.get(), nullptr), nullptr);
  EXPECT_EQ(td::calls().back(), Fn::Finalize);
}

INSTANTIATE_TEST_SUITE_P(Vm, AliasesNativeRefused,
                         ::testing::Values(Refusal{"InitialEmptyString", 0, 1},
                                           Refusal{"ResultArray", 1, 0},
                                           Refusal{"SecondLabel", 0, 3}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(CardTest, CertChainNativeReturnsAtOnceWithoutItsEmptyArray) {
  fakejni::Env env;
  env.refuse_array = 1;
  EXPECT_EQ(native_get_cert_chain(env.get(), nullptr, env.string(u"alice")), nullptr);
  EXPECT_TRUE(log_lines("qorv-jni:").empty());
  EXPECT_TRUE(td::journal().empty());
}

TEST_F(CardTest, CertChainNativeCopiesNothingWhenTheResultArrayCannotBeHad) {
  td::add_certificate("alice", {0x30, 0x82});
  fakejni::Env env;
  env.refuse_array = 2;  // the empty result array is the first
  EXPECT_EQ(native_get_cert_chain(env.get(), nullptr, env.string(u"alice")), nullptr);
  EXPECT_EQ(env.region_writes, 0);
  EXPECT_EQ(td::calls().back(), Fn::Finalize);
}

}  // namespace
