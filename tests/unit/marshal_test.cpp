/*
 * Checks the copies between Java arrays and native bytes against a fake JNI environment: bit
 * patterns must survive both ways, text bytes must widen to one jchar each, and a length above the
 * jint range must end in an OutOfMemoryError.
 */
#include <memory>

#include "cipher_support.h"
#include "fake_jni_env.h"
#include "jni/jni_bridge.h"

namespace {

using td::Fn;

TEST(MarshalTest, ByteArraysKeepTheBitPatternBothWays) {
  fakejni::Env env;
  const std::vector<jbyte> java = {-1, 0, 127, -128};
  std::unique_ptr<unsigned char[]> native(as_unsigned_char_array(env.get(), env.byte_array(java)));
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(td::Bytes(native.get(), native.get() + 4), td::Bytes({0xFF, 0x00, 0x7F, 0x80}));
  EXPECT_EQ(fakejni::bytes_of(as_byte_array(env.get(), native.get(), 4)), java);

  // An empty array still gives a non-null buffer, so null stays distinct from empty.
  std::unique_ptr<unsigned char[]> empty(as_unsigned_char_array(env.get(), env.byte_array({})));
  EXPECT_NE(empty, nullptr);
  EXPECT_TRUE(fakejni::bytes_of(as_byte_array(env.get(), nullptr, 0)).empty());
}

TEST(MarshalTest, CharArraysWidenEachByteAndKeepBlanksAndZeros) {
  fakejni::Env env;
  const unsigned char text[] = {'a', 'b', 0xC3, 0xA9, 0x00, ' ', ' ', 0xFF};
  const jcharArray chars = ckUTF8CharArrayToJCharArray(env.get(), text, sizeof text);
  ASSERT_NE(chars, nullptr);
  EXPECT_EQ(fakejni::chars_of(chars),
            std::vector<jchar>({'a', 'b', 0x00C3, 0x00A9, 0x0000, ' ', ' ', 0x00FF}));
}

// The VM refusing an array: vm_refusal_test.cpp.

TEST(MarshalTest, LengthsBeyondAJavaArrayRaiseOutOfMemoryError) {
  fakejni::Env env;
  unsigned char byte = 0;
  // 0x80000000 is 2,147,483,648, one more than the largest jint. Only one byte exists behind the
  // pointer, so the refusal must come before any copying.
  EXPECT_EQ(as_byte_array(env.get(), &byte, 0x80000000u), nullptr);
  EXPECT_TRUE(env.out_of_memory_thrown);
  env.out_of_memory_thrown = false;
  EXPECT_EQ(ckUTF8CharArrayToJCharArray(env.get(), &byte, 0x80000000ul), nullptr);
  EXPECT_TRUE(env.out_of_memory_thrown);
  EXPECT_EQ(env.region_writes, 0);
}

}  // namespace
