/*
 * Drives the JSON document model through its public calls and compares the text it writes, or the
 * values it hands out, with literal expectations. Tables of cases pass through one read-then-write
 * helper, while the other tests build or change documents step by step and check the state between
 * steps. Each test makes its own documents, so nothing carries over but the process-wide numeric
 * locale, which one test changes and sets back to "C". The later tests depend on shared ownership:
 * they hold nodes past the life of their document.
 */
#include "websockets/core/protocol/qirJSON.h"

#include <clocale>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qir {
namespace {

// Uses a new document per call, so neither nodes nor settings leak between cases. EscapeStrings
// stays off, hence non-ASCII text comes back as raw UTF-8.
std::string Reread(std::string_view text) {
  TqirJSON doc;
  doc.Read(text);
  return doc.GetText();
}

// Input read leniently, and the compact text written back.
struct ReadCase {
  // Converted to a string view by its terminator, so a case cannot contain a zero byte.
  const char* input;
  const char* written;
};

TEST(TqirJSON, ReadsAndWritesBack) {
  const ReadCase cases[] = {
      {R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})"},
      {" \t\r\n{\"a\":1}", R"({"a":1})"},
      {"  [1,2]", "{}"},  // blanks before "[" make it an object read
      {"[1,2,]", "[1,2]"},
      {R"({"a":1,})", R"({"a":1})"},
      {R"({"a":1 "b":2})", R"({"a":1,"b":2})"},
      {"[1 2 \"x\"]", R"([1,2,"x"])"},
      {"{# a comment\n\"a\":1 # another\n}", R"({"a":1})"},
      {R"({"a":TRUE,"b":False,"c":NuLl})", R"({"a":true,"b":false,"c":null})"},
      {R"({"a":+1,"b":007,"c":-00.50,"d":1E+5,"e":0})", R"({"a":1,"b":7,"c":-0.50,"d":1E+5,"e":0})"},
      {R"({"a":"x\"y","b":"\\","c":"\u00e9\/"})", R"({"a":"x\"y","b":"\\","c":"\u00e9\/"})"},
      {R"({"a":{"b":[1,{"c":[]}]},"d":{}})", R"({"a":{"b":[1,{"c":[]}]},"d":{}})"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {R"({"a":1} trailing)", R"({"a":1})"},
      {"", "{}"},
      {"[]", "[]"},
      {"{\"a\":\"tab\there\"}", R"({"a":"tab\there"})"},  // a raw control character is stored escaped
      {"{\"\xC3\xA9\":\"\xE2\x82\xAC\"}", "{\"\xC3\xA9\":\"\xE2\x82\xAC\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reread(c.input), c.written) << c.input;
}

// The reader copies runs of plain bytes at once: a quote, a backslash, a
// control character, a multi-byte character or a byte that is no UTF-8 at
// any offset of such a run is still seen.
TEST(TqirJSON, StringSpecialsAtEveryOffset) {
  // raw is what stands between the quotes of the input, stored what must be written back. The
  // space is the lowest byte that needs no escape, next to 0x1F, which does.
  const struct {
    std::string raw, stored;
  } specials[] = {{"\\\"", "\\\""}, {"\\\\", "\\\\"},         {"\x01", "\\u0001"},     {"\x1F", "\\u001F"},
                  {" ", " "},       {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}};
  for (const auto& sp : specials) {
    // Head and tail total 17 plain bytes, so the special moves from the very start to the very end
    // and passes offsets 8 and 16. The member "n" after it shows that the string ended at the
    // right quote.
    for (size_t at = 0; at <= 17; ++at) {
      const std::string head(at, 'a'), tail(17 - at, 'b');
      EXPECT_EQ(Reread("{\"k\":\"" + head + sp.raw + tail + "\",\"n\":1}"),
                "{\"k\":\"" + head + sp.stored + tail + "\",\"n\":1}")
          << sp.stored << " at " << at;
    }
  }
}

// Malformed input never raises; the document keeps what was read before.
TEST(TqirJSON, MalformedInputKeepsWhatWasRead) {
  // A node is kept only once its value is complete, so "b": without a value vanishes while an
  // unclosed {"a":1,"b":2 loses nothing. A fault inside a nested document keeps that child with
  // the nodes it already has.
  const ReadCase cases[] = {
      {R"({"a":1,"b":})", R"({"a":1})"},
      {R"({"a":1,"b":2)", R"({"a":1,"b":2})"},
      {R"({"a":1,"b")", R"({"a":1})"},
      {R"({"a":.5})", "{}"},
      {R"({"a":5.})", "{}"},
      {R"({"a":5e})", "{}"},
      {R"({"a":tru})", "{}"},
      {R"({true:1})", "{}"},  // bare words are no names
      {R"({"a":"x\q"})", "{}"},
      {R"({"a":"\u12G4"})", "{}"},
      {R"({"a":"\u12"})", "{}"},
      {R"({"a":"open)", "{}"},
      {R"({"a":"x\"})", "{}"},  // an escaped quote does not end the string
      {R"({"a":1,"b":{"c":2,"d":})", R"({"a":1,"b":{"c":2}})"},
      {"{\"a\":[1,2", R"({"a":[1,2]})"},
      {"\xFF{", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reread(c.input), c.written) << c.input;
}

TEST(TqirJSON, StringValuesKeepTheirEscapes) {
  TqirJSON doc;
  doc.Read(R"({"s":"a\"b","t":"\\"})");
  // The result is the four characters a\"b; a caller that wants plain text has to pass it through
  // JSONUnescapeString.
  EXPECT_EQ(doc.GetNode("s")->GetValue(), R"(a\"b)");
  EXPECT_EQ(doc.GetNode("t")->GetValue(), R"(\\)");
  EXPECT_EQ(doc.GetNode("missing"), nullptr);
}

TEST(TqirJSON, NestingDeeperThanTheLimitIsMalformed) {
  TqirJSON doc;
  // The document is level 1, "a" opens level 2 and "b" level 3; the number in "c" opens none, so
  // the first text just fits.
  doc.MaxDepth = 3;
  doc.Read(R"({"a":{"b":{"c":1}}})");
  EXPECT_EQ(doc.GetText(), R"({"a":{"b":{"c":1}}})");
  // Here "c" would open level 4, so it is dropped whole and "b" stays as an empty object.
  doc.Read(R"({"a":{"b":{"c":{"d":1}}}})");
  EXPECT_EQ(doc.GetText(), R"({"a":{"b":{}}})");
  // Far beyond the default limit: no stack exhaustion, a bounded tree.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  TqirJSON big;
  big.Read(deep);
  const std::string text = big.GetText();
  // 64 arrays are kept, each written as one opening and one closing bracket: 128 characters.
  EXPECT_EQ(text.size(), 2u * TqirJSON::kDefaultMaxDepth);
  EXPECT_EQ(text.substr(0, 2), "[[");
}

TEST(TqirJSON, AddedStringsAreAlwaysQuotedAndEscaped) {
  TqirJSON doc;
  // Text that looks like JSON stays a string; only AddObject and AddArray parse their value.
  doc.AddPair("obj", "{\"x\":1}");
  doc.AddPair("arr", "[1]");
  doc.AddPair("q\"name", "say \"hi\"\n\\");
  doc.AddPair("ctl", std::string("\x01\x1f", 2));
  EXPECT_EQ(doc.GetText(), R"({"obj":"{\"x\":1}","arr":"[1]","q\"name":"say \"hi\"\n\\","ctl":"\u0001\u001F"})");
}

TEST(TqirJSON, ExistingMemberTakesTheNewValueAndType) {
  TqirJSON doc;
  doc.AddPair("a", int32_t{5});
  doc.AddPair("a", "now \"text\"");
  EXPECT_EQ(doc.GetCount(), 1);
  EXPECT_EQ(doc.GetText(), R"({"a":"now \"text\""})");
  doc.AddPair("a", true);
  doc.AddObject("b", R"({"c":1})");
  // The type changes along with the value, so the former child {"c":1} must no longer appear in
  // the output.
  doc.AddPair("b", int64_t{7});
  EXPECT_EQ(doc.GetText(), R"({"a":true,"b":7})");
}

TEST(TqirJSON, NullsAreWrittenAsNullInObjectsAndArrays) {
  TqirJSON doc;
  doc.AddPair("n");
  EXPECT_EQ(doc.GetText(), R"({"n":null})");
  EXPECT_EQ(doc.GetNode("n")->GetValue(), "");
  TqirJSON arr;
  arr.SetIsArray(true);
  arr.AddPair("");
  arr.AddPair("x", int32_t{1});
  EXPECT_EQ(arr.GetText(), "[null,1]");
}

TEST(TqirJSON, NumbersAndBooleans) {
  // This locale has a decimal comma, so number formatting that followed it would write 1,5 and
  // break the JSON.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");  // no effect when the locale is missing
  TqirJSON doc;
  doc.AddPair("i", int32_t{-2147483647 - 1});
  // This is 2^53 + 1, which a double cannot hold; a detour through double would change the last
  // digit.
  doc.AddPair("l", int64_t{9007199254740993});
  doc.AddPair("d", 1.5);
  // The sum is slightly above 0.3 in binary; fifteen significant digits round it to 0.3.
  doc.AddPair("g", 0.1 + 0.2);
  doc.AddPair("inf", 1.0 / 0.0);
  doc.AddPair("t", true);
  doc.AddPair("f", false);
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(doc.GetText(), R"({"i":-2147483648,"l":9007199254740993,"d":1.5,"g":0.3,"inf":null,"t":true,"f":false})");
}

TEST(TqirJSON, EscapeStringsEscapesSlashAndNonAscii) {
  TqirJSON doc;
  doc.EscapeStrings = true;
  // The last multi-byte character is U+1F600, beyond 16 bits, so it needs the surrogate pair D83D
  // DE00. 0x7F is below 128 and not below 32, so it stays raw even with full escaping.
  doc.AddPair("p/\xC3\xA9", "a/b \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F");
  EXPECT_EQ(doc.GetText(), R"({"p\/\u00E9":"a\/b \u00E9\u20AC\uD83D\uDE00)"
                           "\x7F\"}");
  EXPECT_EQ(JSONEscapeString("\xFF", true), "\\uFFFD");
  EXPECT_EQ(JSONEscapeString("\xFF", false), "\xEF\xBF\xBD");
}

TEST(TqirJSON, UnescapeRoundTripsAndRefusesMalformedEscapes) {
  const std::string text = "q\" b\\ s/ \b\f\n\r\t \x01 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  for (bool full : {false, true}) {
    std::string back;
    // Stops here on failure, because the output text is unspecified when unescaping is refused.
    ASSERT_TRUE(JSONUnescapeString(JSONEscapeString(text, full), back));
    EXPECT_EQ(back, text);
  }
  struct Case {
    const char* body;
    const char* text;  // nullptr: refused
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"(\u00e9\u00E9)", "\xC3\xA9\xC3\xA9"},
           {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
           {R"(\ud83d x)", "\xEF\xBF\xBD x"},       // lone high surrogate
           {R"(\ude00)", "\xEF\xBF\xBD"},           // lone low surrogate
           {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},  // high surrogate before a non-surrogate
           {R"(\)", nullptr},
           {R"(\x)", nullptr},
           {R"(\u12)", nullptr},
           {R"(\u12G4)", nullptr},
       }) {
    std::string out;
    const bool ok = JSONUnescapeString(c.body, out);
    EXPECT_EQ(ok, c.text != nullptr) << c.body;
    if (ok && c.text) {
      EXPECT_EQ(out, c.text) << c.body;
    }
  }
}

TEST(TqirJSON, ObjectsAndArraysAreEmbeddedThroughTheirOwnCalls) {
  auto doc = GetJSONInstance();
  doc->AddObject("o", R"({"x":[1,2],"y":"z"})");
  doc->AddArray("a", R"([{"k":1},[true],"s",null])");
  // Unreadable content still adds the member, with an empty child.
  doc->AddObject("bad", "not json");
  EXPECT_EQ(doc->GetText(), R"({"o":{"x":[1,2],"y":"z"},"a":[{"k":1},[true],"s",null],"bad":{}})");
  EXPECT_EQ(doc->GetNode("a")->GetValue(), R"([{"k":1},[true],"s",null])");
  EXPECT_EQ(doc->GetNode("o")->GetNode("y")->GetValue(), "z");
  EXPECT_EQ(doc->GetNode("a")->GetItem(2)->GetValue(), "s");
  FreeJSONInstance(doc);
  EXPECT_EQ(doc, nullptr);
}

TEST(TqirJSON, NamedListsInsideArraysAreWrittenWithoutNames) {
  TqirJSON doc;
  doc.SetIsArray(true);
  doc.AddArray("inner", "[1]");
  doc.AddObject("obj", R"({"a":1})");
  EXPECT_EQ(doc.GetText(), R"([[1],{"a":1}])");
}

TEST(TqirJSON, ItemsAndNodes) {
  TqirJSON doc;
  doc.Read(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(doc.GetCount(), 3);
  EXPECT_EQ(doc.GetNode("a")->GetValue(), "1");
  EXPECT_EQ(doc.GetItem(3), nullptr);
  EXPECT_THROW(doc.GetItem(-1), std::out_of_range);
  auto kept = doc.GetItem(1);
  auto replacement = std::make_shared<TqirObjectJSON>();
  replacement->SetName("c");
  replacement->SetJSONType(qirJSONBoolean);
  replacement->SetValue("true");
  // The whole node is swapped in, its name included, so the member formerly called "b" is now "c"
  // at the same position.
  doc.SetNode("b", replacement);
  // Index 7 is past the three nodes, so the list neither grows nor changes.
  doc.SetItem(7, replacement);
  EXPECT_EQ(doc.GetText(), R"({"a":1,"c":true,"a":3})");
  doc.Clear();
  EXPECT_EQ(doc.GetText(), "{}");
  EXPECT_EQ(kept->GetValue(), "2");  // a referenced node outlives its document's list
}

// Nodes of one read share their storage: whatever is still referenced keeps
// working after the document is gone, wherever the last reference goes.
TEST(TqirJSON, ReadNodesOutliveTheirDocument) {
  IqirObjectJSON inner, list, later;
  IqirJSON child;
  {
    auto doc = GetJSONInstance();
    doc->Read(R"({"a":{"b":[1,"two",{"c":null}],"long":"a text longer than any short string"},"d":3})");
    inner = doc->GetNode("a");
    list = inner->GetNode("b");
    child = list->GetJSONObject();
    later = doc->GetNode("d");
    // Grown after the read, and read again in place: storage of its own.
    inner->GetJSONObject()->AddPair("added", "x");
    // "d" was read as the number 3; asking for its child turns it into an object node, which this
    // read then fills.
    later->GetJSONObject()->Read(R"({"e":[4,5]})");
    FreeJSONInstance(doc);
  }
  EXPECT_EQ(inner->GetValue(),
            R"({"b":[1,"two",{"c":null}],"long":"a text longer than any short string","added":"x"})");
  EXPECT_EQ(later->GetValue(), R"({"e":[4,5]})");
  inner.reset();
  EXPECT_EQ(list->GetValue(), R"([1,"two",{"c":null}])");
  // The last references are dropped on another thread.
  std::thread([&] {
    // The join comes before the next use of child, so the two threads never touch these nodes at
    // once.
    list.reset();
    later.reset();
  }).join();
  EXPECT_EQ(child->GetCount(), 3);
  EXPECT_EQ(child->GetItem(2)->GetValue(), R"({"c":null})");
  child.reset();
}

TEST(TqirObjectJSON, ScalarAskedForItsChildBecomesAnObject) {
  TqirObjectJSON node;
  node.SetJSONType(qirJSONString);
  // Counting creates no child, so the node is still a string until the next call asks for one.
  EXPECT_EQ(node.GetCount(), 0);
  node.GetJSONObject()->AddPair("k", "v");
  EXPECT_EQ(node.GetJSONType(), qirJSONObject);
  EXPECT_EQ(node.GetValue(), R"({"k":"v"})");
  // Only the child goes; the type stays object, so the value is written from a new empty document.
  node.Clear();
  EXPECT_EQ(node.GetValue(), "{}");
}

}  // namespace
}  // namespace qir
