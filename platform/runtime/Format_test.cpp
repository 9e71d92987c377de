/*
 * Checks the formatter by exact output strings, first for supported flags, widths, precisions and
 * integer limits, then for formats and arguments that do not match. The second group pins down the
 * fallback text that callers on error paths receive.
 */
#include "platform/runtime/Format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(Format, PlaceholdersAndFlags) {
  struct Case {
    std::string got, want;
  };
  const std::string name = "chat";
  const Case cases[] = {
      {plat::format("Error API: %s not supported.", name), "Error API: chat not supported."},
      {plat::format("Invalid Value for WindowBits %d", 7), "Invalid Value for WindowBits 7"},
      {plat::format("%.10d", 3), "0000000003"},
      {plat::format("%.10d", int64_t{12345678901}), "12345678901"},
      {plat::format("%.3d", -5), "-005"},
      {plat::format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {plat::format("%x %X %u", 255u, uint64_t{0xABCDEF}, uint64_t{18446744073709551615u}),
       "ff ABCDEF 18446744073709551615"},
      {plat::format("%d", INT64_MIN), "-9223372036854775808"},
      {plat::format("%.3s|%4s", "abcdef", "ab"), "abc|  ab"},
      {plat::format("100%% %s", "sure"), "100% sure"},
      {plat::format("HTTP/1.1 %d %s", 404, std::string_view("Not Found")), "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Runs on error paths: mismatches degrade, never throw.
TEST(Format, MismatchesAreLenient) {
  // The integer is used up by %s, which leaves none for %d.
  EXPECT_EQ(plat::format("a %s b %d", 5), "a 5 b %d");
  EXPECT_EQ(plat::format("%d", "text"), "text");
  EXPECT_EQ(plat::format("plain", 1, 2), "plain");
  EXPECT_EQ(plat::format("%q %s", "x"), "%q x");
  EXPECT_EQ(plat::format("trailing %"), "trailing %");
  // %c is not a supported conversion, so the argument is ignored even though FormatArg accepts a
  // char.
  EXPECT_EQ(plat::format("%c", 'z'), "%c");
  EXPECT_EQ(plat::format("%s%s", 'z', true), "zTrue");
}

}  // namespace
