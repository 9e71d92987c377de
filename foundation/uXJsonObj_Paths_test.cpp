#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/uXJsonObj.h"

namespace {

std::unique_ptr<TXJsonObject> Obj(std::string_view Json) {
  auto d = TXJsonBaseObject::ParseUtf8(Json);
  return std::unique_ptr<TXJsonObject>(static_cast<TXJsonObject*>(d.release()));
}

// Each path on a fresh copy of one document: the value read (its JSON text
// through a one-item array) or the exact error, and the document after.
TEST(JsonPaths, ReadTable) {
  const char* doc = R"({"a":{"b":[10,{"c":"x"},null]},"n":null,"s":"str","arr":[[1]],"Name":1})";
  struct Row {
    const char* Path;
    const char* Result;  // value text, "pending", or "!" + message
    const char* After;   // the document afterwards ("" = unchanged)
  };
  const std::vector<Row> rows = {
      {"a.b[0]", "10", ""},
      {"a.b[1].c", "\"x\"", ""},
      {"a.b[2]", "null", ""},
      {"s", "\"str\"", ""},
      {"missing", "pending", ""},
      {"Name", "1", ""},
      {"name", "pending", ""},     // exact, case-sensitive names
      {"a.b[1]c", "pending", ""},  // after "]" the next name is read in "a"
      {"x.y.z", "pending", R"({"a":{"b":[10,{"c":"x"},null]},"n":null,"s":"str","arr":[[1]],"Name":1,"x":{"y":{}}})"},
      {"x[0]", "!JSON path index out of bounds (0) \"x[0]\"",
       R"({"a":{"b":[10,{"c":"x"},null]},"n":null,"s":"str","arr":[[1]],"Name":1,"x":[]})"},
      {"n[0]", "!JSON path index out of bounds (0) \"n[0]\"",
       R"({"a":{"b":[10,{"c":"x"},null]},"n":[],"s":"str","arr":[[1]],"Name":1})"},
      {"a.b[3]", "!JSON path index out of bounds (3) \"a.b[3]\"", ""},
      {"a.b[99999999999999999999999]", "!JSON path index out of bounds (3) \"a.b[99999999999999999999999]\"", ""},
      {"arr[0][0]", "!Invalid JSON path \"arr[0][\"", ""},
      {"n.x", "!JSON path contains null value (n)", ""},
      {"a.b[2].c", "!JSON path contains null value (a.b[2])", ""},
      {"a..b", "!Invalid JSON path \"a..\"", ""},
      {".a", "!Invalid JSON path \".\"", ""},
      {"a.", "!Invalid JSON path \"a.\"", ""},
      {"a.b[", "!Invalid JSON path \"a.b[\"", ""},
      {"a.b[]", "!Invalid JSON path \"a.b[]\"", ""},
      {"a.b[-1]", "!Invalid JSON path \"a.b[-\"", ""},
      {"a.b[1x]", "!Invalid JSON path \"a.b[1x\"", ""},
      {"s.x", "!Cannot cast String into Object", ""},
      {"s[0]", "!Cannot cast String into Array", ""},
      {"a.b[0].c", "!Cannot cast Integer into Object", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Path);
    auto o = Obj(doc);
    std::string got;
    try {
      TJsonDataValueHelper v = o->GetPath(r.Path);
      if (v.IsPending()) {
        got = "pending";
      } else {
        TXJsonArray one;
        one.Add(0);
        one.SetValue(0, v);
        got = one.ToJSON();
        got = got.substr(1, got.size() - 2);
      }
    } catch (const EJsonException& e) {
      got = std::string("!") + e.what();
      if (std::string(r.Result).rfind("!Cannot", 0) != 0) {
        EXPECT_NE(dynamic_cast<const EJsonPathException*>(&e), nullptr);
      }
    }
    EXPECT_EQ(got, r.Result);
    EXPECT_EQ(o->ToJSON(), *r.After ? r.After : doc);
  }
}

TEST(JsonPaths, EmptyPathIsTheObjectItself) {
  TXJsonObject o;
  o.SetInt("a", 1);
  TJsonDataValueHelper self = o.GetPath("");
  EXPECT_EQ(static_cast<TXJsonObject*>(self), &o);
  EXPECT_THROW(o.SetPath("", 1), EJsonPathException);
}

TEST(JsonPaths, CreatesAlongThePathButRaisesForMissingItems) {
  // a.b[1].c on an empty object: a (object) and b (array) exist afterwards.
  TXJsonObject o;
  try {
    o.GetPath("a.b[1].c");
    FAIL() << "no error";
  } catch (const EJsonPathException& e) {
    EXPECT_STREQ(e.what(), "JSON path index out of bounds (0) \"a.b[1].c\"");
  }
  EXPECT_EQ(o.ToJSON(), R"({"a":{"b":[]}})");
}

TEST(JsonPaths, SetPath) {
  TXJsonObject o;
  o.SetPath("a.b.c", 1);
  o.SetPath("a.b.d", "x");
  o.SetPath("list", TJsonDataValueHelper(static_cast<TXJsonArray*>(nullptr)));
  EXPECT_EQ(o.ToJSON(), R"({"a":{"b":{"c":1,"d":"x"}},"list":null})");
  // "[" replaces a null member by an empty array.
  EXPECT_THROW(o.SetPath("list[0]", 1), EJsonPathException);
  EXPECT_EQ(o.GetArray("list")->Count(), 0);
  o.GetArray("list")->Add(std::unique_ptr<TXJsonObject>(new TXJsonObject));
  o.SetPath("list[0].k", true);
  o.SetPath("a.b.c", 2);  // existing member replaced
  EXPECT_EQ(o.ToJSON(), R"({"a":{"b":{"c":2,"d":"x"}},"list":[{"k":true}]})");
  // Case-sensitive path beside the case-insensitive by-name lookup.
  TXJsonObject c;
  c.SetInt("name", 1);
  EXPECT_TRUE(c.GetPath("Name").IsPending());
  EXPECT_EQ(c.GetInt("Name"), 1);
  c.SetPath("Name", 2);
  EXPECT_EQ(c.ToJSON(), R"({"name":1,"Name":2})");
  // A value taken from elsewhere in the document is copied.
  c.SetPath("copy", c.GetPath("name"));
  c.SetInt("name", 5);
  EXPECT_EQ(c.GetInt("copy"), 1);
}

}  // namespace
