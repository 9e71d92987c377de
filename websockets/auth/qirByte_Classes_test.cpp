/*
 * Each test moves one array through a run of calls, so the expectations depend on the Offset left
 * by earlier steps.
 */
#include "websockets/auth/qirByte_Classes.h"

#include <gtest/gtest.h>

namespace qir {
namespace {

TEST(ByteArray, WriteThenInsert) {
  TqirByteArray a;
  const uint8_t three[] = {1, 2, 3};
  const uint8_t two[] = {8, 9};
  a.WriteBytes(three);
  EXPECT_EQ(a.GetSize(), 3u);
  EXPECT_EQ(a.Offset, 3u);
  a.InsertBytes(two);
  EXPECT_EQ(a.GetSize(), 5u);
  EXPECT_EQ(a.Offset, 0u);
  EXPECT_EQ(a.Bytes, (TBytes{8, 9, 1, 2, 3}));
  // Offset is 0 here, so a non-empty write would discard the five bytes.
  a.WriteBytes({});
  EXPECT_EQ(a.GetSize(), 5u);
}

TEST(ByteArray, ReadsStopAtTheEnd) {
  const uint8_t data[] = {1, 2, 3};
  TqirByteArray a(data);
  EXPECT_EQ(a.PeekByte(), 1);
  EXPECT_EQ(a.ReadByte(), 1);
  EXPECT_TRUE(a.ReadBytes(0).empty());
  // A negative length returns before ValidateRead, which would take it as asking for any byte
  // left.
  EXPECT_TRUE(a.ReadBytes(-5).empty());
  EXPECT_TRUE(a.HasData(2));
  EXPECT_FALSE(a.HasData(3));
  try {
    // One byte is consumed, so two remain and three are refused whole.
    a.ReadBytes(3);
    FAIL();
  } catch (const TqirByteArrayException& e) {
    EXPECT_STREQ(e.what(), "The Buffer is too small!!!.");
  }
  EXPECT_EQ(a.Offset, 1u);  // a refused read does not move
  EXPECT_EQ(a.ReadRemainingBytes(), (TBytes{2, 3}));
  EXPECT_FALSE(a.HasData());
  EXPECT_THROW(a.ReadByte(), TqirByteArrayException);
  a.Seek(100);
  EXPECT_EQ(a.Offset, 3u);
}

}  // namespace
}  // namespace qir
