/*
 * Pins down how the JSON model stores, converts, looks up, owns and frees its values. Most tests
 * build an object or array through its setters or the parser, change it, and compare its compact
 * text, which shows order, names and values at once. Containers own their children and children
 * know their parent, so several tests follow one raw pointer while ownership is refused, moved or
 * given up. The fixture resets the two pieces of process-wide state, the time zone before each
 * test and the serialization settings after it, so that tests don't depend on their order.
 */
#include "foundation/uXJsonObj.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>

namespace {

// Dates are compared in UTC unless a test sets another zone.
class JsonModel : public ::testing::Test {
 protected:
  // The C library rereads TZ on tzset, so both calls are needed. This also undoes the Berlin zone
  // that one of the tests leaves behind.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The settings are global. Resetting them here works even when a test stops early at a failed
  // ASSERT, and keeps a changed null rule out of the next test.
  void TearDown() override { JsonSerializationConfig = TJsonSerializationConfig(); }
};

// Twelve significant digits hide rounding noise in the last bits, so the table can hold short
// texts: the largest 64-bit value appears as 1.84467440737e+19.
std::string Num(double V) {
  char b[40];
  std::snprintf(b, sizeof b, "%.12g", V);
  return b;
}

// One conversion as text: its result, or "cast: <message>" / "convert".
std::string Read(const TJsonDataValue& V, TJsonDataType Requested) {
  // Only the two conversion errors become text; another exception type would escape and fail the
  // test. The "cast" text carries the message, so the table also checks the type names in it.
  try {
    switch (Requested) {
      case jdtString:
        return "\"" + V.AsString() + "\"";
      case jdtInt:
        return std::to_string(V.AsInt());
      case jdtLong:
        return std::to_string(V.AsLong());
      case jdtULong:
        return std::to_string(V.AsULong());
      case jdtFloat:
        return Num(V.AsFloat());
      case jdtDateTime:
        return Num(V.AsDateTime());
      case jdtUtcDateTime:
        return Num(V.AsUtcDateTime());
      case jdtBool:
        return V.AsBool() ? "true" : "false";
      case jdtArray:
        return V.AsArray() ? "container" : "nil";
      case jdtObject:
        return V.AsObject() ? "container" : "nil";
      default:
        return "?";
    }
  } catch (const EJsonCastException& e) {
    return std::string("cast: ") + e.what();
  } catch (const EConvertError&) {
    return "convert";
  }
}

TEST_F(JsonModel, CastMatrix) {
  TXJsonArray a;
  std::vector<std::string> label;
  // Adds a value and its label together, so that array item r, label r and row r of the expected
  // table always belong to the same case.
  auto add = [&](std::string L, const std::function<void()>& F) {
    F();
    label.push_back(std::move(L));
  };
  add("str 3000", [&] { a.Add("3000"); });
  add("str -12.9", [&] { a.Add("-12.9"); });
  add("str abc", [&] { a.Add("abc"); });
  add("str true", [&] { a.Add("true"); });
  add("str 3000000000", [&] { a.Add("3000000000"); });
  add("str 0x1F", [&] { a.Add("0x1F"); });
  add("str date", [&] { a.Add("2024-02-14T12:00:00.000Z"); });
  // The braced type selects the overload and so the stored type. That matters for the results: an
  // Integer and a Long report different names in cast errors.
  add("int -5", [&] { a.Add(std::int32_t{-5}); });
  add("long 2^32+1", [&] { a.Add(std::int64_t{4294967297}); });
  add("ulong max", [&] { a.Add(std::numeric_limits<std::uint64_t>::max()); });
  add("float 2.5", [&] { a.Add(2.5); });
  add("float -2.5", [&] { a.Add(-2.5); });
  add("float 1e300", [&] { a.Add(1e300); });
  add("float nan", [&] { a.Add(std::nan("")); });
  add("date", [&] { a.AddDateTime(45336.5); });
  add("utc date", [&] { a.AddUtcDateTime(45336.5); });
  add("bool", [&] { a.Add(true); });
  add("array", [&] { a.AddArray(); });
  add("object", [&] { a.AddObject(); });
  // A null object pointer is stored with type Object, so value conversions still fail, but asking
  // for an array or an object gives nil instead of an error.
  add("null", [&] { a.Add(std::unique_ptr<TXJsonObject>()); });

  // The order here is the column order of the expected table; the two must be changed together.
  const TJsonDataType cols[] = {jdtString,   jdtInt,         jdtLong, jdtULong, jdtFloat,
                                jdtDateTime, jdtUtcDateTime, jdtBool, jdtArray, jdtObject};
  auto cast = [](const char* From, const char* To) { return std::string("cast: Cannot cast ") + From + " into " + To; };
  // Containers convert to none of the eight value types, so just the Array and Object columns
  // differ between the container rows.
  auto allCast = [&](const char* From, const std::string& NotA, const std::string& NotO) {
    return std::vector<std::string>{cast(From, "String"),
                                    cast(From, "Integer"),
                                    cast(From, "Long"),
                                    cast(From, "ULong"),
                                    cast(From, "Float"),
                                    cast(From, "DateTime"),
                                    cast(From, "UTC-DateTime"),
                                    cast(From, "Bool"),
                                    NotA,
                                    NotO};
  };
  // Integers narrow by keeping the low bits: 2^32+1 as Integer is 1, and -5 as ULong is 2^64-5.
  // Floats are cut toward zero, so -2.5 gives -2, but a negative float as ULong or one out of
  // range is a convert error. Text must fit its target, so "3000000000" fails as Integer. Text
  // that is no date reads as 0, and only "true" among the texts here reads as true.
  const std::vector<std::vector<std::string>> expected = {
      {"\"3000\"", "3000", "3000", "3000", "3000", "0", "0", "false", cast("String", "Array"),
       cast("String", "Object")},
      {"\"-12.9\"", "-12", "-12", "convert", "-12.9", "0", "0", "false", cast("String", "Array"),
       cast("String", "Object")},
      {"\"abc\"", "convert", "convert", "convert", "convert", "0", "0", "false", cast("String", "Array"),
       cast("String", "Object")},
      {"\"true\"", "convert", "convert", "convert", "convert", "0", "0", "true", cast("String", "Array"),
       cast("String", "Object")},
      {"\"3000000000\"", "convert", "3000000000", "3000000000", "3000000000", "0", "0", "false",
       cast("String", "Array"), cast("String", "Object")},
      {"\"0x1F\"", "31", "31", "31", "convert", "0", "0", "false", cast("String", "Array"), cast("String", "Object")},
      {"\"2024-02-14T12:00:00.000Z\"", "convert", "convert", "convert", "convert", "45336.5", "45336.5", "false",
       cast("String", "Array"), cast("String", "Object")},
      {"\"-5\"", "-5", "-5", "18446744073709551611", "-5", "-5", "-5", "true", cast("Integer", "Array"),
       cast("Integer", "Object")},
      {"\"4294967297\"", "1", "4294967297", "4294967297", "4294967297", "4294967297", "4294967297", "true",
       cast("Long", "Array"), cast("Long", "Object")},
      {"\"18446744073709551615\"", "-1", "-1", "18446744073709551615", "1.84467440737e+19", "1.84467440737e+19",
       "1.84467440737e+19", "true", cast("ULong", "Array"), cast("ULong", "Object")},
      {"\"2.5\"", "2", "2", "2", "2.5", "2.5", "2.5", "true", cast("Float", "Array"), cast("Float", "Object")},
      {"\"-2.5\"", "-2", "-2", "convert", "-2.5", "-2.5", "-2.5", "true", cast("Float", "Array"),
       cast("Float", "Object")},
      {"\"1E300\"", "convert", "convert", "convert", "1e+300", "1e+300", "1e+300", "true", cast("Float", "Array"),
       cast("Float", "Object")},
      {"\"NAN\"", "convert", "convert", "convert", "nan", "nan", "nan", "true", cast("Float", "Array"),
       cast("Float", "Object")},
      {"\"2024-02-14T12:00:00.000Z\"", "45336", "45336", "45336", "45336.5", "45336.5", "45336.5", "true",
       cast("DateTime", "Array"), cast("DateTime", "Object")},
      {"\"2024-02-14T12:00:00.000Z\"", "45336", "45336", "45336", "45336.5", "45336.5", "45336.5", "true",
       cast("UTC-DateTime", "Array"), cast("UTC-DateTime", "Object")},
      {"\"true\"", "1", "1", "1", "1", "1", "1", "true", cast("Bool", "Array"), cast("Bool", "Object")},
      allCast("Array", "container", cast("Array", "Object")),
      allCast("Object", cast("Object", "Array"), "container"),
      allCast("Object", "nil", "nil"),
  };
  ASSERT_EQ(expected.size(), label.size());
  for (std::size_t r = 0; r < expected.size(); ++r)
    for (std::size_t c = 0; c < std::size(cols); ++c)
      EXPECT_EQ(Read(a.GetItem(static_cast<int>(r)), cols[c]), expected[r][c])
          << label[r] << " as " << JsonDataTypeName(cols[c]);

  // Stored "none" converts to the empty results.
  TJsonDataValue none;
  // A value without a type must not raise a cast error for any of the requested types.
  for (TJsonDataType t : cols) EXPECT_EQ(Read(none, t).find("cast"), std::string::npos);
}

TEST_F(JsonModel, NullConvertsWhenConfigured) {
  // By default a null object refuses value conversions, as the last row of the cast table shows.
  // With this setting it reads as empty text, 0 or false, while a container that is not null still
  // throws.
  JsonSerializationConfig.NullConvertsToValueTypes = true;
  TXJsonObject o;
  o.SetObject("n", nullptr);
  EXPECT_EQ(o.GetString("n"), "");
  EXPECT_EQ(o.GetInt("n"), 0);
  EXPECT_FALSE(o.GetBool("n"));
  EXPECT_EQ(o.GetUtcDateTime("n"), 0.0);
  o.GetArray("n");  // still a null, not an array
  o.SetArray("a", std::make_unique<TXJsonArray>());
  EXPECT_THROW(o.GetString("a"), EJsonCastException);
}

TEST_F(JsonModel, MembersByName) {
  TXJsonObject o;
  o.SetInt("num", 3000);
  o.SetString("text", "3000");
  o.SetString("type", "request");
  EXPECT_EQ(o.GetString("num"), "3000");
  EXPECT_EQ(o.GetInt("text"), 3000);
  EXPECT_TRUE(o.Contains("TYPE"));
  // Lookup ignores ASCII case, and the index is the position in insertion order.
  EXPECT_EQ(o.IndexOf("Type"), 2);
  EXPECT_EQ(o.IndexOf("typ"), -1);
  // Missing members: empty results, nothing added.
  EXPECT_EQ(o.GetString("missing"), "");
  EXPECT_EQ(o.GetInt("missing"), 0);
  EXPECT_EQ(o.GetType("missing"), jdtNone);
  EXPECT_TRUE(o.IsNull("missing"));
  // Reading a missing value leaves the object unchanged, unlike GetObject and GetArray, which
  // create a missing member.
  EXPECT_EQ(o.Count(), 3);
  // Only ASCII letters fold.
  o.SetString("\xC3\xA4", "a-umlaut");
  // The two names are the lower and upper case of one letter, C3 A4 and C3 84 in UTF-8, and they
  // stay different names.
  EXPECT_EQ(o.IndexOf("\xC3\x84"), -1);
}

TEST_F(JsonModel, DuplicateNamesFirstWins) {
  auto doc = TXJsonBaseObject::ParseUtf8(R"({"a":1,"a":2})");
  auto* o = dynamic_cast<TXJsonObject*>(doc.get());
  ASSERT_NE(o, nullptr);
  // The parser keeps both members. Lookup by name reaches the first one, while the second is still
  // there by index and in the output.
  EXPECT_EQ(o->Count(), 2);
  EXPECT_EQ(o->GetInt("a"), 1);
  // Setting through "A" replaces the value of the first match and keeps its stored spelling "a".
  o->SetInt("A", 5);
  EXPECT_EQ(o->GetName(0), "a");
  EXPECT_EQ(o->ToJSON(), R"({"a":5,"a":2})");
}

TEST_F(JsonModel, GetContainerCreatesMissingAndRejectsOtherKinds) {
  TXJsonObject o;
  TXJsonObject* x = o.GetObject("x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Parent(), &o);
  EXPECT_EQ(o.ToJSON(), R"({"x":{}})");
  EXPECT_EQ(o.GetObject("x"), x);
  o.SetObject("n", nullptr);
  // A member that exists with a null value is returned as null; only an absent member is created.
  EXPECT_EQ(o.GetObject("n"), nullptr);
  o.SetInt("i", 1);
  try {
    o.GetArray("i");
    FAIL();
  } catch (const EJsonCastException& e) {
    EXPECT_STREQ(e.what(), "Cannot cast Integer into Array");
  }
}

TEST_F(JsonModel, SettersAndRelease) {
  TXJsonObject o;
  o.SetString("s", "same");
  o.SetString("s", "same");
  EXPECT_EQ(o.GetString("s"), "same");
  TXJsonArray* arr = o.GetArray("a");
  arr->Add(1);
  // The array belongs to the object and is freed by this replacement, so arr must not be used from
  // here on.
  o.SetInt("a", 7);  // frees the array (ASan would report a leak or misuse)
  EXPECT_EQ(o.GetType("a"), jdtInt);
  EXPECT_EQ(o.ToJSON(), R"({"s":"same","a":7})");
  EXPECT_FALSE(o.GetBool("s"));
  o.SetString("b", "TRUE");
  // Text reads as true only when it is written in lower case, although member names ignore case.
  // Numbers other than 0, such as the 2 below, read as true.
  EXPECT_FALSE(o.GetBool("b"));
  o.SetInt("two", 2);
  EXPECT_TRUE(o.GetBool("two"));
}

TEST_F(JsonModel, ContainerAdoptedOnceAndNeverBelowItself) {
  auto root = std::make_unique<TXJsonObject>();
  // The temporary pointer claims a child that root already owns. If the setter freed it while
  // refusing, root would be left with a dangling member and free it a second time.
  TXJsonObject* child = root->GetObject("child");
  // Already owned by root: refused, and the false owner is released, not freed.
  EXPECT_THROW(root->SetObject("again", std::unique_ptr<TXJsonObject>(child)), EJsonException);
  EXPECT_EQ(child->Parent(), root.get());
  EXPECT_FALSE(root->Contains("again"));

  // Root below its own child: refused, the caller keeps it.
  TXJsonObject* rootRaw = root.get();
  // std::move only offers the pointer. The setter has to check for the loop before taking it, so
  // that root is still set after the exception and the tree keeps its owner.
  EXPECT_THROW(child->SetObject("loop", std::move(root)), EJsonException);
  ASSERT_TRUE(root);
  EXPECT_EQ(root.get(), rootRaw);
  EXPECT_THROW(root->SetObject("self", std::move(root)), EJsonException);
  ASSERT_TRUE(root);

  TXJsonArray list;
  auto inner = std::make_unique<TXJsonArray>();
  TXJsonArray* innerRaw = inner.get();
  list.Add(std::move(inner));
  EXPECT_THROW(list.Add(std::unique_ptr<TXJsonArray>(innerRaw)), EJsonException);
  // The refused Add must not leave an empty slot behind.
  EXPECT_EQ(list.Count(), 1);
  EXPECT_THROW(innerRaw->Insert(0, std::unique_ptr<TXJsonArray>(innerRaw)), EJsonException);

  // Setting the same container again changes nothing.
  root->SetObject("child", std::unique_ptr<TXJsonObject>(child));
  EXPECT_EQ(root->GetObject("child"), child);

  // Extracted containers are free to be added elsewhere.
  auto taken = root->ExtractObject("child");
  EXPECT_EQ(taken->Parent(), nullptr);
  list.Add(std::move(taken));
  EXPECT_EQ(list.GetObject(1), child);
  EXPECT_EQ(child->Parent(), &list);
}

TEST_F(JsonModel, IndexChecks) {
  TXJsonArray a;
  a.Add(1);
  a.Add(2);
  struct Case {
    const char* what;
    std::function<void()> op;
    const char* msg;
  } cases[] = {
      {"get -1", [&] { a.GetInt(-1); }, "List index out of bounds (-1)"},
      {"get count", [&] { a.GetInt(2); }, "List index out of bounds (2)"},
      {"set count", [&] { a.SetInt(2, 0); }, "List index out of bounds (2)"},
      {"delete", [&] { a.Delete(5); }, "List index out of bounds (5)"},
      {"insert past count", [&] { a.Insert(3, 0); }, "List index out of bounds (3)"},
      {"insert object at count", [&] { a.InsertObject(2, std::make_unique<TXJsonObject>()); },
       "List index out of bounds (2)"},
      {"capacity", [&] { a.SetCapacity(-1); }, "List capacity out of bounds (-1)"},
      {"count", [&] { a.SetCount(-3); }, "List count out of bounds (-3)"},
  };
  // ADD_FAILURE does not end the test, so one call that fails to throw doesn't hide the remaining
  // cases.
  for (auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << c.what;
    } catch (const EListError& e) {
      EXPECT_STREQ(e.what(), c.msg) << c.what;
    }
  }
  // None of the refused calls may have changed the list.
  EXPECT_EQ(a.Count(), 2);
  TXJsonObject o;
  EXPECT_THROW(o.GetName(0), EListError);
  EXPECT_THROW(o.Delete(0), EListError);
}

TEST_F(JsonModel, InsertDeleteExtract) {
  TXJsonArray a;
  a.Add("b");
  a.Insert(0, "a");
  a.Insert(2, "c");  // at Count: appends
  a.InsertObject(1, std::make_unique<TXJsonObject>());
  EXPECT_EQ(a.ToJSON(), R"(["a",{},"b","c"])");
  a.Delete(0);
  EXPECT_EQ(a.ToJSON(), R"([{},"b","c"])");
  // A wrong type is reported before anything is removed, so the object stays in the list.
  EXPECT_THROW(a.ExtractArray(0), EJsonCastException);
  EXPECT_EQ(a.Count(), 3);
  // Plain Extract removes an item of any kind. A string has no container to hand over, so the
  // result is null, but "b" is gone all the same.
  EXPECT_EQ(a.Extract(1), nullptr);  // a string: freed, none returned
  auto o = a.ExtractObject(0);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(a.ToJSON(), R"(["c"])");

  TXJsonObject obj;
  obj.SetInt("x", 1);
  obj.SetString("y", "z");
  // Remove finds the member regardless of case and silently ignores an unknown name.
  obj.Remove("X");
  obj.Remove("nothing");
  EXPECT_EQ(obj.ToJSON(), R"({"y":"z"})");
  EXPECT_EQ(obj.Extract("y"), nullptr);
  EXPECT_EQ(obj.Count(), 0);
}

TEST_F(JsonModel, CapacityAndCount) {
  TXJsonArray a;
  std::vector<int> caps;
  for (int i = 0; i < 100; ++i) {
    a.Add(i);
    // Records each new capacity. The list grows by 4 from 4 and 8, by 16 from 12 to 60, and then
    // by a quarter rounded down: 76 + 19 = 95 and 95 + 23 = 118.
    if (caps.empty() || caps.back() != a.Capacity()) caps.push_back(a.Capacity());
  }
  EXPECT_EQ(caps, (std::vector<int>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
  // A capacity below Count cuts off the surplus items, so only 0, 1 and 2 remain.
  a.SetCapacity(3);
  EXPECT_EQ(a.Count(), 3);
  EXPECT_EQ(a.Capacity(), 3);
  // Raising the count fills the new places with nulls.
  a.SetCount(5);
  EXPECT_EQ(a.ToJSON(), "[0,1,2,null,null]");
  EXPECT_TRUE(a.IsNull(4));
  a.SetCount(1);
  EXPECT_EQ(a.ToJSON(), "[0]");
  a.Clear();
  EXPECT_EQ(a.Count(), 0);
  // Clear does not take the capacity to 0 here; Assign(nullptr) in the next test does.
  EXPECT_EQ(a.Capacity(), 1);
}

TEST_F(JsonModel, CloneAndAssignAreDeep) {
  auto doc = TXJsonBaseObject::ParseUtf8(R"({"a":[1,{"b":"c"},null],"d":{"e":2.5}})");
  auto* o = dynamic_cast<TXJsonObject*>(doc.get());
  auto copy = o->Clone();
  EXPECT_EQ(copy->ToJSON(), o->ToJSON());
  o->GetArray("a")->GetObject(1)->SetString("b", "changed");
  EXPECT_EQ(copy->GetArray("a")->GetObject(1)->GetString("b"), "c");
  // Copied children must point to their new owner and not to the original tree.
  EXPECT_EQ(copy->GetArray("a")->Parent(), copy.get());

  // Assigning from a descendant is safe.
  TXJsonObject* d = o->GetObject("d");
  // o owns d, so the source has to be copied before the old members are freed. Afterwards d is
  // gone and must not be used.
  o->Assign(d);
  EXPECT_EQ(o->ToJSON(), R"({"e":2.5})");
  o->Assign(nullptr);
  EXPECT_EQ(o->Count(), 0);
  EXPECT_EQ(o->Capacity(), 0);
}

// Texts on both sides of the inline limit of a stored value, and past the
// largest pooled piece: each survives parsing, replacement by a text of
// another size, copying, and the end of the document it was parsed in.
TEST_F(JsonModel, StringsOfEverySize) {
  // Builds N bytes with a zero byte at positions 3, 10, 17 and so on, which exposes code that
  // takes the text for a C string. The two bytes of the umlaut replace two letters, so the length
  // stays N.
  auto text = [](std::size_t N) {
    std::string s;
    for (std::size_t i = 0; i < N; ++i) s += static_cast<char>(i % 7 == 3 ? '\0' : 'a' + i % 26);
    if (N >= 4) s.replace(0, 2, "\xC3\xBC");  // non-ASCII at the start
    return s;
  };
  const std::size_t sizes[] = {0, 1, 13, 14, 15, 16, 31, 300, 16385, 70000};
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const std::string want = text(n);
    std::string escaped;
    for (char c : want) escaped += c == '\0' ? std::string("\\u0000") : std::string(1, c);
    std::unique_ptr<TXJsonObject> kept;
    std::unique_ptr<TXJsonArray> copy;
    {
      // The document ends with this block. The extracted object and the copy outlive it, so their
      // texts must not depend on storage that goes away with it.
      auto doc = TXJsonBaseObject::ParseUtf8("[{\"s\":\"" + escaped + "\"},\"" + escaped + "\"]");
      auto* a = dynamic_cast<TXJsonArray*>(doc.get());
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->GetString(1), want);
      copy = a->Clone();
      kept = a->ExtractObject(0);
    }
    EXPECT_EQ(kept->GetString("s"), want);
    EXPECT_EQ(copy->GetObject(0)->GetString("s"), want);
    EXPECT_EQ(copy->GetString(1), want);
    // Goes from each size to each other size and back, so a text moves both ways across every
    // storage limit in the list.
    for (std::size_t other : sizes) {
      const std::string next = text(other) + "x";
      kept->SetString("s", next);
      EXPECT_EQ(kept->GetString("s"), next);
      kept->SetString("s", want);
    }
    EXPECT_EQ(kept->GetString("s"), want);
    EXPECT_EQ(TXJsonBaseObject::ParseUtf8(kept->ToJSON())->ToJSON(), kept->ToJSON());
    copy->SetInt(1, 5);  // the text is released
    EXPECT_EQ(copy->GetString(1), "5");
  }
}

TEST_F(JsonModel, DeepTreesAreFreedCopiedAndWrittenWithoutRecursion) {
  // Builds Depth + 1 nested arrays around a single 1. Depth 2 gives [[[1]]], which has 2 * 3 + 1 =
  // 7 characters, the formula checked below.
  auto chain = [](int Depth) {
    auto root = std::make_unique<TXJsonArray>();
    TXJsonArray* cur = root.get();
    for (int i = 0; i < Depth; ++i) cur = cur->AddArray();
    cur->Add(1);
    return root;
  };
  // At this depth a function that calls itself once per level would be likely to exhaust the
  // stack, so writing, copying and freeing all have to work in loops.
  constexpr int depth = 200000;
  auto root = chain(depth);
  std::string json = root->ToJSON();
  EXPECT_EQ(json.size(), 2u * (depth + 1) + 1);
  auto copy = root->Clone();
  EXPECT_EQ(copy->ToJSON(), json);
  root.reset();
  copy.reset();
  // Indented text grows with the square of the depth: a smaller chain.
  std::vector<std::string> lines;
  chain(3000)->SaveToLines(lines);
  // 3001 opening lines, the line with 1, and 3001 closing lines. The value is at index 3001 and is
  // indented by as many tabs.
  EXPECT_EQ(lines.size(), 2u * 3001 + 1);
  EXPECT_EQ(lines[3001], std::string(3001, '\t') + "1");
}

TEST_F(JsonModel, DatesToAndFromText) {
  TDateTime dt = TXJsonBaseObject::JSONToDateTime("2024-02-14T08:15:30.250Z", false);
  EXPECT_EQ(TXJsonBaseObject::UtcDateTimeToJSON(dt), "2024-02-14T08:15:30.250Z");
  EXPECT_DOUBLE_EQ(TXJsonBaseObject::JSONToDateTime("2024-02-14T10:15:30.250+02:00", false), dt);
  EXPECT_DOUBLE_EQ(TXJsonBaseObject::JSONToDateTime("2024-02-14T03:45:30.250-0430", false), dt);
  EXPECT_EQ(TXJsonBaseObject::JSONToDateTime("2024-02-14", false), 45336.0);
  EXPECT_EQ(TXJsonBaseObject::JSONToDateTime("14.02.2024", false), 0.0);
  EXPECT_EQ(TXJsonBaseObject::JSONToDateTime("", false), 0.0);
  // The number counts milliseconds from 1970-01-01, which is day 25569. 86400000 is one day, so
  // the result is 25570. The offset in the next line does not change it, and without the closing
  // slash the text is not recognised and gives 0.
  EXPECT_EQ(TXJsonBaseObject::JSONToDateTime("/Date(86400000)/", false), 25570.0);
  EXPECT_EQ(TXJsonBaseObject::JSONToDateTime("/Date(86400000+0100)/", false), 25570.0);
  EXPECT_EQ(TXJsonBaseObject::JSONToDateTime("/Date(86400000)", false), 0.0);
  EXPECT_EQ(TXJsonBaseObject::JSONToDateTime("2024-02-14T08:15:30.5Z", false),
            TXJsonBaseObject::JSONToDateTime("2024-02-14T08:15:30.500Z", false));
  // Text in no known form gives 0, but text in a known form with an impossible day or hour throws.
  EXPECT_THROW(TXJsonBaseObject::JSONToDateTime("2024-02-30", false), EConvertError);
  EXPECT_THROW(TXJsonBaseObject::JSONToDateTime("2024-02-14T25:00Z", false), EConvertError);
  EXPECT_THROW(TXJsonBaseObject::UtcDateTimeToJSON(1e300), EConvertError);
  EXPECT_EQ(TXJsonBaseObject::UtcDateTimeToJSON(0), "1899-12-30T00:00:00.000Z");
}

TEST_F(JsonModel, DatesFollowTheLocalZone) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2024-02-14 09:15:30.250 local is 08:15:30.250 UTC (winter time).
  TDateTime utc = TXJsonBaseObject::JSONToDateTime("2024-02-14T08:15:30.250Z", false);
  TDateTime local = TXJsonBaseObject::JSONToDateTime("2024-02-14T08:15:30.250Z", true);
  // A date is a count of days, so the difference is multiplied by 24 to get hours. The tolerance
  // allows for the rounding of day fractions.
  EXPECT_NEAR((local - utc) * 24, 1.0, 1e-9);
  EXPECT_EQ(TXJsonBaseObject::DateTimeToJSON(local, true), "2024-02-14T08:15:30.250Z");
  EXPECT_EQ(TXJsonBaseObject::DateTimeToJSON(local, false), "2024-02-14T09:15:30.250+01:00");
  TDateTime summer = TXJsonBaseObject::JSONToDateTime("2024-07-01T12:00:00Z", true);
  // The offset follows the date being written, not the current one: July gives +02:00, February
  // +01:00.
  EXPECT_EQ(TXJsonBaseObject::DateTimeToJSON(summer, false), "2024-07-01T14:00:00.000+02:00");

  TXJsonObject o;
  o.SetDateTime("d", local);
  o.SetUtcDateTime("u", utc);
  // Both kinds of date are written in UTC, so a local and a UTC value for the same moment give the
  // same text.
  EXPECT_EQ(o.ToJSON(), R"({"d":"2024-02-14T08:15:30.250Z","u":"2024-02-14T08:15:30.250Z"})");
  EXPECT_NEAR(o.GetUtcDateTime("d"), utc, 1e-9);
  EXPECT_NEAR(o.GetDateTime("u"), local, 1e-9);
  // A date without time is taken as it is, whatever the conversion flag.
  EXPECT_EQ(TXJsonBaseObject::JSONToDateTime("2024-02-14", true), 45336.0);
}

TEST_F(JsonModel, FloatText) {
  // Numbers are written with at most 15 significant digits, so 0.1 + 0.2 prints as 0.3 and the
  // text may not give back the exact double. Exponents start at 1E15 for large values and below
  // 0.0001 for small ones.
  struct {
    double v;
    const char* text;
  } cases[] = {
      {2.5, "2.5"},
      {-0.1, "-0.1"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {1.5e20, "1.5E20"},
      {0.0001, "0.0001"},
      {0.00001, "1E-5"},
      {-1.25e-7, "-1.25E-7"},
      {1e300, "1E300"},
      {100.0, "100"},
      {0.0, "0"},
  };
  for (auto& c : cases) {
    TXJsonArray a;
    a.Add(c.v);
    EXPECT_EQ(a.GetString(0), c.text);
    EXPECT_EQ(a.ToJSON(), std::string("[") + c.text + "]");
  }
}

}  // namespace
