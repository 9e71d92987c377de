/*
 * Checks the fixed bits and the text forms of GUIDs, and that the millisecond clock does not step
 * backwards between calls.
 */
#include "platform/runtime/Guid.h"

#include <gtest/gtest.h>

#include "platform/runtime/Clock.h"

namespace {

TEST(Guid, Version4TextForms) {
  const plat::Guid g = plat::Guid::make();
  EXPECT_EQ(g.bytes[6] >> 4, 4);
  EXPECT_EQ(g.bytes[8] & 0xC0, 0x80);
  const std::string s = g.to_string(), h = g.to_hex();
  ASSERT_EQ(s.size(), 38u);
  EXPECT_EQ(s.front(), '{');
  EXPECT_EQ(s.back(), '}');
  for (size_t i : {9u, 14u, 19u, 24u}) EXPECT_EQ(s[i], '-') << i;
  std::string stripped;
  for (char c : s)
    if (c != '{' && c != '}' && c != '-') stripped += c;
  EXPECT_EQ(stripped, h);
  EXPECT_NE(plat::Guid::make().to_hex(), h);

  plat::Guid fixed;
  // Multiples of 17 give each byte two equal digits, from 1 * 17 = 0x11 up to 15 * 17 = 0xFF, so a
  // misplaced byte shows at once.
  for (int i = 0; i < 16; ++i) fixed.bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(fixed.to_string(), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
}

TEST(Clock, Monotonic) {
  uint64_t last = plat::monotonic_ms();
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = plat::monotonic_ms();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
