/*
 * Checks that variants survive storage in arrays, objects and standalone proxies, and that
 * unsupported kinds raise without leaving a trace. One table gives each storable kind with its
 * code, stored type, JSON text and read-back value, and two tests run the whole table through the
 * different entry points. The remaining tests cover kinds that raise, containers and nulls, and
 * the shift from UTC to local time. Date results depend on the process time zone, so the fixture
 * sets it around each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "foundation/uXJsonObj.h"

namespace {

class JsonVariants : public ::testing::Test {
 protected:
  // The date row of the table expects 45336.5, a local time, to print as 12:00 with a Z, which
  // holds only while local time is UTC.
  void SetUp() override { SetZone("UTC"); }
  // The zone is process-wide state, so a test that changes it must not pass its zone on to the
  // next one.
  void TearDown() override { SetZone("UTC"); }
  static void SetZone(const char* Tz) {
    setenv("TZ", Tz, 1);
    // The C library may go on using the previous zone until tzset reads TZ again.
    tzset();
  }
};

// Every variant kind: its code, how it is stored, its JSON text and what
// reading it back gives.
struct Row {
  TJsonVariant In;
  std::uint16_t VarType;
  TJsonDataType Stored;
  const char* Json;
  // Differs from In wherever storing widens or merges kinds. Variant equality compares the held
  // type as well as the value, so a float returned where a double is expected would fail.
  TJsonVariant Back;
};

// Built once on first use and shared by the tests, which only read it.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {std::monostate{}, varEmpty, jdtObject, "null", TJsonNull{}},
      {TJsonNull{}, varNull, jdtObject, "null", TJsonNull{}},
      {std::int8_t{-8}, varShortInt, jdtInt, "-8", std::int32_t{-8}},
      {std::uint8_t{200}, varByte, jdtInt, "200", std::int32_t{200}},
      {std::int16_t{-30000}, varSmallint, jdtInt, "-30000", std::int32_t{-30000}},
      {std::uint16_t{60000}, varWord, jdtInt, "60000", std::int32_t{60000}},
      {std::numeric_limits<std::int32_t>::min(), varInteger, jdtInt, "-2147483648",
       std::numeric_limits<std::int32_t>::min()},
      // Kept whole: an Integer would wrap above 2^31.
      {std::uint32_t{4000000000U}, varLongWord, jdtLong, "4000000000", std::int64_t{4000000000LL}},
      {std::int64_t{-1} << 40, varInt64, jdtLong, "-1099511627776", std::int64_t{-1} << 40},
      {std::numeric_limits<std::uint64_t>::max(), varUInt64, jdtULong, "18446744073709551615",
       std::numeric_limits<std::uint64_t>::max()},
      {1.5f, varSingle, jdtFloat, "1.5", 1.5},
      {0.1, varDouble, jdtFloat, "0.1", 0.1},
      {TJsonCurrency{12345}, varCurrency, jdtFloat, "1.2345", 1.2345},
      {TJsonDateTime{45336.5}, varDate, jdtDateTime, "\"2024-02-14T12:00:00.000Z\"", TJsonDateTime{45336.5}},
      {true, varBoolean, jdtBool, "true", true},
      {false, varBoolean, jdtBool, "false", false},
      {std::string("t\xC3\xA9xt"), varUString, jdtString, "\"t\xC3\xA9xt\"", std::string("t\xC3\xA9xt")},
      {std::string(), varUString, jdtString, "\"\"", std::string()},
  };
  return rows;
}

// Names the row in failure messages. The kind is needed as well as the text because several rows
// share a text, such as the two that print null.
std::string Trace(const Row& r) { return std::string(r.Json) + " kind " + std::to_string(r.VarType); }

TEST_F(JsonVariants, EveryKindThroughArrayObjectAndProxy) {
  for (const auto& r : Rows()) {
    SCOPED_TRACE(Trace(r));
    EXPECT_EQ(JsonVarType(r.In), r.VarType);

    // Array: Add, Insert, SetVariant over another kind.
    TXJsonArray a;
    // Gives SetVariant an item of another kind to replace. The array goes from [placeholder, In]
    // to [In, placeholder, In] after Insert, and SetVariant at 1 then makes all three equal.
    a.Add(std::string("placeholder"));
    a.Add(r.In);
    a.Insert(0, r.In);
    a.SetVariant(1, r.In);
    // Fatal on mismatch, because the loop below indexes three items.
    ASSERT_EQ(a.Count(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(a.GetType(i), r.Stored);
      EXPECT_EQ(a.GetVariant(i), r.Back);
    }
    EXPECT_EQ(a.ToJSON(), std::string("[") + r.Json + "," + r.Json + "," + r.Json + "]");

    // Object: a pending proxy appends the member; a bound one replaces it.
    TXJsonObject o;
    o["v"] = r.In;
    EXPECT_EQ(o.GetType("v"), r.Stored);
    TJsonVariant back = o["v"];
    EXPECT_EQ(back, r.Back);
    // Creates the member first, so the assignment below replaces an existing value of another type
    // and keeps its position after "v".
    o.SetInt("w", 1);
    o["w"] = r.In;
    EXPECT_EQ(o.ToJSON(), std::string("{\"v\":") + r.Json + ",\"w\":" + r.Json + "}");
    o.SetValue("x", r.In);
    EXPECT_EQ(o.GetValue("x").AsVariant(), r.Back);

    // Standalone proxy: reads back by its own kind, stores as the array does.
    TJsonDataValueHelper h(r.In);
    EXPECT_EQ(h.AsVariant(), r.Back);
    // Overwrites the last item through the proxy, which must give the same stored type as adding
    // the variant directly.
    a.SetValue(2, h);
    EXPECT_EQ(a.GetType(2), r.Stored);
    EXPECT_EQ(a.GetVariant(2), r.Back);
  }
}

// The variant read back stores as the same value again.
TEST_F(JsonVariants, ReadBackStoresTheSameValue) {
  for (const auto& r : Rows()) {
    SCOPED_TRACE(Trace(r));
    TXJsonArray a;
    a.Add(r.In);
    // Feeds the widened read-back value in again. A second pass must not change the type any
    // further: Byte 200 becomes Integer 200 and then stays Integer.
    a.Add(a.GetVariant(0));
    EXPECT_EQ(a.GetVariant(1), r.Back);
    EXPECT_EQ(a.GetType(1), r.Stored);
  }
}

TEST_F(JsonVariants, KindsThatCannotBeStoredRaiseAndChangeNothing) {
  struct Bad {
    TJsonVariant In;
    const char* Message;
  };
  // The messages show the code in decimal. The array entry combines the flag with an element kind:
  // 0x2000 + 0x000C = 8192 + 12 = 8204.
  const Bad bad[] = {
      {TJsonOtherVariant{varDispatch}, "VarType 9 is not supported"},
      {TJsonOtherVariant{varError}, "VarType 10 is not supported"},
      {TJsonOtherVariant{varUnknown}, "VarType 13 is not supported"},
      {TJsonOtherVariant{varArray | 0x000C}, "VarType 8204 is not supported"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.Message);
    TXJsonArray a;
    // The one item that must be left untouched by the three failing calls below.
    a.Add(7);
    auto expect_raise = [&](auto&& F) {
      try {
        F();
        ADD_FAILURE() << "no exception";
      } catch (const EJsonCastException& e) {
        EXPECT_STREQ(e.what(), b.Message);
      }
    };
    expect_raise([&] { a.Add(b.In); });
    expect_raise([&] { a.Insert(0, b.In); });
    expect_raise([&] { a.SetVariant(0, b.In); });
    EXPECT_EQ(a.ToJSON(), "[7]");

    TXJsonObject o;
    // The name is not in the object yet, so the failed assignment must not append a member, as the
    // count below confirms.
    expect_raise([&] { o["v"] = b.In; });
    // Merely constructing a proxy from such a variant raises; it need not be stored anywhere.
    expect_raise([&] { (void)TJsonDataValueHelper(b.In); });
    EXPECT_EQ(o.Count(), 0);
  }
}

TEST_F(JsonVariants, ContainersAndNullsReadBack) {
  auto doc = TXJsonBaseObject::ParseUtf8(R"({"a":[1],"o":{"x":1},"n":null})");
  // The cast is valid because the root of the parsed text is an object.
  auto& o = static_cast<TXJsonObject&>(*doc);
  auto raises = [](auto&& F, const char* Message) {
    try {
      F();
      ADD_FAILURE() << "no exception for " << Message;
    } catch (const EJsonCastException& e) {
      EXPECT_STREQ(e.what(), Message);
    }
  };
  raises([&] { (void)o["a"].AsVariant(); }, "VarType 8192 is not supported");
  raises([&] { (void)o["o"].AsVariant(); }, "VarType 73 is not supported");
  EXPECT_EQ(o["n"].AsVariant(), TJsonVariant(TJsonNull{}));

  TXJsonArray a;
  a.AddArray();
  a.AddObject();
  // A typed null pointer still adds an item, which reads back as null instead of raising like the
  // two real containers before it.
  a.Add(std::unique_ptr<TXJsonObject>());
  raises([&] { (void)a.GetVariant(0); }, "VarType 8192 is not supported");
  raises([&] { (void)a.GetVariant(1); }, "VarType 73 is not supported");
  EXPECT_EQ(a.GetVariant(2), TJsonVariant(TJsonNull{}));
  EXPECT_EQ(a.GetVariant(2), TJsonVariant(TJsonNull{}));
  // Index 3 is just past the three items. A bad index raises, unlike a missing object member,
  // which reads as null.
  EXPECT_THROW(a.GetVariant(3), EListError);

  // Standalone proxies of containers read as stored ones do.
  TXJsonArray inner;
  TXJsonObject innerObj;
  raises([&] { (void)TJsonDataValueHelper(&inner).AsVariant(); }, "VarType 8192 is not supported");
  raises([&] { (void)TJsonDataValueHelper(&innerObj).AsVariant(); }, "VarType 73 is not supported");
  EXPECT_EQ(TJsonDataValueHelper(static_cast<TXJsonArray*>(nullptr)).AsVariant(), TJsonVariant(TJsonNull{}));

  // A missing member reads as null and is not added.
  TJsonVariant missing = o["missing"];
  EXPECT_EQ(missing, TJsonVariant(TJsonNull{}));
  EXPECT_FALSE(o.Contains("missing"));
}

TEST_F(JsonVariants, UtcDateTimeReadsBackInLocalTime) {
  // POSIX zone strings count hours west of Greenwich as positive, so 5 means five hours behind
  // UTC.
  SetZone("EST5");  // UTC-5, no daylight saving
  TXJsonArray a;
  a.AddUtcDateTime(45336.5);  // 2024-02-14 12:00 UTC
  const TJsonVariant v = a.GetVariant(0);
  ASSERT_TRUE(std::holds_alternative<TJsonDateTime>(v));
  // Five hours are 5/24 of a day, so noon UTC reads as 07:00 local. The tolerance of 1e-9 day is
  // under a tenth of a millisecond and absorbs rounding in the conversion.
  EXPECT_NEAR(std::get<TJsonDateTime>(v).Value, 45336.5 - 5.0 / 24, 1e-9);
  // A local date-time comes back unchanged.
  a.Add(TJsonDateTime{45336.5});
  EXPECT_EQ(a.GetVariant(1), TJsonVariant(TJsonDateTime{45336.5}));
}

}  // namespace
