/*
 * Checks the text that the JSON model writes, mostly by building a small document in memory,
 * writing it as compact or indented text and comparing the result with literal bytes. Sample()
 * supplies the document shared by the compact, file and Python tests, so a change to it also
 * changes their expected texts. Other tests send the output back through the parser, from memory,
 * a stream or a file, and compare the text again. Two tests also write temporary files and run
 * /usr/bin/python3 on them, so that a second JSON reader confirms the values.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "foundation/uXJsonObj.h"

namespace {

// The process id in the name keeps test processes running at the same time from overwriting each
// other's files. An unset or empty TMPDIR falls back to /tmp.
std::string TempPath(const std::string& Name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/xjsonw_" + std::to_string(::getpid()) + "_" + Name;
}

// Appends the command's output, stderr included, to Out without clearing it first. Returns the
// wait status from pclose, so 0 means that the command ran and exited with 0; -1 also covers a
// pipe that could not be opened.
int RunCommand(const std::string& Cmd, std::string& Out) {
  FILE* f = popen((Cmd + " 2>&1").c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) Out.append(buf, n);
  return pclose(f);
}

std::unique_ptr<TXJsonObject> Sample() {
  auto o = std::make_unique<TXJsonObject>();
  o->SetString("type", "request");
  o->SetString("id", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  o->SetString("payload", "action=login&user=a\"b\\c/d\t\x01\xC3\xBC");
  o->SetInt("i", -42);
  // The smallest 64-bit value is computed because 9223372036854775808 does not fit a signed
  // literal before the minus sign is applied.
  o->SetLong("l", -9223372036854775807LL - 1);
  o->SetULong("u", 18446744073709551615ULL);
  o->SetFloat("f", 0.1);
  o->SetBool("b", false);
  o->SetObject("n", nullptr);
  // Dates count days from 1899-12-30, with the time as a fraction: 45336 is 2024-02-14 and .5 is
  // noon.
  o->SetUtcDateTime("d", 45336.5);
  TXJsonArray* a = o->GetArray("list");
  a->Add(1);
  a->AddObject()->SetString("k", "v");
  a->AddArray();
  a->AddObject();
  // A null array pointer is written as [], while the null object stored under "n" above is written
  // as null.
  a->Add(std::unique_ptr<TXJsonArray>());
  return o;
}

TEST(JsonWriter, Compact) {
  EXPECT_EQ(TXJsonObject().ToJSON(), "{}");
  EXPECT_EQ(TXJsonArray().ToJSON(), "[]");
  // Members must appear in the order Sample() sets them. The literal is split because a raw string
  // would keep \xC3 as four characters instead of one byte.
  EXPECT_EQ(Sample()->ToJSON(),
            R"({"type":"request","id":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}",)"
            R"("payload":"action=login&user=a\"b\\c/d\t\u0001)"
            "\xC3\xBC"
            R"(","i":-42,"l":-9223372036854775808,"u":18446744073709551615,"f":0.1,"b":false,"n":null,)"
            R"("d":"2024-02-14T12:00:00.000Z","list":[1,{"k":"v"},[],{},[]]})");
  EXPECT_EQ(Sample()->ToString(), Sample()->ToJSON(true));
}

TEST(JsonWriter, Indented) {
  EXPECT_EQ(TXJsonObject().ToJSON(false), "{}\n");
  EXPECT_EQ(TXJsonArray().ToJSON(false), "[]\n");
  TXJsonObject o;
  o.SetInt("a", 1);
  TXJsonArray* b = o.GetArray("b");
  b->Add(2);
  b->Add(3);
  EXPECT_EQ(o.ToJSON(false), "{\n\t\"a\": 1,\n\t\"b\": [\n\t\t2,\n\t\t3\n\t]\n}\n");
  TXJsonArray top;
  top.AddObject()->SetString("x", "y");
  top.AddArray();
  top.Add("z");
  EXPECT_EQ(top.ToJSON(false), "[\n\t{\n\t\t\"x\": \"y\"\n\t},\n\t[],\n\t\"z\"\n]\n");
  std::vector<std::string> lines{"kept"};
  // Lines are appended, so "kept" stays in front, and the final newline of the indented text does
  // not produce an extra empty line.
  o.SaveToLines(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"kept", "{", "\t\"a\": 1,", "\t\"b\": [", "\t\t2,", "\t\t3", "\t]", "}"}));
}

TEST(JsonWriter, Escaping) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},         {"\"\\\t\x01", R"("\"\\\t\u0001")"},
      {"/\xC3\xBC", "\"/\xC3\xBC\""}, {std::string("\0\x1f\b\f\n\r", 6), R"("\u0000\u001f\b\f\n\r")"},
      {"\x7f", "\"\x7f\""},           {"0123456789abcdef\"0123456789abcdef", R"("0123456789abcdef\"0123456789abcdef")"},
  };
  // Each text is tried both as a value and as a member name, since both need the same escaping.
  for (auto& c : cases) {
    TXJsonArray a;
    a.Add(c.in);
    EXPECT_EQ(a.ToJSON(), "[" + c.out + "]");
    TXJsonObject o;
    o.SetInt(c.in, 1);
    EXPECT_EQ(o.ToJSON(), "{" + c.out + ":1}");
  }
}

TEST(JsonWriter, NonFiniteFloatsAreNull) {
  TXJsonArray a;
  a.Add(std::numeric_limits<double>::infinity());
  a.Add(-std::numeric_limits<double>::infinity());
  a.Add(std::nan(""));
  // 1e300 is a finite number but no representable date, and it is written as null here instead of
  // raising an error.
  a.AddDateTime(1e300);
  EXPECT_EQ(a.ToJSON(), "[null,null,null,null]");
}

TEST(JsonWriter, Utf8BytesAndStreams) {
  TXJsonArray a;
  a.Add("\xC3\xBC");
  std::vector<std::uint8_t> bytes;
  a.ToUtf8JSON(bytes);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'[', '"', 0xC3, 0xBC, '"', ']'}));
  EXPECT_EQ(a.ToUtf8JSON(), "[\"\xC3\xBC\"]");

  // The array is captured by reference, so calls after the next Add write the longer array.
  auto saved = [&](std::optional<TJsonEncoding> Enc, bool NoBom) {
    std::ostringstream s;
    a.SaveToStream(s, true, Enc, NoBom);
    return s.str();
  };
  EXPECT_EQ(saved(std::nullopt, true), "[\"\xC3\xBC\"]");
  EXPECT_EQ(saved(TJsonEncoding::UTF8, true), "[\"\xC3\xBC\"]");
  EXPECT_EQ(saved(TJsonEncoding::UTF8, false), "\xEF\xBB\xBF[\"\xC3\xBC\"]");
  // Twelve bytes are the two-byte mark plus five UTF-16 units. The mark is written although NoBom
  // is true; that flag drops it for UTF-8 only.
  EXPECT_EQ(saved(TJsonEncoding::UTF16LE, true), std::string("\xFF\xFE[\0\"\0\xFC\0\"\0]\0", 12));
  EXPECT_EQ(saved(TJsonEncoding::UTF16BE, true), std::string("\xFE\xFF\0[\0\"\0\xFC\0\"\0]", 12));
  // Without an encoding, NoBom decides the format: true gave UTF-8 above, false gives ANSI.
  EXPECT_EQ(saved(std::nullopt, false), "[\"\xFC\"]");  // ANSI
  a.Add("\xE2\x82\xAC\xE4\xB8\x80");                    // euro sign maps, the CJK character does not
  EXPECT_EQ(saved(TJsonEncoding::ANSI, true), "[\"\xFC\",\"\x80?\"]");

  // Every encoding reads back.
  for (auto enc : {TJsonEncoding::UTF8, TJsonEncoding::UTF16LE, TJsonEncoding::UTF16BE}) {
    // The mark is kept so that the reader can recognise the encoding. ANSI could not pass this
    // check, because the CJK character has already become '?'.
    std::istringstream in(saved(enc, false));
    EXPECT_EQ(TXJsonBaseObject::ParseFromStream(in)->ToJSON(), a.ToJSON());
  }
}

TEST(JsonWriter, LargeOutputIsWrittenInPieces) {
  TXJsonArray a;
  std::string chunk(1000, 'x');
  // The appended number makes each of the 3000 entries distinct, so a lost, repeated or swapped
  // piece in the three megabytes of output would show.
  for (int i = 0; i < 3000; ++i) a.Add(chunk + std::to_string(i));
  std::ostringstream s;
  a.SaveToStream(s, false, TJsonEncoding::UTF8);
  EXPECT_EQ(s.str(), a.ToJSON(false));
}

TEST(JsonWriter, FileRoundTrip) {
  std::string path = TempPath("doc.json");
  auto doc = Sample();
  doc->SaveToFile(path, false, TJsonEncoding::UTF16LE, false);
  auto back = TXJsonBaseObject::ParseFromFile(path);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->ToJSON(), doc->ToJSON());
  TXJsonObject o;
  o.LoadFromFile(path);
  EXPECT_EQ(o.ToJSON(), doc->ToJSON());
  std::remove(path.c_str());
  EXPECT_THROW(TXJsonBaseObject::ParseFromFile(path), std::system_error);
}

// python3 -m json.tool accepts both forms; json.loads of them gives the
// same values as the document we built.
TEST(JsonWriter, PythonReadsCompactAndIndented) {
  auto doc = Sample();
  // GetArray creates the missing "deep" member, so the list ends with {"deep":[[2.5e-7]]}, as the
  // Python check expects.
  doc->GetArray("list")->AddObject()->GetArray("deep")->AddArray()->Add(2.5e-7);
  for (bool compact : {true, false}) {
    std::string path = TempPath(compact ? "c.json" : "i.json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Python opens it.
    std::ofstream(path, std::ios::binary) << doc->ToJSON(compact);
    std::string out;
    EXPECT_EQ(RunCommand("/usr/bin/python3 -m json.tool " + path, out), 0) << out;
    out.clear();
    // The shell passes the script unchanged between single quotes, so the script itself must not
    // contain one. Python integers are unbounded, which makes the 64-bit limits compare exactly.
    std::string check =
        "/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
        "assert d[\"payload\"]==\"action=login&user=a\\\"b\\\\c/d\\t\\x01\\u00fc\", d; "
        "assert d[\"u\"]==2**64-1 and d[\"l\"]==-2**63 and d[\"n\"] is None; "
        "assert d[\"list\"]==[1,{\"k\":\"v\"},[],{},[],{\"deep\":[[2.5e-7]]}], d[\"list\"]' ";
    EXPECT_EQ(RunCommand(check + path, out), 0) << out;
    std::remove(path.c_str());
  }
}

// Every code point (surrogates excluded) survives our writer and reader,
// and python3 reads the same text from our output.
TEST(JsonWriter, EscapingRoundTripsEveryCodePoint) {
  // Encodes one code point as UTF-8. For example, 0x20AC takes the three-byte branch and gives E2
  // 82 AC.
  auto append = [](std::string& S, char32_t C) {
    if (C < 0x80) {
      S += static_cast<char>(C);
    } else if (C < 0x800) {
      S += static_cast<char>(0xC0 | (C >> 6));
      S += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      S += static_cast<char>(0xE0 | (C >> 12));
      S += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      S += static_cast<char>(0x80 | (C & 0x3F));
    } else {
      S += static_cast<char>(0xF0 | (C >> 18));
      S += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
      S += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      S += static_cast<char>(0x80 | (C & 0x3F));
    }
  };
  TXJsonArray a;
  std::string s;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    append(s, c);
    // Ends a string at each code point whose low 12 bits are all set. The last one, 0x10FFFF,
    // qualifies, so nothing remains after the loop; 0xDFFF is skipped above, so that string runs
    // on to 0xEFFF.
    if ((c & 0xFFF) == 0xFFF) {
      a.Add(std::move(s));
      // A moved-from string has an unspecified value, so it must be cleared before it is filled
      // again.
      s.clear();
    }
  }
  std::string json = a.ToJSON();
  auto back = TXJsonBaseObject::ParseUtf8(json);
  ASSERT_NE(back, nullptr);
  auto* b = dynamic_cast<TXJsonArray*>(back.get());
  ASSERT_EQ(b->Count(), a.Count());
  for (int i = 0; i < a.Count(); ++i) ASSERT_EQ(b->GetString(i), a.GetString(i)) << i;
  // The same through the UTF-16 reader.
  std::ostringstream u16;
  // In UTF-16, code points above 0xFFFF take two units, so this pass also covers joining surrogate
  // pairs.
  a.SaveToStream(u16, true, TJsonEncoding::UTF16LE, false);
  std::istringstream in(u16.str());
  EXPECT_EQ(TXJsonBaseObject::ParseFromStream(in)->ToJSON(), json);

  std::string path = TempPath("cp.json"), out;
  std::ofstream(path, std::ios::binary) << json;
  std::string check =
      "/usr/bin/python3 -c 'import json,sys; d=\"\".join(json.load(open(sys.argv[1],encoding=\"utf-8\"))); "
      "e=\"\".join(chr(c) for c in range(0x110000) if not 0xD800<=c<=0xDFFF); "
      "sys.exit(0 if d==e else 1)' ";
  EXPECT_EQ(RunCommand(check + path, out), 0) << out;
  std::remove(path.c_str());
}

}  // namespace
