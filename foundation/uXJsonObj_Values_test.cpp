/*
 * Exercises the value proxies through small documents, comparing the JSON text, the stored kinds
 * and the exceptions raised. The first tests cover conversion, both for proxies with a value of
 * their own and for members of an object. The later ones cover writing: when a member comes into
 * being, when a container is copied, and what happens to a proxy whose item is gone. The last
 * walks arrays and objects with both enumeration styles. The tests share no documents, only a
 * fixture that fixes the time zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/uXJsonObj.h"

namespace {

class JsonValues : public ::testing::Test {
 protected:
  // With local time equal to UTC, a local and a UTC date-time of 45336.5 give the same text, so
  // the expected strings hold on any machine. tzset makes the C library take up the changed
  // variable.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

std::unique_ptr<TXJsonObject> Obj(std::string_view Json) {
  auto d = TXJsonBaseObject::ParseUtf8(Json);
  // The cast is unchecked, so Json must have an object at its root. Ownership moves from the base
  // pointer to the returned one.
  return std::unique_ptr<TXJsonObject>(static_cast<TXJsonObject*>(d.release()));
}

// What a standalone proxy of each kind reads as, in every reading kind.
TEST_F(JsonValues, StandaloneReadsByItsOwnKind) {
  struct Row {
    TJsonDataValueHelper V;
    std::string Str;
    std::int32_t Int;
    std::int64_t Long;
    // -1 is a marker here: AsFloat must raise EConvertError for that row.
    double Float;
    bool Bool;
  };
  // Integers that are too wide keep their low bits: -5000000000 + 4294967296 = -705032704 as a
  // 32-bit value, and the largest unsigned 64-bit value, with all bits set, reads as -1 in both
  // signed widths.
  const std::vector<Row> rows = {
      {TJsonDataValueHelper(), "", 0, 0, 0.0, false},
      {TJsonDataValueHelper(nullptr), "", 0, 0, 0.0, false},
      {"3000", "3000", 3000, 3000, 3000.0, false},
      {"12.9", "12.9", 0, 0, 12.9, false},  // not an integer: 0
      {"abc", "abc", 0, 0, -1, false},      // float raises (checked below)
      {"$1F", "$1F", 31, 31, -1, false},
      {"true", "true", 0, 0, -1, true},
      {"TRUE", "TRUE", 0, 0, -1, false},
      {42, "42", 42, 42, 42.0, true},
      {std::int64_t{-5000000000}, "-5000000000", -705032704, -5000000000LL, -5e9, true},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615", -1, -1, 1.8446744073709552e19, true},
      {2.5, "2.5", 2, 2, 2.5, true},
      {true, "true", 1, 1, 1.0, true},
      {false, "false", 0, 0, 0.0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Str);
    EXPECT_EQ(r.V.AsString(), r.Str);
    EXPECT_EQ(r.V.AsInt(), r.Int);
    EXPECT_EQ(r.V.AsLong(), r.Long);
    if (r.Float == -1)
      EXPECT_THROW(r.V.AsFloat(), EConvertError);
    else
      EXPECT_DOUBLE_EQ(r.V.AsFloat(), r.Float);
    EXPECT_EQ(r.V.AsBool(), r.Bool);
  }
  // Dates: text read with the date reader; tagged values keep their kind.
  TJsonDataValueHelper text("2024-02-14T08:15:30.250Z");
  // Day 45336 is 2024-02-14, and 08:15:30.25 is 29730.25 of the day's 86400 seconds. The tolerance
  // of 1e-9 days is below a tenth of a millisecond.
  EXPECT_NEAR(text.AsDateTime(), 45336.0 + (8 * 3600 + 15 * 60 + 30.25) / 86400.0, 1e-9);
  TJsonDataValueHelper d(TJsonDateTime{45336.5});
  EXPECT_EQ(d.Typ(), jdtDateTime);
  EXPECT_EQ(d.AsString(), "2024-02-14T12:00:00.000Z");
  // The half day is cut off, not rounded up.
  EXPECT_EQ(d.AsInt(), 45336);
  TJsonDataValueHelper u(TJsonUtcDateTime{45336.5});
  EXPECT_EQ(u.Typ(), jdtUtcDateTime);
  EXPECT_EQ(u.AsString(), "2024-02-14T12:00:00.000Z");
}

TEST_F(JsonValues, ImplicitConversionsBothWays) {
  TXJsonObject o;
  // Each assignment finds no such member and appends one, so the JSON below lists them in the
  // order written.
  o["s"] = "text";
  o["i"] = 7;
  o["l"] = std::int64_t{1} << 40;
  o["u"] = std::uint64_t{1} << 63;
  o["f"] = 0.5;
  o["b"] = true;
  o["d"] = TJsonDateTime{45336.0};
  o["n"] = nullptr;
  EXPECT_EQ(o.ToJSON(), R"({"s":"text","i":7,"l":1099511627776,"u":9223372036854775808,"f":0.5,"b":true,)"
                        R"("d":"2024-02-14T00:00:00.000Z","n":null})");
  std::string s = o["s"];
  std::int32_t i = o["i"];
  std::int64_t l = o["l"];
  std::uint64_t u = o["u"];
  double f = o["f"];
  bool b = o["b"];
  EXPECT_EQ(s, "text");
  EXPECT_EQ(i, 7);
  EXPECT_EQ(l, std::int64_t{1} << 40);
  EXPECT_EQ(u, std::uint64_t{1} << 63);
  EXPECT_EQ(f, 0.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(o["d"].AsDateTime(), 45336.0);
  EXPECT_EQ(o.GetType("u"), jdtULong);
  EXPECT_TRUE(o["n"].IsNull());
  // Narrow and unsigned 32-bit integers.
  o["c"] = static_cast<unsigned char>(200);
  // 4000000000 is above 2147483647, the largest Integer, so an unsigned 32-bit value is stored as
  // Long.
  o["w"] = std::uint32_t{4000000000U};
  EXPECT_EQ(o.GetType("c"), jdtInt);
  EXPECT_EQ(o.GetType("w"), jdtLong);
  EXPECT_EQ(o.GetLong("w"), 4000000000LL);
  // Bound values convert as the stored value does (cast errors included).
  EXPECT_THROW((void)static_cast<std::string>(o["n"]), EJsonCastException);
  EXPECT_THROW((void)static_cast<TXJsonArray*>(o["s"]), EJsonCastException);
}

TEST_F(JsonValues, PendingProxyAddsTheMemberOnFirstWrite) {
  TXJsonObject o;
  // The proxy is kept in a variable so that its change from pending to bound can be observed.
  TJsonDataValueHelper p = o.GetValue("x");
  EXPECT_TRUE(p.IsPending());
  EXPECT_EQ(p.AsString(), "");
  EXPECT_EQ(p.AsInt(), 0);
  EXPECT_FALSE(p.AsBool());
  EXPECT_EQ(p.AsFloat(), 0.0);
  EXPECT_EQ(o.Count(), 0);  // reading adds nothing
  p = 5;
  EXPECT_TRUE(p.IsBound());
  EXPECT_EQ(o.ToJSON(), R"({"x":5})");
  p = "again";  // bound now: replaces, does not append
  EXPECT_EQ(o.ToJSON(), R"({"x":"again"})");
  // The by-name lookup ignores ASCII case.
  EXPECT_TRUE(o.GetValue("X").IsBound());
}

TEST_F(JsonValues, ReadingAContainerCreatesIt) {
  TXJsonObject o;
  // The conversion to a pointer calls AsObject, which appends "a". The document owns the new
  // object, so inner must not be deleted.
  TXJsonObject* inner = o["a"];  // pending: created
  ASSERT_NE(inner, nullptr);
  inner->SetInt("k", 1);
  TXJsonArray* arr = o.GetValue("b");
  arr->Add(2);
  EXPECT_EQ(o.ToJSON(), R"({"a":{"k":1},"b":[2]})");
  // A value of kind none receives a container; a JSON null stays null.
  TXJsonArray list;
  list.SetCount(0);
  // An empty pointer is stored as a null of kind jdtObject, not as kind none, so reading it below
  // creates nothing.
  list.Add(std::unique_ptr<TXJsonObject>());  // null
  EXPECT_EQ(static_cast<TXJsonObject*>(list[0]), nullptr);
  auto doc = Obj(R"({"n":null})");
  EXPECT_EQ(static_cast<TXJsonObject*>((*doc)["n"]), nullptr);
  EXPECT_EQ(doc->ToJSON(), R"({"n":null})");
}

TEST_F(JsonValues, StoringCopiesDeeplyAndNeverAliases) {
  auto doc = Obj(R"({"a":{"b":[1,{"c":2}]},"s":"x"})");
  // "copy" gets its own clone of "a", so the 99 written next shows up in "a" alone.
  doc->SetValue("copy", doc->GetValue("a"));
  (*doc)["a"].AsObject()->GetArray("b")->SetInt(0, 99);
  EXPECT_EQ(doc->ToJSON(), R"({"a":{"b":[99,{"c":2}]},"s":"x","copy":{"b":[1,{"c":2}]}})");
  // A value stored into its own subtree is copied as it was before.
  (*doc)["a"] = (*doc)["a"].AsObject()->GetValue("b");
  EXPECT_EQ(doc->GetObject("copy")->ToJSON(), R"({"b":[1,{"c":2}]})");
  // The array "b" lived inside the object being replaced; it survives because it was cloned before
  // the old value of "a" was overwritten.
  EXPECT_EQ(doc->ToJSON(), R"({"a":[99,{"c":2}],"s":"x","copy":{"b":[1,{"c":2}]}})");
  // A standalone container is copied; the caller keeps its own.
  TXJsonArray mine;
  mine.Add(1);
  doc->SetValue("arr", &mine);
  // The stored array was cloned with one item, so this second item reaches only the caller's
  // array.
  mine.Add(2);
  EXPECT_EQ(doc->GetArray("arr")->Count(), 1);
  EXPECT_EQ(doc->GetArray("arr")->Parent(), doc.get());
  // Storing a proxy of the object into itself copies the object first.
  TXJsonObject self;
  self.SetInt("v", 1);
  // The clone is taken before "me" is added; otherwise the inner object would hold a "me" as well.
  self.SetValue("me", self.GetPath(""));
  EXPECT_EQ(self.ToJSON(), R"({"v":1,"me":{"v":1}})");
  // A null proxy stores null.
  doc->SetValue("s", TJsonDataValueHelper());
  EXPECT_TRUE(doc->IsNull("s"));
  // A stored null reports jdtObject, so code that looks for nulls has to ask IsNull and not
  // compare the kind with jdtNone.
  EXPECT_EQ(doc->GetType("s"), jdtObject);
}

TEST_F(JsonValues, ArrayItemsAndStaleProxies) {
  TXJsonArray a;
  a.Add(1);
  a.Add("two");
  a[0] = 10;
  a.SetValue(1, TJsonDataValueHelper(3.5));
  EXPECT_EQ(a.ToJSON(), "[10,3.5]");
  EXPECT_THROW(a.GetValue(2), EListError);
  EXPECT_THROW(a.SetValue(-1, 1), EListError);
  // Bound to index 1. After the deletion one item is left, so index 1 is out of range for reading
  // and writing alike.
  TJsonDataValueHelper last = a[1];
  a.Delete(1);
  EXPECT_THROW(last.AsFloat(), EListError);  // its item is gone
  EXPECT_THROW(last = 1, EListError);
}

TEST_F(JsonValues, Enumerators) {
  auto doc = Obj(R"({"a":1,"b":"x","c":[true,null,2.5]})");
  std::vector<std::string> names;
  std::string values;
  for (TJsonNameValuePair p : *doc) {
    names.push_back(p.Name);
    // Arrays are shown by a fixed mark, so only the scalar members are converted to text.
    values += p.Value.Typ() == jdtArray ? "[]" : p.Value.AsString();
    values += ';';
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(values, "1;x;[];");

  TXJsonArray* arr = doc->GetArray("c");
  auto e = arr->GetEnumerator();
  EXPECT_EQ(e.FIndex, -1);  // before the first
  std::vector<TJsonDataType> kinds;
  while (e.MoveNext()) kinds.push_back(e.GetCurrent().Typ());
  EXPECT_EQ(kinds, (std::vector<TJsonDataType>{jdtBool, jdtObject, jdtFloat}));
  // Calling again past the end still returns false, since the index only moves further beyond the
  // count.
  EXPECT_FALSE(e.MoveNext());
  // Writing through the enumerated proxies.
  for (TJsonDataValueHelper v : *arr) v = 0;
  // The loop variable is a copy of a bound proxy, and a copy refers to the same item, so assigning
  // to it changes the array.
  EXPECT_EQ(arr->ToJSON(), "[0,0,0]");
  TXJsonObject empty;
  auto oe = empty.GetEnumerator();
  // The index moves from -1 to 0, which is not below a count of 0.
  EXPECT_FALSE(oe.MoveNext());
}

}  // namespace
