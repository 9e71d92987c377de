/*
 * Checks the JSON reader from the outside: literal, mutated and generated texts go in, and the
 * resulting tree, its written text or the thrown error is compared with what is expected. A test
 * usually parses with P, views the result through Obj or Arr, and uses ErrorOf where a failure is
 * wanted. Beyond hand-written tables, results are measured against strtod, against the reader's
 * own slower token path, and against python3's json module run as a child process on temporary
 * files. The random generators have fixed seeds, so a failing input comes up again on the next
 * run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "testing/CollidingNames.h"
#include "foundation/uXJsonObj.h"
#include "foundation/uXJsonObj_Text.h"

namespace {

// The caller owns the returned tree. Blank text gives null without an error, so a test has to
// check for null before it uses the result.
std::unique_ptr<TXJsonBaseObject> P(std::string_view S) { return TXJsonBaseObject::ParseUtf8(S); }

// The raw pointer stays owned by D and dies with it. The cast gives null both for a null document
// and for one of the other kind, so a single check against nullptr covers both. Passing a
// temporary is fine as long as the pointer is used within the same full expression.
TXJsonObject* Obj(const std::unique_ptr<TXJsonBaseObject>& D) { return dynamic_cast<TXJsonObject*>(D.get()); }
TXJsonArray* Arr(const std::unique_ptr<TXJsonBaseObject>& D) { return dynamic_cast<TXJsonArray*>(D.get()); }

// Parses and returns the error (message, line, column), or "" when none.
struct ParseError {
  std::string Msg;
  // All three stay 0 when nothing was thrown. Reported lines and columns start at 1, so a zero
  // line also means that there was no error.
  std::int64_t Line = 0, Column = 0, Position = 0;
};
// Catches just the parser's own exception type. Any other exception passes through and fails the
// calling test, so a wrong kind of error can't be mistaken for a syntax error.
ParseError ErrorOf(std::string_view S) {
  try {
    P(S);
  } catch (const EJsonParserException& e) {
    return {e.what(), e.LineNum(), e.Column(), e.Position()};
  }
  return {};
}

TEST(JsonReader, DocumentKinds) {
  EXPECT_EQ(P("   "), nullptr);
  EXPECT_EQ(P(""), nullptr);
  // A null buffer counts as no text even though a length of 5 is claimed, so the length must not
  // lead to a read.
  EXPECT_EQ(TXJsonBaseObject::ParseUtf8Bytes(nullptr, 5), nullptr);
  EXPECT_EQ(TXJsonBaseObject::ParseUtf8Bytes("{}", 0), nullptr);
  // A length of -1 means that the text runs up to its terminating zero.
  EXPECT_NE(Obj(TXJsonBaseObject::ParseUtf8Bytes("{\"a\":1}", -1)), nullptr);
  auto a = P(" \n [1,2]");
  ASSERT_NE(Arr(a), nullptr);
  EXPECT_EQ(Arr(a)->Count(), 2);
  EXPECT_EQ(Arr(a)->GetType(0), jdtInt);
  // Members: identifiers, duplicates kept, trailing text ignored.
  auto o = P("{a:abc, \"b\" : [] , c:{}}xyz");
  ASSERT_NE(Obj(o), nullptr);
  EXPECT_EQ(Obj(o)->GetString("a"), "abc");
  // A nested container points back to the object that holds it, here the root.
  EXPECT_EQ(Obj(o)->GetArray("b")->Parent(), o.get());
  // Writing normalises the text: the bare names a and c gain quotes, the spaces go, and the xyz
  // after the closing brace leaves no trace.
  EXPECT_EQ(o->ToJSON(), R"({"a":"abc","b":[],"c":{}})");
}

TEST(JsonReader, SyntaxErrors) {
  // The column is the one just after the offending token, not its start: in "[1 2]" the 2 is the
  // fourth character and column 5 is reported. At the end of the text it is one past the last
  // character, so the six characters of {"a":1 give 7. The last row shows that the token after a
  // complete document is still read: loose words there are ignored, but a string left open is an
  // error.
  struct {
    const char* text;
    const char* msg;
    std::int64_t line, column;
  } cases[] = {
      {"123", "Expected \"{\" but found value (1, 4)", 1, 4},
      {"{a:1,}", "Expected value but found \"}\" (1, 7)", 1, 7},
      {"[1,]", "Expected value but found \"]\" (1, 5)", 1, 5},
      {"{\"a\" 1}", "Expected \":\" but found value (1, 7)", 1, 7},
      {"{\"a\":1", "Unexpected end of file where \"}\" was expected (1, 7)", 1, 7},
      {"[1 2]", "Expected \",\" but found value (1, 5)", 1, 5},
      {"{\"a\":}", "Expected value but found \"}\" (1, 7)", 1, 7},
      {"{\"a\":\"x\ny\"}", "Invalid character in string (1, 9)", 1, 9},
      {"{\"a\":\"abc", "String not closed (1, 10)", 1, 10},
      {"{\"a\":\"\\u12G4\"}", "Invalid hex number \"G\" (1, 12)", 1, 12},
      {"{\r\n\"a\":1,\r\n\"b\":#}", "Expected value but found invalid symbol (3, 6)", 3, 6},
      {"{\n\n  x", "Unexpected end of file where \":\" was expected (3, 4)", 3, 4},
      {"{1:2}", "Expected identifier but found value (1, 3)", 1, 3},
      {"[-]", "Expected value but found invalid symbol (1, 3)", 1, 3},
      {"[.5]", "Expected value but found invalid symbol (1, 3)", 1, 3},
      {"[1e]", "Expected value but found invalid symbol (1, 4)", 1, 4},
      {"{a:1}\"open", "String not closed (1, 11)", 1, 11},
  };
  for (auto& c : cases) {
    // The position is part of the message as well as of the exception's fields, so both are
    // compared and can't drift apart.
    ParseError e = ErrorOf(c.text);
    EXPECT_EQ(e.Msg, c.msg) << c.text;
    EXPECT_EQ(e.Line, c.line) << c.text;
    EXPECT_EQ(e.Column, c.column) << c.text;
  }
  // Missing ":" in the CR LF case reports the third line.
  EXPECT_EQ(ErrorOf("{\r\n\"a\":1,\r\n\"b\"}").Line, 3);
}

TEST(JsonReader, NumberKinds) {
  // The jdtInt limit is not the 32-bit range: 999999999 and -1000000000 are jdtInt, while
  // 1000000000 and 2147483647 are already jdtLong. Positive values beyond the signed 64-bit range
  // become jdtULong up to 18446744073709551615, and anything larger, or below
  // -9223372036854775808, becomes jdtFloat. A point or an exponent makes a float even of a whole
  // number, so 2E+2 is a float written as 200. Floats are written with at most 15 significant
  // digits.
  struct {
    const char* text;
    TJsonDataType kind;
    const char* asText;
  } cases[] = {
      {"0", jdtInt, "0"},
      {"-0", jdtInt, "0"},
      {"999999999", jdtInt, "999999999"},
      {"2147483647", jdtLong, "2147483647"},
      {"-2147483648", jdtLong, "-2147483648"},
      {"-1000000000", jdtInt, "-1000000000"},
      {"9223372036854775807", jdtLong, "9223372036854775807"},
      {"9223372036854775808", jdtULong, "9223372036854775808"},
      {"-9223372036854775807", jdtLong, "-9223372036854775807"},
      {"-9223372036854775808", jdtLong, "-9223372036854775808"},
      {"-9223372036854775809", jdtFloat, "-9.22337203685478E18"},
      {"18446744073709551615", jdtULong, "18446744073709551615"},
      {"18446744073709551616", jdtFloat, "1.84467440737096E19"},
      {"92233720368547758080", jdtFloat, "9.22337203685478E19"},
      {"99999999999999999999", jdtFloat, "1E20"},
      {"-18446744073709551615", jdtFloat, "-1.84467440737096E19"},
      {"123456789012345678901234", jdtFloat, "1.23456789012346E23"},
      {"1.5", jdtFloat, "1.5"},
      {"-0.25", jdtFloat, "-0.25"},
      {"1e400", jdtFloat, "1E308"},
      {"-1e400", jdtFloat, "-1E308"},
      {"1e-400", jdtFloat, "0"},
      {"5e-324", jdtFloat, "4.94065645841247E-324"},
      {"1e99999999999999999999", jdtFloat, "1E308"},
      {"2E+2", jdtFloat, "200"},
      {"5e-1", jdtFloat, "0.5"},
      {"0.1234567890123456789", jdtFloat, "0.123456789012346"},
      {"1.", jdtFloat, "1"},
      {"7", jdtInt, "7"},
      {"100000000", jdtInt, "100000000"},
      {"1000000000", jdtLong, "1000000000"},
      {"12e3", jdtFloat, "12000"},
      {"12E-1", jdtFloat, "1.2"},
      {"123456789.5", jdtFloat, "123456789.5"},
  };
  for (auto& c : cases) {
    // The number is wrapped in an array because a bare value is refused as a document, as the
    // first row of SyntaxErrors shows.
    auto d = P(std::string("[") + c.text + "]");
    ASSERT_NE(Arr(d), nullptr) << c.text;
    EXPECT_EQ(Arr(d)->GetType(0), c.kind) << c.text;
    EXPECT_EQ(Arr(d)->GetString(0), c.asText) << c.text;
  }
  // Compares the stored double itself. The table above sees only text cut to 15 digits, which
  // could hide an error in the last bits.
  EXPECT_EQ(Arr(P("[1e400]"))->GetFloat(0), 1e308);
  EXPECT_EQ(Arr(P("[0.1]"))->GetFloat(0), 0.1);
  // This is the smallest normal double, where a sloppy scaling by powers of ten would lose bits or
  // fall to zero.
  EXPECT_EQ(Arr(P("[2.2250738585072014e-308]"))->GetFloat(0), 2.2250738585072014e-308);
  // A mantissa that overflows even under the capped exponent.
  EXPECT_TRUE(std::isinf(Arr(P("[99e308]"))->GetFloat(0)));
  // "01" is two numbers; the parser then wants a comma.
  EXPECT_EQ(ErrorOf("[01]").Msg, "Expected \",\" but found value (1, 4)");
}

// Decimals must come out as the correctly rounded double, whatever their
// length, context and the byte after them.
TEST(JsonReader, DecimalsAgreeWithStrtod) {
  // The fixed texts sit around the 15 to 17 digits that a double can hold, and add exponents in
  // each spelling and very long fractions.
  std::vector<std::string> texts = {"1.5",
                                    "4.35",
                                    "123456789.123456",
                                    "123456789.1234567",
                                    "1234567.12345678",
                                    "1.00000000000001",
                                    "1.000000000000001",
                                    "9.99999999999999",
                                    "99999999.9999999",
                                    "1.7976931348623157",
                                    "2.2250738585072014",
                                    "8.589973e9",
                                    "1.5e3",
                                    "1.5E-3",
                                    "3.25e+2",
                                    "12.0",
                                    "5.000000000000000000000001",
                                    "123456789.12345678901234567890"};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    // The random divisor varies the length of the integer part: a draw of 500000000 divided by
    // 50000 gives 10000, plus 1 is 10001. The added 1 keeps the part from being 0, and it never
    // has more than nine digits.
    std::string t = std::to_string(1 + rng() % 999999999 / (1 + rng() % 100000)) + ".";
    // One to twelve fraction digits, so a text carries up to 21 digits in all, well past what a
    // double can represent.
    for (int n = 1 + static_cast<int>(rng() % 12); n > 0; --n) t += static_cast<char>('0' + rng() % 10);
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    const double want = std::strtod(t.c_str(), nullptr);
    // The same number is followed in turn by a bracket, a comma, a space and a brace, since the
    // byte after it may decide which way it is read.
    for (const std::string& doc : {"[" + t + "]", "[" + t + ",1]", "[" + t + " ]", "{\"a\":" + t + "}"}) {
      auto d = P(doc);
      // v refers into the tree that d owns, so d has to stay alive until the checks below are
      // done.
      const TJsonDataValue& v = Arr(d) ? Arr(d)->GetItem(0) : Obj(d)->GetItem(0);
      EXPECT_EQ(v.Typ(), jdtFloat) << doc;
      // An exact comparison on purpose: a result one unit off in the last place must fail.
      EXPECT_EQ(v.AsFloat(), want) << doc;
    }
  }
}

// Compact text is read through shortcuts (names, colons, short strings and
// decimals without tokens of their own) that a parse reporting progress does
// not take: both must give the same document, or the same error at the same
// place, for valid, broken and truncated text alike.
TEST(JsonReader, ShortcutsReadAsTokensDo) {
  // Folds a parse into one string: the written document, "none" for blank text, or the error with
  // its position. Two runs agree exactly when these strings are equal.
  auto outcome = [](const std::string& S, bool Tokens) {
    // The callback does nothing. Handing over the record at all is what makes the reader take the
    // token path.
    TJsonReaderProgressRec rec = TJsonReaderProgressRec::Init(
        nullptr, [](void*, int, std::int64_t, std::int64_t) {}, -1);
    try {
      auto d = TXJsonBaseObject::ParseUtf8(S, Tokens ? &rec : nullptr);
      return d ? d->ToJSON() : std::string("none");
    } catch (const EJsonParserException& e) {
      return std::string("error ") + e.what() + " @" + std::to_string(e.Position());
    }
  };
  // The first two literals have no comma between them and join into one seed, so there are three.
  // The rng() % 3 below has to follow if one is added.
  const std::string seeds[] = {
      R"([{"id":1,"name":"item 12345","price":1234.56,"qty":7,"tags":["a","bb","ccc"],"note":null},)"
      R"({"id":2,"name":"a name of over sixteen bytes","price":0.5,"qty":-3,"tags":[],"x":{"y":"z"}}])",
      R"({"a":"b","c":"d","e":["f","g","h"],"i":12.25,"j":123456789.123456,"k":1.5e3,"l":"é"})",
      R"({"a" : "b", "c":"d" ,"e":[ "f" , "g"],"h":{},"i":[]})",
  };
  std::mt19937 rng(99);
  // Mostly characters with a meaning in JSON, so that a random edit tends to break or change the
  // structure and not just the inside of a string.
  const char alphabet[] = "{}[],:\"\\-.0123456789eEab ";
  int compared = 0;
  for (const auto& seed : seeds)
    for (std::size_t cut = 0; cut <= seed.size(); ++cut, ++compared) {
      // Cuts the seed at each length from empty to complete, so the text ends once inside each
      // token.
      const std::string t = seed.substr(0, cut);
      ASSERT_EQ(outcome(t, false), outcome(t, true)) << t;
    }
  for (int i = 0; i < 20000; ++i, ++compared) {
    std::string t = seeds[rng() % 3];
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0 && !t.empty(); --k) {
      const std::size_t pos = rng() % t.size();
      // Half of the edits overwrite one character and half remove one or two. erase stops at the
      // end of the text by itself.
      if (rng() % 2)
        t[pos] = alphabet[rng() % (sizeof alphabet - 1)];
      else
        t.erase(pos, 1 + rng() % 2);
    }
    ASSERT_EQ(outcome(t, false), outcome(t, true)) << t;
  }
  // Two errors would compare equal too. This makes sure that the first seed really parses, so that
  // the loops above compared documents as well.
  EXPECT_EQ(outcome(seeds[0], false).substr(0, 9), "[{\"id\":1,");
}

TEST(JsonReader, Strings) {
  struct {
    const char* json;
    // The expected value as UTF-8 bytes. Some literals are split in two because a letter such as b
    // or A right after \xFF or \xBD would be taken as a further hexadecimal digit.
    const char* value;
  } cases[] = {
      {R"(["\u00e9"])", "\xC3\xA9"},
      {R"(["\u00E9x"])", "\xC3\xA9x"},
      {R"(["\q"])", "q"},
      {R"(["\"\\\/\b\f\n\r\t"])", "\"\\/\b\f\n\r\t"},
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {R"(["\ud83d"])", "\xEF\xBF\xBD"},
      {R"(["\ud83dx"])", "\xEF\xBF\xBDx"},
      {R"(["\ude00\ud83d"])", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"(["\ud83d\n"])", "\xEF\xBF\xBD\n"},
      {R"(["\ud83d\u0041"])",
       "\xEF\xBF\xBD"
       "A"},
      {R"(["\u12"])", "12"},
      {"[\"\\u\"]", ""},
      {"[\"tab\there\"]", "tab\there"},
      {"[\"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\"]", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // Ill-formed UTF-8: each bad byte becomes U+FFFD.
      {"[\"a\xFF"
       "b\"]",
       "a\xEF\xBF\xBD"
       "b"},
      {"[\"\xC3\"]", "\xEF\xBF\xBD"},
      {"[\"\xED\xA0\x80\"]", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"[\"\xC0\xAF\"]", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"[\"\\\xC3\xA9\"]", "\xC3\xA9"},
  };
  for (auto& c : cases) {
    auto d = P(c.json);
    ASSERT_NE(Arr(d), nullptr) << c.json;
    EXPECT_EQ(Arr(d)->GetString(0), c.value) << c.json;
  }
}

TEST(JsonReader, LongStringsKeepEveryByte) {
  // Three megabytes and five bytes, an uneven length, so that an error at the end of a block copy
  // can't hide behind a round size.
  std::string big(3 * 1024 * 1024 + 5, 'A');
  // Puts a changing letter at every 77th byte (a at 0, z at 77, y at 154), so that a lost,
  // repeated or shifted block shows in the comparison. A run of equal letters would not reveal it.
  for (std::size_t i = 0; i < big.size(); i += 77) big[i] = static_cast<char>('a' + i % 26);
  std::string text = "{\"type\":\"auth\",\"zip\":\"" + big + "\",\"x\":1}";
  auto d = P(text);
  EXPECT_EQ(Obj(d)->GetString("zip"), big);
  EXPECT_EQ(Obj(d)->GetInt("x"), 1);
  // An escape near the end of a long run.
  std::string withEscape = big + "\\n" + "tail";
  d = P("[\"" + withEscape + "\"]");
  EXPECT_EQ(Arr(d)->GetString(0), big + "\ntail");
}

// Objects in a row usually repeat their names; ones that differ at the same
// place (by one letter, by case, by length, nested) keep their own names.
TEST(JsonReader, NamesOfObjectsInARow) {
  // Each expected text equals its input, so a name wrongly carried over from the object before
  // would show up in the written result.
  const struct {
    const char* text;
    const char* written;
  } cases[] = {
      {R"([{"ab":1,"cd":2},{"ab":3,"cd":4}])", R"([{"ab":1,"cd":2},{"ab":3,"cd":4}])"},
      {R"([{"ab":1},{"ac":2},{"ab":3}])", R"([{"ab":1},{"ac":2},{"ab":3}])"},
      {R"([{"a":1},{"A":2},{"a":3}])", R"([{"a":1},{"A":2},{"a":3}])"},
      {R"([{"a":1},{"ab":2},{"":3},{"a":4}])", R"([{"a":1},{"ab":2},{"":3},{"a":4}])"},
      {R"({"x":{"x":{"y":1}},"y":{"y":2,"x":3}})", R"({"x":{"x":{"y":1}},"y":{"y":2,"x":3}})"},
      {R"([{"kA":1},{"kA":2},{"kB":3}])", R"([{"kA":1},{"kA":2},{"kB":3}])"},
  };
  for (const auto& c : cases) {
    auto doc = TXJsonBaseObject::ParseUtf8(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(doc->ToJSON(), c.written) << c.text;
  }
}

TEST(JsonReader, NestingIsBounded) {
  // One level fewer than the limit. The brackets added in the next line bring it to exactly
  // JsonMaxDepth levels, which must still parse.
  std::string ok = std::string(JsonMaxDepth - 1, '[') + std::string(JsonMaxDepth - 1, ']');
  EXPECT_NE(P("[" + ok + "]"), nullptr);
  // Arrays and objects count towards the same limit, so each is tried alone.
  for (std::string open : {"[", "{\"a\":"}) {
    std::string deep;
    // One level too many, and never closed. The depth has to be reported before the reader gets to
    // complain about the missing end.
    for (int i = 0; i < JsonMaxDepth + 1; ++i) deep += open;
    ParseError e = ErrorOf(deep);
    // The 512 is spelled out here, so a change of JsonMaxDepth needs a change of this text too.
    EXPECT_NE(e.Msg.find("Nesting deeper than 512 levels"), std::string::npos) << e.Msg;
  }
  // 100 kB of "[" from the wire: an error, not a stack overflow.
  EXPECT_NE(ErrorOf(std::string(100000, '[')).Msg, "");
}

TEST(JsonReader, Utf16Text) {
  // The leading control character is skipped like white space. The é is a raw UTF-16 unit, while
  // the doubled backslashes leave two JSON escapes for the reader to join into one character.
  auto d = TXJsonBaseObject::Parse(u"\x01 {\"a\":\"\u00e9\\ud83d\\ude00\", b:[1,2.5,true,null]}");
  ASSERT_NE(Obj(d), nullptr);
  EXPECT_EQ(Obj(d)->GetString("a"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(d->ToJSON(), "{\"a\":\"\xC3\xA9\xF0\x9F\x98\x80\",\"b\":[1,2.5,true,null]}");
  // A raw surrogate pair joins; a lone one becomes U+FFFD.
  std::u16string raw = u"[\"";
  raw += char16_t(0xD83D);
  raw += char16_t(0xDE00);
  raw += char16_t(0xD800);
  raw += u"\"]";
  EXPECT_EQ(Arr(TXJsonBaseObject::Parse(raw))->GetString(0), "\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(TXJsonBaseObject::Parse(u"\t\r\n "), nullptr);
  // No line counting: the column runs from the start of the text.
  try {
    TXJsonBaseObject::Parse(u"{\n\n a 1}");
    FAIL();
  } catch (const EJsonParserException& e) {
    EXPECT_STREQ(e.what(), "Expected \":\" but found value (1, 8)");
  }
  // With length -1 the reader stops at the embedded zero, so the second array is never seen.
  const char16_t* z = u"[7]\0[8]";
  EXPECT_EQ(Arr(TXJsonBaseObject::Parse(z, -1))->GetInt(0), 7);
}

TEST(JsonReader, FromMethodsNeedTheSameKind) {
  TXJsonObject o;
  o.SetInt("old", 1);
  // Reading into an object replaces its members and does not merge them: "old" is gone afterwards.
  o.FromUtf8JSON("{\"new\":2}");
  EXPECT_EQ(o.ToJSON(), "{\"new\":2}");
  EXPECT_THROW(o.FromUtf8JSON("[1]"), EJsonParserException);
  TXJsonArray a;
  a.FromJSON(u"[1,\"x\"]");
  EXPECT_EQ(a.ToJSON(), "[1,\"x\"]");
}

TEST(JsonReader, EncodingDetection) {
  // Enc left empty asks for detection. NoBom says whether text without a mark is taken as UTF-8.
  auto parse = [](std::string Bytes, std::optional<TJsonEncoding> Enc = std::nullopt, bool NoBom = true) {
    std::istringstream in(Bytes);
    auto d = TXJsonBaseObject::ParseFromStream(in, Enc, NoBom);
    return d ? d->ToJSON() : std::string("none");
  };
  EXPECT_EQ(parse("\xEF\xBB\xBF[\"\xC3\xA9\"]"), "[\"\xC3\xA9\"]");
  // The explicit length 12 is needed because these bytes contain zeros, which would end a plain C
  // string at once.
  EXPECT_EQ(parse(std::string("\xFF\xFE[\0\"\0\xE9\0\"\0]\0", 12)), "[\"\xC3\xA9\"]");
  EXPECT_EQ(parse(std::string("\xFE\xFF\0[\0\"\0\xE9\0\"\0]", 12)), "[\"\xC3\xA9\"]");
  // Windows-1252 when UTF-8 is not assumed.
  EXPECT_EQ(parse("[\"\x80\xE9\"]", std::nullopt, false), "[\"\xE2\x82\xAC\xC3\xA9\"]");
  EXPECT_EQ(parse("[\"\x80\"]", TJsonEncoding::ANSI), "[\"\xE2\x82\xAC\"]");
  // Marks are compared only over the bytes present.
  EXPECT_EQ(parse("\xFF\xFE"), "none");
  EXPECT_EQ(parse(std::string("\xFF\xFE\x20\0", 4)), "none");
  EXPECT_THROW(parse("\xEF\xBB"), EJsonParserException);  // not read as a 3-byte mark
  EXPECT_EQ(parse(""), "none");
  // The UTF-32 marks are refused. The first one begins with the same two bytes as the
  // little-endian UTF-16 mark, so it takes all four bytes to tell them apart: FF FE 20 00 above is
  // UTF-16 text with a single space.
  EXPECT_THROW(parse(std::string("\xFF\xFE\0\0", 4)), EJsonException);
  EXPECT_THROW(parse(std::string("\0\0\xFE\xFF", 4)), EJsonException);
  // Three bytes leave half a UTF-16 unit after the mark, which is an encoding error and not a
  // syntax error.
  EXPECT_THROW(parse(std::string("\xFF\xFE\x20", 3)), EEncodingError);

  std::vector<std::uint8_t> bytes = {'x', '[', '1', ']', 'y'};
  // Starts at byte 1 and takes 3 bytes, so the x and the y are never looked at.
  EXPECT_EQ(TXJsonBaseObject::Parse(bytes, std::nullopt, 1, nullptr, 3)->ToJSON(), "[1]");
  // A count that runs past the end of the five bytes gives null instead of reading what is there.
  // So does a start at the very end with the count left open.
  EXPECT_EQ(TXJsonBaseObject::Parse(bytes, std::nullopt, 1, nullptr, 9), nullptr);
  EXPECT_EQ(TXJsonBaseObject::Parse(bytes, std::nullopt, 5, nullptr, -1), nullptr);
}

TEST(JsonReader, Progress) {
  struct Call {
    int pct;
    std::int64_t pos, size;
  };
  std::vector<Call> calls;
  // The lambda can't capture, since it is passed as a plain function pointer. The list travels
  // through the untyped first argument and is cast back inside.
  auto rec = TJsonReaderProgressRec::Init(&calls, [](void* D, int Pct, std::int64_t Pos, std::int64_t Size) {
    static_cast<std::vector<Call>*>(D)->push_back({Pct, Pos, Size});
  });
  std::string text = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]";
  TXJsonBaseObject::ParseUtf8(text, &rec);
  // At least one report between the first and the last, otherwise the check for rising percentages
  // below would have nothing to compare.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front().pct, 0);
  EXPECT_EQ(calls.back().pct, 100);
  EXPECT_EQ(calls.back().pos, static_cast<std::int64_t>(text.size()));
  // The last call is left out: only the percentages before it must strictly rise.
  for (std::size_t i = 1; i + 1 < calls.size(); ++i) EXPECT_GT(calls[i].pct, calls[i - 1].pct);
  calls.clear();
  rec.Threshold = -1;
  TXJsonBaseObject::ParseUtf8(text, &rec);
  EXPECT_EQ(calls.size(), 2u);  // start and end only
}

// Random and truncated input never crashes (run under ASan in CI).
TEST(JsonReader, RandomAndTruncatedInput) {
  // The first seed is valid, the second is full of broken tokens, and the third has deep nesting
  // and surrogate escapes.
  const std::string seeds[] = {
      R"({"type":"auth","token":"abc\u00e9\ud83d\ude00","n":[1,-2.5e10,18446744073709551616,true,null,{}]})",
      "[\"\\u12\",\"\xC3\",{a:b},-,.5,1e,\"\\q\"]",
      "{\"a\":[[[[{\"b\":\"\\ud800\\udc00\"}]]]],\"c\":\"\xF0\x9F\x98\x80\"}",
  };
  std::mt19937 rng(12345);
  // Includes stray bytes of UTF-8 sequences, so edits also produce ill-formed text. The
  // terminating zero is excluded by the - 1 at each use.
  const char alphabet[] = "{}[],:\"\\-.0123456789eEuatrfnl \n\r\xC3\xA9\xFF";
  int parsed = 0;
  for (const auto& seed : seeds) {
    for (std::size_t cut = 0; cut <= seed.size(); ++cut) {
      try {
        if (P(seed.substr(0, cut))) ++parsed;
      } catch (const EJsonException&) {
      }
    }
  }
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[rng() % 3];
    int edits = 1 + static_cast<int>(rng() % 4);
    // The check for an empty text comes before the draw, because rng() % 0 would be undefined.
    for (int k = 0; k < edits && !s.empty(); ++k) {
      std::size_t pos = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[pos] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          s.erase(pos, 1 + rng() % 3);
          break;
        default:
          s.insert(pos, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      }
    }
    try {
      auto d = P(s);
      if (d) {
        ++parsed;
        auto again = P(d->ToJSON());  // whatever parses, writes valid JSON
        ASSERT_NE(again, nullptr) << s;
        // Writing has to be stable: reading our own output and writing it again must give the same
        // bytes.
        EXPECT_EQ(again->ToJSON(), d->ToJSON());
      }
    } catch (const EJsonException&) {
    }
  }
  // Guards against a run in which nearly everything is rejected and the round trip is hardly
  // tried.
  EXPECT_GT(parsed, 100);
}

// ---- python3's json module as the oracle ----

std::string TempPath(const std::string& Name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/xjson_" + std::to_string(::getpid()) + "_" + Name;
}

// Returns the status from pclose, 0 for a clean exit, or -1 if the shell could not be started.
// Output is appended to Out, so a caller that reuses the string has to clear it first.
int RunPython(const std::string& Script, const std::string& Args, std::string& Out) {
  std::string path = TempPath("script.py");
  // The unnamed stream closes at the end of this statement, so the whole script is on disk before
  // python3 opens it.
  std::ofstream(path) << Script;
  // Errors are sent to the same pipe, so a Python traceback ends up in the message of the failing
  // check.
  std::string cmd = "/usr/bin/python3 " + path + " " + Args + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) Out.append(buf, n);
  int rc = pclose(f);
  std::remove(path.c_str());
  return rc;
}

std::vector<std::string> ReadLines(const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Compares two files line by line and exits with 1 on a mismatch. Booleans are tested first
// because Python counts them as integers. Two integers must be equal, but a pair with a float may
// differ by 1e-14 relative, as our floats are written with only 15 significant digits. Objects
// must also have their names in the same order.
const char* kCompare = R"PY(
import json, math, sys
def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if isinstance(a, int) and isinstance(b, int):
            return a == b
        return math.isclose(float(a), float(b), rel_tol=1e-14, abs_tol=0.0)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    return type(a) == type(b) and a == b
src = open(sys.argv[1], encoding='utf-8').read().split('\n')
ours = open(sys.argv[2], encoding='utf-8').read().split('\n')
bad = 0
for i, (s, o) in enumerate(zip(src, ours)):
    if not s:
        continue
    if not same(json.loads(s), json.loads(o)):
        bad += 1
        print('MISMATCH', i, s[:200], o[:200])
print('compared', len(src), 'bad', bad)
sys.exit(1 if bad else 0)
)PY";

// python3 generates random documents; we parse and write each; python3
// compares its reading of both texts.
TEST(JsonReader, AgreesWithPythonJson) {
  // Writes 400 documents, one per line, in turn an object and an array. Numbers are drawn from
  // each range that gets a kind of its own in the reader, and from beyond them. Replacing line
  // feeds in an indented document touches only its layout, since json.dumps escapes those inside
  // strings.
  const char* gen = R"PY(
import json, random, sys
r = random.Random(7)
def text():
    pool = ['a', 'Z', ' ', '"', '\\', '/', '\n', '\t', '\x01', '\x7f', '\u00e9', '\u20ac', '\U0001F600', '\ufeff', 'key']
    return ''.join(r.choice(pool) for _ in range(r.randint(0, 12)))
def num():
    k = r.randint(0, 7)
    if k == 0: return r.randint(-2**31, 2**31 - 1)
    if k == 1: return r.randint(-2**63, 2**63 - 1)
    if k == 2: return r.randint(2**63, 2**64 - 1)
    if k == 3: return r.randint(2**64, 10**30)
    if k == 4: return r.uniform(-1e6, 1e6)
    if k == 5: return r.choice([0.1, 1e-300, 1.5e308, 5e-324, -0.0, 123456789.125])
    if k == 6: return r.random() * 10 ** r.randint(-30, 30)
    return r.randint(-9, 9)
def value(d):
    k = r.randint(0, 9 if d < 5 else 5)
    if k <= 1: return text()
    if k <= 3: return num()
    if k == 4: return r.choice([True, False])
    if k == 5: return None
    if k <= 7: return [value(d + 1) for _ in range(r.randint(0, 5))]
    return {text(): value(d + 1) for _ in range(r.randint(0, 5))}
with open(sys.argv[1], 'w', encoding='utf-8') as f:
    for i in range(400):
        doc = [value(0) for _ in range(3)] if i % 2 else {text(): value(0) for _ in range(4)}
        indent = None if i % 3 else r.choice([None, 1, '\t'])
        s = json.dumps(doc, ensure_ascii=(i % 5 == 0), indent=indent)
        f.write(s.replace('\n', ' ') + '\n')
)PY";
  std::string src = TempPath("src.json"), ours = TempPath("ours.json"), out;
  ASSERT_EQ(RunPython(gen, src, out), 0) << out;
  std::ofstream o(ours, std::ios::binary);
  int n = 0;
  for (const auto& line : ReadLines(src)) {
    if (line.empty()) continue;
    auto d = P(line);
    ASSERT_NE(d, nullptr) << line;
    o << d->ToJSON() << '\n';
    ++n;
  }
  // Closing flushes the file before python3 reads it below.
  o.close();
  // Also catches a source file that could not be read, which would give no lines and leave nothing
  // to compare.
  EXPECT_EQ(n, 400);
  out.clear();
  EXPECT_EQ(RunPython(kCompare, src + " " + ours, out), 0) << out;
  std::remove(src.c_str());
  std::remove(ours.c_str());
}

// Member names chosen to share one chain of an unkeyed additive hash cost
// no more name-table steps than ordinary names: 400k of each. Walking the
// shared chain for every name would take about 8e10 steps.
TEST(JsonReader, CollidingMemberNamesParseInLinearTime) {
  constexpr std::size_t kCount = 400000;
  const std::vector<std::string> colliding = jsontest::PairSwapNames(kCount);
  // The names are a real attack on the additive hash: one value for all.
  const std::uint32_t first = jsontest::AdditiveBlockHash(colliding[0]);
  EXPECT_TRUE(std::all_of(colliding.begin(), colliding.end(),
                          [&](const std::string& n) { return jsontest::AdditiveBlockHash(n) == first; }));
  // The names must differ from one another, otherwise the test would measure repeated names and
  // not collisions.
  EXPECT_EQ(std::set<std::string>(colliding.begin(), colliding.end()).size(), kCount);
  const std::string attack = jsontest::ObjectOfNames(colliding);
  // Same count and same name length, so the way the names hash is the only thing that sets the two
  // texts apart.
  const std::string ordinary = jsontest::ObjectOfNames(jsontest::OrdinaryNames(kCount, colliding[0].size()));

  // Counts steps and not time, so the result does not depend on the speed or load of the machine.
  // The counter keeps running, hence the difference between two readings.
  auto steps = [](const std::string& text) {
    const std::uint64_t before = xjson::NameTableSteps();
    auto doc = TXJsonBaseObject::ParseUtf8(text);
    EXPECT_EQ(Obj(doc)->Count(), static_cast<int>(kCount));
    return xjson::NameTableSteps() - before;
  };
  const std::uint64_t s_ordinary = steps(ordinary);
  const std::uint64_t s_attack = steps(attack);
  // At most two steps per name on average, 800000 in all. The bound for the other text follows
  // from it and stays at or below 1601000.
  EXPECT_LE(s_ordinary, 2 * kCount);
  EXPECT_LE(s_attack, 2 * s_ordinary + 1000) << s_attack << " steps against " << s_ordinary;
}

}  // namespace
