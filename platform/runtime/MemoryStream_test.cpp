/*
 * Walks one stream through writing, overwriting, growth, swapping and release; each step builds on
 * the content and position left by the one before.
 */
#include "platform/runtime/MemoryStream.h"

#include <gtest/gtest.h>

namespace {

TEST(MemoryStream, ReadWriteSeekAndResize) {
  plat::MemoryStream s;
  s.write("hello");
  EXPECT_EQ(s.position(), 5u);
  s.seek(1);
  char buf[8] = {};
  EXPECT_EQ(s.read(buf, sizeof buf), 4u);
  EXPECT_EQ(std::string(buf, 4), "ello");
  EXPECT_EQ(s.read(buf, sizeof buf), 0u);  // at the end

  s.seek(1);  // within: overwrites, growing only past the end
  s.write("EL");
  EXPECT_EQ(s.bytes(), "hELlo");
  s.seek(4);
  s.write("OO");
  EXPECT_EQ(s.bytes(), "hELlOO");
  s.seek(0);
  s.write("hello");
  s.set_size(5);
  EXPECT_EQ(s.bytes(), "hello");

  s.seek(7);  // past the end: the gap is zero-filled by the write
  s.write("!");
  // The length is given because the text holds zero bytes, at which a plain literal would end.
  EXPECT_EQ(s.bytes(), std::string("hello\0\0!", 8));

  plat::MemoryStream other(std::string("xy"));
  other.seek(1);
  s.swap(other);
  EXPECT_EQ(s.bytes(), "xy");
  EXPECT_EQ(s.position(), 1u);
  EXPECT_EQ(other.bytes(), std::string("hello\0\0!", 8));
  EXPECT_EQ(other.position(), 8u);
  s.swap(other);
  // The position was 8 after the swap back, beyond the new size, so it is clamped to 2.
  s.set_size(2);
  EXPECT_EQ(s.position(), 2u);
  EXPECT_EQ(s.read_all(), "he");
  EXPECT_EQ(s.release(), "he");
  EXPECT_EQ(s.size(), 0u);
  s.seek(100);
  EXPECT_EQ(s.read(buf, 1), 0u);
}

}  // namespace
