/*
 * Tests copying between declared properties and JSON members in both directions. Filled() gives a
 * TSample values that differ from its defaults; FromSimpleObject writes them, and the result is
 * compared as text or parsed again and read into a fresh TSample with ToSimpleObject. Further
 * tests cover partial documents, variants whose type JSON cannot keep, the two name lookups and
 * the errors. Date-times hold local time but are written in UTC, so the fixture sets the time zone
 * around each test.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/uXJsonObj.h"

namespace {

enum class TColor { clRed, clGreen, clBlue };

// Every property kind, in declaration order.
struct TSample {
  std::int32_t Count = 0;
  char Letter = 'a';
  char16_t Wide = u'a';
  TColor Color = TColor::clRed;
  bool Active = false;
  double Ratio = 0;
  TDateTime Stamp = 0;
  std::string Title;
  std::uint32_t Flags = 0;  // set of "fA", "fB", "fC"
  std::int64_t Big = 0;
  TJsonVariant Any;
  int Hidden = 0;         // not stored
  void* Owner = nullptr;  // a class reference: never mapped
  int ReadOnly() const { return 7; }

  // The order of this list is the order of the written members, which the index checks in
  // LowerCamelCase rely on. Owner has neither Get nor Set, while ReadOnly has only Get, so it is
  // written but nothing can be read back into it.
  static const TJsonClassInfo& JsonTypeInfo() {
    static const TJsonClassInfo info{
        "TSample",
        {JsonProperty("Count", &TSample::Count), JsonProperty("Letter", &TSample::Letter),
         JsonProperty("Wide", &TSample::Wide),
         JsonEnumProperty("Color", &TSample::Color, {"clRed", "clGreen", "clBlue"}),
         JsonProperty("Active", &TSample::Active), JsonProperty("Ratio", &TSample::Ratio),
         JsonDateTimeProperty("Stamp", &TSample::Stamp), JsonProperty("Title", &TSample::Title),
         JsonSetProperty("Flags", &TSample::Flags, {"fA", "fB", "fC"}), JsonProperty("Big", &TSample::Big),
         JsonProperty("Any", &TSample::Any), JsonProperty("Hidden", &TSample::Hidden, /*Stored=*/false),
         TJsonPropertyInfo{"Owner", TJsonPropertyKind::pkClass, nullptr, nullptr, true, {}},
         TJsonPropertyInfo{"ReadOnly",
                           TJsonPropertyKind::pkInteger,
                           [](const void* O) -> TJsonPropertyValue {
                             // Integer kinds travel as int64, so the int result is widened before
                             // it enters the variant.
                             return std::int64_t{static_cast<const TSample*>(O)->ReadOnly()};
                           },
                           nullptr,
                           true,
                           {}}}};
    return info;
  }
};

// Has no JsonTypeInfo(), so the templates pass a null description and the typeid name, which leads
// to the exception checked in Errors.
struct TUndescribed {
  int X = 0;
};

TSample Filled() {
  TSample s;
  s.Count = -12;
  s.Letter = 'Z';
  s.Wide = u'\u00e9';
  s.Color = TColor::clBlue;
  s.Active = true;
  s.Ratio = 0.25;
  // Day 45336 is 14 February 2024 and .5 is noon; Berlin is one hour ahead of UTC in winter, hence
  // the expected 11:00 UTC.
  s.Stamp = 45336.5;
  s.Title = "Demo";
  s.Flags = 0b101;
  // -2^40 does not fit in 32 bits, so the written member must have type jdtLong.
  s.Big = -(std::int64_t{1} << 40);
  s.Any = std::int32_t{3};
  s.Hidden = 9;
  return s;
}

class JsonMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  // Sets UTC rather than the zone found by SetUp, so tests run later in this process see UTC.
  void TearDown() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(JsonMapping, FromSimpleObjectWritesEveryStoredProperty) {
  TXJsonObject o;
  o.SetInt("old", 1);  // cleared first
  o.FromSimpleObject(Filled());
  EXPECT_EQ(o.ToJSON(), R"({"Count":-12,"Letter":90,"Wide":233,"Color":2,"Active":true,"Ratio":0.25,)"
                        R"("Stamp":"2024-02-14T11:00:00.000Z","Title":"Demo","Flags":"fA,fC",)"
                        R"("Big":-1099511627776,"Any":3,"ReadOnly":7})");
  // In memory the member keeps its date-time type, although ToJSON prints it as quoted text.
  EXPECT_EQ(o.GetType("Stamp"), jdtDateTime);
  EXPECT_EQ(o.GetType("Big"), jdtLong);
}

TEST_F(JsonMapping, LowerCamelCase) {
  TXJsonObject o;
  o.FromSimpleObject(Filled(), true);
  EXPECT_EQ(o.GetName(0), "count");
  EXPECT_EQ(o.GetName(7), "title");
  EXPECT_EQ(o.GetName(9), "big");
}

TEST_F(JsonMapping, RoundTripThroughText) {
  for (bool lower : {false, true}) {
    SCOPED_TRACE(lower);
    TXJsonObject o;
    o.FromSimpleObject(Filled(), lower);
    auto back = TXJsonBaseObject::ParseUtf8(o.ToJSON());
    TSample s;
    static_cast<TXJsonObject*>(back.get())->ToSimpleObject(s);  // by-name lookup ignores case
    TSample want = Filled();
    EXPECT_EQ(s.Count, want.Count);
    EXPECT_EQ(s.Letter, want.Letter);
    EXPECT_EQ(s.Wide, want.Wide);
    EXPECT_EQ(s.Color, want.Color);
    EXPECT_EQ(s.Active, want.Active);
    EXPECT_EQ(s.Ratio, want.Ratio);
    // 1e-9 of a day is about 0.09 ms: finer than the millisecond text, yet with room for rounding
    // in the double.
    EXPECT_NEAR(s.Stamp, want.Stamp, 1e-9);
    EXPECT_EQ(s.Title, want.Title);
    EXPECT_EQ(s.Flags, want.Flags);
    EXPECT_EQ(s.Big, want.Big);
    EXPECT_EQ(s.Any, want.Any);
    EXPECT_EQ(s.Hidden, 0);  // not stored: neither written nor read
  }
}

TEST_F(JsonMapping, MissingMembersLeavePropertiesUnchanged) {
  TSample s = Filled();
  // The quoted "5" is converted to an integer, and "[fB]" gives bit 1 alone, replacing the earlier
  // 0b101 instead of adding to it.
  auto o = TXJsonBaseObject::ParseUtf8(R"({"title":"New","count":"5","flags":"[fB]"})");
  static_cast<TXJsonObject*>(o.get())->ToSimpleObject(s);
  EXPECT_EQ(s.Title, "New");
  EXPECT_EQ(s.Count, 5);
  EXPECT_EQ(s.Flags, 0b010u);
  EXPECT_EQ(s.Ratio, 0.25);
  EXPECT_EQ(s.Color, TColor::clBlue);
  EXPECT_EQ(s.Any, TJsonVariant(std::int32_t{3}));
}

TEST_F(JsonMapping, VariantsByKind) {
  struct Row {
    TJsonVariant In;
    const char* Json;
    TJsonVariant Back;
  };
  // JSON text does not record the variant's type, so Back is what the parser picks from the text.
  // An int16 returns as int32, 4000000000 exceeds int32 and returns as int64, and currency 15000
  // (scaled by 10000) returns as the double 1.5. The largest uint64 exceeds int64, so it is
  // written as a string and stays one.
  const Row rows[] = {
      {std::monostate{}, "null", TJsonNull{}},
      {TJsonNull{}, "null", TJsonNull{}},
      {std::int16_t{-4}, "-4", std::int32_t{-4}},
      {std::int32_t{-4}, "-4", std::int32_t{-4}},
      {std::uint32_t{4000000000U}, "4000000000", std::int64_t{4000000000LL}},
      {std::int64_t{1} << 40, "1099511627776", std::int64_t{1} << 40},
      {1.5, "1.5", 1.5},
      {TJsonCurrency{15000}, "1.5", 1.5},
      {TJsonDateTime{45336.5}, "\"2024-02-14T11:00:00.000Z\"", std::string("2024-02-14T11:00:00.000Z")},  // Berlin
      {true, "true", true},
      {std::uint64_t{18446744073709551615ULL}, "\"18446744073709551615\"", std::string("18446744073709551615")},
      {std::string("text"), "\"text\"", std::string("text")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Json);
    TSample s;
    s.Any = r.In;
    TXJsonObject o;
    o.FromSimpleObject(s);
    auto back = TXJsonBaseObject::ParseUtf8(o.ToJSON());
    // A parsed null has type jdtObject, so only the two null rows may show that type here.
    EXPECT_EQ(static_cast<TXJsonObject*>(back.get())->GetItem(o.IndexOf("Any")).Typ() == jdtObject,
              std::holds_alternative<std::monostate>(r.In) || std::holds_alternative<TJsonNull>(r.In));
    std::string json = o.ToJSON();
    EXPECT_NE(json.find(std::string("\"Any\":") + r.Json), std::string::npos) << json;
    TSample t;
    // A value found in no row, so a read that skipped the member would be noticed.
    t.Any = std::string("unchanged");
    static_cast<TXJsonObject*>(back.get())->ToSimpleObject(t);
    EXPECT_EQ(t.Any, r.Back);
  }
  // Containers give a null variant.
  TSample t;
  t.Any = 1.0;
  auto o = TXJsonBaseObject::ParseUtf8(R"({"Any":[1]})");
  static_cast<TXJsonObject*>(o.get())->ToSimpleObject(t);
  EXPECT_TRUE(std::holds_alternative<TJsonNull>(t.Any));
  // A kind without a value or text adds no member.
  TSample u;
  u.Any = TJsonOtherVariant{varDispatch};
  TXJsonObject w;
  EXPECT_THROW(w.FromSimpleObject(u), EJsonCastException);
  EXPECT_FALSE(w.Contains("Any"));
}

TEST_F(JsonMapping, CaseSensitiveFlagChoosesTheLookup) {
  // true: the by-name lookup (ASCII case ignored); false: the locale's
  // case-insensitive comparison, which also folds non-ASCII letters.
  struct TUmlaut {
    std::string Groesse;
    static const TJsonClassInfo& JsonTypeInfo() {
      // The name is spelled as UTF-8 bytes. The hex escape ends at "n" because that is not a hex
      // digit; a letter from a to f there would become part of the escape.
      static const TJsonClassInfo info{"TUmlaut", {JsonProperty("\xC3\x84nderung", &TUmlaut::Groesse)}};
      return info;
    }
  };
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  // Copied because a later setlocale call may overwrite the string that the returned pointer
  // refers to.
  std::string keep = saved ? saved : "C";
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  auto o = TXJsonBaseObject::ParseUtf8("{\"\xC3\xA4NDERUNG\":\"v\"}");  // lower-case a-umlaut
  auto* obj = static_cast<TXJsonObject*>(o.get());
  TUmlaut u;
  obj->ToSimpleObject(u, true);
  // The names differ in the case of a non-ASCII letter, which ASCII folding does not equate, so
  // the property is left untouched.
  EXPECT_EQ(u.Groesse, "");
  obj->ToSimpleObject(u, false);
  EXPECT_EQ(u.Groesse, "v");
  TXJsonObject w;
  w.FromSimpleObject(u, true);
  EXPECT_EQ(w.GetName(0), "\xC3\xA4nderung");  // first letter lowered by the locale
  std::setlocale(LC_CTYPE, keep.c_str());
}

TEST_F(JsonMapping, Errors) {
  TXJsonObject o;
  o.SetInt("a", 1);
  try {
    o.FromSimpleObject(TUndescribed{});
    FAIL();
  } catch (const EJsonException& e) {
    // The class name comes from typeid, whose form depends on the compiler, so only the start and
    // the end of the message are matched.
    EXPECT_EQ(std::string(e.what()).rfind("Class \"", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("TUndescribed\" doesn't have type information."), std::string::npos)
        << e.what();
  }
  // The object is emptied even though the mapping then fails: member "a" is gone.
  EXPECT_EQ(o.Count(), 0);
  TUndescribed u;
  EXPECT_THROW(o.ToSimpleObject(u), EJsonException);
  // An ordinal outside the enumeration and an unknown set element.
  TSample s;
  auto bad = TXJsonBaseObject::ParseUtf8(R"({"Color":3})");
  EXPECT_THROW(static_cast<TXJsonObject*>(bad.get())->ToSimpleObject(s), EConvertError);
  // Three names allow ordinals 0 to 2; ordinal 3 is rejected before the field is assigned.
  EXPECT_EQ(s.Color, TColor::clRed);
  bad = TXJsonBaseObject::ParseUtf8(R"({"Flags":"fA,fX"})");
  EXPECT_THROW(static_cast<TXJsonObject*>(bad.get())->ToSimpleObject(s), EConvertError);
  bad = TXJsonBaseObject::ParseUtf8(R"({"Count":"abc"})");
  EXPECT_THROW(static_cast<TXJsonObject*>(bad.get())->ToSimpleObject(s), EConvertError);
  EXPECT_EQ(JsonStringToSet("", {"a"}), 0u);
  // Blanks and brackets are dropped and order does not matter: b is bit 1 and a is bit 0, so 2 + 1
  // = 3.
  EXPECT_EQ(JsonStringToSet(" [ b , a ] ", {"a", "b"}), 3u);
  EXPECT_EQ(JsonSetToString(0, {"a"}), "");
}

}  // namespace
