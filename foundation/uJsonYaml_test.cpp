/*
 * Checks JsonToYaml and YamlToJson in two ways: against literal expected texts, and against
 * python3's yaml and json modules as an independent reader. Expectations that go through FromYaml
 * compare the model's compact form, so layout does not matter there, while direct calls pin the
 * exact bytes, CR LF included. The oracle tests write numbered files into a TempDir, then
 * RunPython runs a script that walks the same numbers and prints only differences, so an empty
 * result means agreement. They need /usr/bin/python3 with the yaml module, and the files must be
 * complete before the script starts.
 */
#include "foundation/uJsonYaml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/TempDir.h"
#include "foundation/uXJsonObj.h"

namespace {

std::string Compact(std::string_view Json) {
  auto d = TXJsonBaseObject::ParseUtf8(Json);
  return d ? d->ToJSON() : "<none>";
}

// JSON written by YamlToJson, read back by the model's reader.
std::string FromYaml(std::string_view Yaml) { return Compact(YamlToJson(Yaml, 2)); }

// The writing half pins raw text with its line ends; the reading half goes through FromYaml. A
// decimal comma is taken as a point (1,5 becomes 1.5), Booleans are matched in any case, and a key
// with nothing after it is null rather than an empty string, which is why the writer has to spell
// an empty string as ''.
TEST(JsonYaml, PartExamples) {
  EXPECT_EQ(JsonToYaml(R"({"a":1,"b":{"c":true}})", 2), "a: 1\r\nb:\r\n  c: true\r\n");
  EXPECT_EQ(JsonToYaml(R"({"a":[1,2]})", 2), "a:\r\n  - 1\r\n  - 2\r\n");
  EXPECT_EQ(JsonToYaml(R"({"x":""})", 2), "x: ''\r\n");
  EXPECT_EQ(FromYaml("#note\r\ntitle: Demo\r\ncount: 42\r\n"), R"({"title":"Demo","count":42})");
  EXPECT_EQ(FromYaml("v: 1,5"), R"({"v":1.5})");
  EXPECT_EQ(FromYaml("v: TRUE"), R"({"v":true})");
  EXPECT_EQ(FromYaml("v:"), R"({"v":null})");
}

TEST(JsonYaml, ScalarsWritten) {
  struct Row {
    const char* Json;
    const char* Yaml;
  };
  // Text is left bare unless that would change its meaning, then single-quoted with inner quotes
  // doubled; line breaks and control characters need the double-quoted form, whose escapes keep
  // the value on one line. The text "null" stays bare because YamlToJson has no null word. PyYAML
  // would load that line as None, so such a text cannot join the generator's list in
  // WrittenYamlLoadsInPyYaml without causing a mismatch.
  const std::vector<Row> rows = {
      {R"({"v":null})", "v: "},
      {R"({"v":-7})", "v: -7"},
      {R"({"v":18446744073709551615})", "v: 18446744073709551615"},
      {R"({"v":0.125})", "v: 0.125"},
      {R"({"v":false})", "v: false"},
      {R"({"v":"plain text"})", "v: plain text"},
      {R"({"v":"it's"})", "v: it's"},
      {R"({"v":"a:b"})", "v: a:b"},
      {R"({"v":"null"})", "v: null"},  // read back as text by YamlToJson
      {R"({"v":"\u00fc"})", "v: \xC3\xBC"},
      // Texts that would read back as another value or as structure.
      {R"({"v":""})", "v: ''"},
      {R"({"v":"   "})", "v: '   '"},
      {R"({"v":" lead"})", "v: ' lead'"},
      {R"({"v":"12"})", "v: '12'"},
      {R"({"v":"-1.5"})", "v: '-1.5'"},
      {R"({"v":"1,5"})", "v: '1,5'"},
      {R"({"v":"True"})", "v: 'True'"},
      {R"({"v":"FALSE"})", "v: 'FALSE'"},
      {R"({"v":"- item"})", "v: '- item'"},
      {R"({"v":"-"})", "v: '-'"},
      {R"({"v":"#tag"})", "v: '#tag'"},
      {R"({"v":"key: value"})", "v: 'key: value'"},
      {R"({"v":"ends:"})", "v: 'ends:'"},
      {R"({"v":"'quoted'"})", "v: '''quoted'''"},
      {R"({"v":"\"dq\""})", "v: '\"dq\"'"},
      {R"({"v":"two\nlines\t\u0001"})", R"(v: "two\nlines\t\u0001")"},
      // Keys follow the same rule; a key holding ":" is quoted too.
      {R"({"1":1})", "'1': 1"},
      {R"({"a:b":1})", "'a:b': 1"},
      {R"({"":1})", "'': 1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Json);
    // The rows leave out the line end, so it is added here. For the null row this makes "v: " plus
    // CR LF, which pins the blank after the colon.
    EXPECT_EQ(JsonToYaml(r.Json, 2), std::string(r.Yaml) + "\r\n");
    // And back to the same document.
    EXPECT_EQ(FromYaml(JsonToYaml(r.Json, 2)), Compact(r.Json));
  }
}

TEST(JsonYaml, StructuresWritten) {
  // A container inside an item starts on the item's own dash line, and its later entries line up
  // under that first one. With Width 2 the outer dash is in column 2, so [1,2] starts at column 4
  // as "- - 1" and its second item follows on a new line after four spaces.
  EXPECT_EQ(JsonToYaml(R"({"m":[[1,2],[3,[4,5]]]})", 2),
            "m:\r\n  - - 1\r\n    - 2\r\n  - - 3\r\n    - - 4\r\n      - 5\r\n");
  EXPECT_EQ(JsonToYaml(R"({"m":[{"a":1,"b":{"c":2}},{"d":[{"e":3}]}]})", 2),
            "m:\r\n  - a: 1\r\n    b:\r\n      c: 2\r\n  - d:\r\n      - e: 3\r\n");
  EXPECT_EQ(JsonToYaml(R"({"m":[[{"a":1,"b":2}]]})", 2), "m:\r\n  - - a: 1\r\n      b: 2\r\n");
  // Width 4: items keep their content in the nesting column.
  EXPECT_EQ(JsonToYaml(R"({"m":[{"a":1,"b":2}]})", 4), "m:\r\n    -   a: 1\r\n        b: 2\r\n");
  // An empty container item keeps its place as a null item.
  EXPECT_EQ(JsonToYaml(R"({"m":[{},[],1]})", 2), "m:\r\n  -\r\n  -\r\n  - 1\r\n");
  // An empty object has no lines at all; the first row of YamlRead shows the other direction,
  // where empty text reads as {}.
  EXPECT_EQ(JsonToYaml("{}", 2), "");
  EXPECT_THROW(JsonToYaml("[1]", 2), EInvalidCast);
  // Empty input counts as having no object at the top level, so it raises the cast error, while
  // the cut-off text below is a syntax error and raises the parser's exception.
  EXPECT_THROW(JsonToYaml("", 2), EInvalidCast);
  EXPECT_THROW(JsonToYaml("{\"a\":", 2), EJsonParserException);
}

TEST(JsonYaml, YamlRead) {
  struct Row {
    const char* Yaml;
    const char* Json;
  };
  // Numbers are respelled where JSON would not accept them: 007 becomes 7 and +3 becomes 3.
  // 123456789012345678901 is above the 64-bit maximum of 18446744073709551615, so it turns into a
  // floating-point value with 15 significant digits, and 1e999 exceeds the range of a double and
  // stays text. An unclosed quote is an ordinary character. In the row with "- 2" between two
  // keys, the stray item is dropped and the key after it is kept.
  const std::vector<Row> rows = {
      {"", "{}"},
      {"# only a comment\n\n   \n", "{}"},
      {"v: 007", R"({"v":7})"},
      {"v: -0.50", R"({"v":-0.5})"},
      {"v: +3", R"({"v":3})"},
      {"v: 1.5e3", R"({"v":1500})"},
      {"v: 1e999", R"({"v":"1e999"})"},
      {"v: 123456789012345678901", R"({"v":1.23456789012346E20})"},
      {"v: -9223372036854775808", R"({"v":-9223372036854775808})"},
      {"v: fAlSe", R"({"v":false})"},
      {"v: yes", R"({"v":"yes"})"},
      {"v: ''", R"({"v":""})"},
      {"v: 'it''s: here'", R"({"v":"it's: here"})"},
      {"v: '12'", R"({"v":"12"})"},
      {R"(v: "a\tb\u00e9\ud83d\ude00")", "{\"v\":\"a\\tb\xC3\xA9\xF0\x9F\x98\x80\"}"},
      {"v: 'broken", R"({"v":"'broken"})"},
      {"url: http://host:80/x", R"({"url":"http://host:80/x"})"},
      {"'a: b': 1", R"({"a: b":1})"},
      {"a:\n  b:\n    c: 1\n  d: 2\ne: 3", R"({"a":{"b":{"c":1},"d":2},"e":3})"},
      {"a:\n  - 1\n  - x\nb: 2", R"({"a":[1,"x"],"b":2})"},
      {"a:\n- 1\n- 2\nb:", R"({"a":[1,2],"b":null})"},  // items at the key's column
      {"- 1\n- two\n-\n- ''", R"([1,"two",null,""])"},
      {"- - 1\n  - 2\n- - 3", "[[1,2],[3]]"},
      {"- a: 1\n  b: 2\n- a: 3", R"([{"a":1,"b":2},{"a":3}])"},
      {"- a:\n    - x\n  b: 2", R"([{"a":["x"],"b":2}])"},
      {"- a:b\n- 'c: d'", R"(["a:b","c: d"])"},
      {"k:\n  just text", R"({"k":"just text"})"},
      // Lines shallower than the first, or of the other kind, are still read.
      {"  a: 1\nb: 2", R"({"a":1,"b":2})"},
      {"a: 1\n- 2\nb: 3", R"({"a":1,"b":3})"},
      {"a:\t1", R"({"a":1})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Yaml);
    EXPECT_EQ(FromYaml(r.Yaml), r.Json);
  }
  // A document of one scalar is that scalar, not a key without a value.
  EXPECT_EQ(YamlToJson("word", 2), "\"word\"\r\n");
  // The ": " lies inside the quotes, so it must not split the line into key and value.
  EXPECT_EQ(YamlToJson("  'a: b'\n", 2), "\"a: b\"\r\n");
  EXPECT_EQ(YamlToJson("-1.5", 2), "-1.5\r\n");
  // A colon separates only before a blank or at the end of the line. The first one is followed by
  // another colon and belongs to the key; the second ends the line, which gives the key ":" with a
  // null value.
  EXPECT_EQ(YamlToJson("::", 0), "{\r\n\":\": null\r\n}\r\n");
}

TEST(JsonYaml, LineEndsCommentsAndOutputForm) {
  const std::string lf = "# head\ntitle: Demo\n\n  # indented comment\nitems:\n  - 1\n  - a: 2\n";
  std::string crlf;
  // Builds the CR LF twin of the same text, so the two inputs differ in nothing but their line
  // ends.
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // A CR left on a line would end up in a value, such as "Demo\r", and make the two outputs
  // differ.
  EXPECT_EQ(YamlToJson(lf, 2), YamlToJson(crlf, 2));
  EXPECT_EQ(YamlToJson(lf, 2),
            "{\r\n  \"title\": \"Demo\",\r\n  \"items\": [\r\n    1,\r\n    {\r\n      \"a\": 2\r\n    }\r\n"
            "  ]\r\n}\r\n");
  // Width 0 removes the indentation only; the line breaks and the blank after each colon remain.
  EXPECT_EQ(YamlToJson(lf, 0), "{\r\n\"title\": \"Demo\",\r\n\"items\": [\r\n1,\r\n{\r\n\"a\": 2\r\n}\r\n]\r\n}\r\n");
  EXPECT_EQ(YamlToJson("a:\n", 2), "{\r\n  \"a\": null\r\n}\r\n");
  EXPECT_EQ(YamlToJson("", 2), "{}\r\n");
}

TEST(JsonYaml, NestingIsBounded) {
  std::string deep;
  // Each key is indented one space more than the one before, which opens 600 nested mappings.
  for (int i = 0; i < 600; ++i) deep += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
  EXPECT_THROW(YamlToJson(deep, 0), EJsonParserException);
  std::string dashes(200000, ' ');
  // Puts a dash at every even position, so one line of 200000 characters opens 100000 nested
  // sequences. Depth must therefore be bounded within a line as well as across lines, or recursion
  // on such input could exhaust the stack.
  for (std::size_t i = 0; i < dashes.size(); i += 2) dashes[i] = '-';
  EXPECT_THROW(YamlToJson(dashes, 0), EJsonParserException);
  // Just under the reader's limit converts and parses.
  std::string ok;
  // Together with the 600 levels above, this brackets the limit: 500 must pass and 600 must fail.
  // Parsing the result as well shows that the converter does not accept this depth only for the
  // reader to refuse it.
  for (int i = 0; i < 500; ++i) ok += std::string(static_cast<std::size_t>(i), ' ') + "a:\n";
  EXPECT_NO_THROW(TXJsonBaseObject::parseUTF8Yaml(ok));
}

// Work stays linear in the line's length (one scan per quoted key).
TEST(JsonYaml, LongLineOfColonsAfterAQuote) {
  // The opening quote is never closed, so it is an ordinary first character of a plain key. No
  // time is measured: a scan that started again at each colon would show as an extremely long run,
  // not as a failed expectation.
  std::string line = "'" + std::string(1000000, ':');
  std::string json = YamlToJson(line, 0);
  // The last ":" ends the key (every other one is followed by another ":").
  EXPECT_EQ(json.substr(0, 10), "{\r\n\"':::::");
  // The key is the quote plus 999999 colons, and the last colon is the separator. The 15
  // characters are three colons, the closing quote, ": null", CR LF, the brace and CR LF.
  EXPECT_EQ(json.substr(json.size() - 15), ":::\": null\r\n}\r\n");
}

// Covers the document class's own methods on top of the two converters: ToYaml without a width
// indents by 2, the UTF-8 reader takes a std::string or a C string, and parseYaml takes UTF-16 and
// yields UTF-8 (U+00E9 becomes C3 A9).
TEST(JsonYaml, DocumentEntryPoints) {
  auto doc = TXJsonBaseObject::ParseUtf8(R"({"name":"x","list":[1,{"k":"v"}],"e":""})");
  std::string yaml = doc->ToYaml();
  EXPECT_EQ(yaml, "name: x\r\nlist:\r\n  - 1\r\n  - k: v\r\ne: ''\r\n");
  EXPECT_EQ(TXJsonBaseObject::parseUTF8Yaml(yaml)->ToJSON(), doc->ToJSON());
  EXPECT_EQ(TXJsonBaseObject::parseUTF8Yaml(yaml.c_str())->ToJSON(), doc->ToJSON());
  EXPECT_EQ(TXJsonBaseObject::parseYaml(u"- \u00e9\n- 2")->ToJSON(), "[\"\xC3\xA9\",2]");
  EXPECT_EQ(TXJsonBaseObject::parseUTF8Yaml("")->ToJSON(), "{}");
  // The top level must be an object here too, as with JsonToYaml("[1]").
  EXPECT_THROW(TXJsonArray().ToYaml(), EInvalidCast);
}

// ---- python3-yaml as the oracle ----

std::string RunPython(const std::string& Script, const std::string& Args) {
  TempDir dir;
  std::string path = dir.file("oracle.py");
  // The temporary stream is closed at the end of this statement, so the script is fully on disk
  // before python3 opens it.
  std::ofstream(path) << Script;
  std::string out;
  // Args goes into the shell command as it is: a blank separates two arguments, so a path passed
  // in must not contain one. Error output is merged into the result, so a Python traceback appears
  // in the failed comparison.
  FILE* f = popen(("/usr/bin/python3 " + path + " " + Args + " 2>&1").c_str(), "r");
  if (!f) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // This is a wait status, not the plain exit code: a script that exits with 1 is reported as
  // "exit 256". A nonzero status gives a non-empty result even when the script printed nothing, so
  // a crash cannot pass as agreement.
  int rc = pclose(f);
  return rc == 0 ? out : "exit " + std::to_string(rc) + ": " + out;
}

// Binary mode keeps the bytes exactly as given, and the temporary stream closes here, so a script
// started afterwards sees the whole file.
void WriteFile(const std::string& Path, const std::string& Text) { std::ofstream(Path, std::ios::binary) << Text; }

// Same data, with Booleans told apart from numbers and 2 == 2.0.
const char* kSame = R"PY(
def same(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a.keys()) == list(b.keys()) and all(same(a[k], b[k]) for k in a)
    return type(a) == type(b) and a == b
)PY";

// python3 makes random documents inside the subset; each goes through
// JsonToYaml, and yaml.safe_load of the result must give the same data.
TEST(JsonYaml, WrittenYamlLoadsInPyYaml) {
  TempDir dir;
  // The fixed seed keeps a failure repeatable. Lists and objects get at least one entry because an
  // empty container is written as a null item and would not compare equal. From depth 4 on, only
  // scalars are drawn, which ends the recursion. Fractions are multiples of 1/8, which binary and
  // short decimal notation both hold exactly. json.dumps escapes line breaks and non-ASCII
  // characters, so each document stays on one line for getline.
  std::string gen = R"PY(
import json, random, sys
r = random.Random(11)
texts = ['alpha', 'two words', '', ' ', '  pad  ', '12', '-3', '1.5', '1,5', 'true', 'False', 'TRUE',
         '- dash', '-', '#hash', 'a: b', 'ends:', "'q'", 'it''s', 'x:y', 'say "hi"', '\u00fcml\u00e4ut',
         'tab\there', 'line\nbreak', 'back\\slash', 'http://h:1/p', '\u20ac 5']
keys = ['a', 'b', 'name', 'Key Two', '1', 'a: b', '#k', '- k', 'k:', "'k'", '\u00e9t\u00e9']
def scalar():
    k = r.randint(0, 5)
    if k == 0: return r.choice(texts)
    if k == 1: return r.randint(-10**12, 10**12)
    if k == 2: return r.randint(-10**6, 10**6) / 8 + 0.125
    if k == 3: return r.choice([True, False])
    if k == 4: return None
    return r.choice(texts)
def value(d):
    k = r.randint(0, 9 if d < 4 else 3)
    if k <= 3: return scalar()
    if k <= 6: return [value(d + 1) for _ in range(r.randint(1, 4))]
    return obj(d + 1)
def obj(d):
    o = {}
    for _ in range(r.randint(1, 4)):
        o[r.choice(keys)] = value(d)
    return o
with open(sys.argv[1], 'w', encoding='utf-8') as f:
    for i in range(300):
        f.write(json.dumps(obj(0)) + '\n')
)PY";
  std::string src = dir.file("src.jsonl");
  // Fatal on purpose: without the generated file the steps below would have nothing to check.
  ASSERT_EQ(RunPython(gen, src), "");
  std::ifstream in(src);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::string yaml = JsonToYaml(line, 2);
    // The source and its YAML share the number n, which is how the script pairs them.
    WriteFile(dir.file(std::to_string(n) + ".json"), line);
    WriteFile(dir.file(std::to_string(n) + ".yaml"), yaml);
    // And our own reader gives the document back.
    EXPECT_EQ(FromYaml(yaml), Compact(line)) << line << "\n" << yaml;
    ++n;
  }
  // Guards against a short or empty source file, with which the comparison would succeed after
  // checking too little.
  ASSERT_EQ(n, 300);
  // kSame goes in front so that same() is defined before the loop uses it; it also compares the
  // order of keys. The counter is raised before the test, so the first four mismatches are printed
  // in detail and the rest only show in the total.
  std::string check = std::string("import json, sys, yaml\n") + kSame + R"PY(
bad = 0
for i in range(int(sys.argv[2])):
    j = json.load(open('%s/%d.json' % (sys.argv[1], i), encoding='utf-8'))
    y = yaml.safe_load(open('%s/%d.yaml' % (sys.argv[1], i), encoding='utf-8').read())
    if not same(j, y):
        bad += 1
        if bad < 5:
            print('MISMATCH', i, json.dumps(j)[:300], repr(y)[:300])
if bad:
    print('bad', bad)
)PY";
  EXPECT_EQ(RunPython(check, dir.path + " " + std::to_string(n)), "");
}

// YAML written by hand in the subset: YamlToJson's JSON, read by python3's
// json, equals yaml.safe_load of the YAML.
TEST(JsonYaml, HandWrittenYamlReadsAsPyYamlDoes) {
  // Only spellings that both readers understand alike belong here. PyYAML keeps 1,5 as text and
  // reads yes as a Boolean, while YamlToJson gives 1.5 and "yes", so those cases are in the
  // literal tables instead.
  const std::vector<std::string> docs = {
      "# service settings\r\nname: gateway\r\nport: 8080\r\nratio: 0.75\r\ndebug: false\r\n"
      "empty:\r\nquoted: 'a: b'\r\n",
      "server:\n  host: example.org\n  ports:\n    - 80\n    - 443\n  tls:\n    enabled: true\n\n"
      "    # comment inside\n    ciphers:\n      - AES128\n      - AES256\nusers:\n  - name: ann\n"
      "    roles:\n      - admin\n      - dev\n  - name: bob\n    roles:\n      - dev\n",
      "- 1\n- - 2\n  - 3\n- a: 1\n  b:\n    - x\n    - y\n-\n- last\n",
      "matrix:\n  - - 1\n    - 2\n  - - 3\n    - 4\nlabel: 'it''s'\nnote: \"tab\\there\"\n",
      "list:\n- a\n- b\nafter: 1\n",
      "deep:\n  a:\n    b:\n      c:\n        d: 1.5\n      e: -2\n  f: TRUE\n",
  };
  TempDir dir;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    WriteFile(dir.file(std::to_string(i) + ".yaml"), docs[i]);
    WriteFile(dir.file(std::to_string(i) + ".json"), YamlToJson(docs[i], 2));
  }
  // newline='' stops Python from translating line ends, so json sees the CR LF that YamlToJson
  // wrote.
  std::string check = std::string("import json, sys, yaml\n") + kSame + R"PY(
for i in range(int(sys.argv[2])):
    y = yaml.safe_load(open('%s/%d.yaml' % (sys.argv[1], i), encoding='utf-8').read())
    j = json.loads(open('%s/%d.json' % (sys.argv[1], i), encoding='utf-8', newline='').read())
    if not same(j, y):
        print('MISMATCH', i, json.dumps(j)[:400], repr(y)[:400])
)PY";
  EXPECT_EQ(RunPython(check, dir.path + " " + std::to_string(docs.size())), "");
}

}  // namespace

// Cases of the public YAML test suite (github.com/yaml/yaml-test-suite) that
// fall inside the subset, each as its in.yaml and in.json, written into the
// table by hand; a few rows of our own follow. python3 checks both that
// YamlToJson's output equals in.json and that yaml.safe_load of in.yaml does,
// so a row mistyped here shows up as an oracle mismatch.
TEST(JsonYaml, YamlTestSuiteCases) {
  struct Row {
    const char* Name;
    const char* Yaml;
    const char* Json;
    bool PyYaml = true;  // python3-yaml (YAML 1.1) reads it
  };
  // The scalars spread over several lines expect folding: a single line break becomes one space
  // and a blank line becomes one line feed, with blanks around the breaks removed. So a, b, c, d,
  // an empty line and e give "a b c d\ne". Inside quotes the outer blanks survive, as the leading
  // and trailing space in PRH3 show.
  const std::vector<Row> rows = {
      {"FQ7F sequence of scalars", "- Mark McGwire\n- Sammy Sosa\n- Ken Griffey\n",
       R"(["Mark McGwire", "Sammy Sosa", "Ken Griffey"])"},
      {"PBJ2 mapping scalars to sequences",
       "american:\n  - Boston Red Sox\n  - Detroit Tigers\n  - New York Yankees\nnational:\n  - New York Mets\n"
       "  - Chicago Cubs\n  - Atlanta Braves\n",
       R"({"american": ["Boston Red Sox", "Detroit Tigers", "New York Yankees"],
           "national": ["New York Mets", "Chicago Cubs", "Atlanta Braves"]})"},
      {"229Q sequence of mappings",
       "-\n  name: Mark McGwire\n  hr:   65\n  avg:  0.278\n-\n  name: Sammy Sosa\n  hr:   63\n  avg:  0.288\n",
       R"([{"name": "Mark McGwire", "hr": 65, "avg": 0.278}, {"name": "Sammy Sosa", "hr": 63, "avg": 0.288}])"},
      {"D9TU single pair block mapping", "foo: bar\n", R"({"foo": "bar"})"},
      {"KMK3 block submapping", "foo:\n  bar: 1\nbaz: 2\n", R"({"foo": {"bar": 1}, "baz": 2})"},
      {"8QBE block sequence in block mapping", "key:\n - item1\n - item2\n", R"({"key": ["item1", "item2"]})"},
      {"RLU9 sequence indent", "foo:\n- 42\nbar:\n  - 44\n", R"({"foo": [42], "bar": [44]})"},
      {"3ALJ block sequence in block sequence", "- - s1_i1\n  - s1_i2\n- s2\n", R"([["s1_i1", "s1_i2"], "s2"])"},
      {"93JH block mappings in block sequence", " - key: value\n   key2: value2\n -\n   key3: value3\n",
       R"([{"key": "value", "key2": "value2"}, {"key3": "value3"}])"},
      {"9FMG multi-level mapping indent", "a:\n  b:\n    c: d\n  e:\n    f: g\nh: i\n",
       R"({"a": {"b": {"c": "d"}, "e": {"f": "g"}}, "h": "i"})"},
      {"TE2A block mappings", "block mapping:\n key: value\n", R"({"block mapping": {"key": "value"}})"},
      {"JQ4R block sequence", "block sequence:\n  - one\n  - two : three\n",
       R"({"block sequence": ["one", {"two": "three"}]})"},
      {"J7VC empty lines between mapping elements", "one: 2\n\n\nthree: 4\n", R"({"one": 2, "three": 4})"},
      {"AZW3 lookahead test cases", "- bla\"keks: foo\n- bla]keks: foo\n",
       R"([{"bla\"keks": "foo"}, {"bla]keks": "foo"}])"},
      {"2EBW allowed characters in keys",
       "a!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`azz{|}~: safe\n?foo: safe question mark\n:foo: safe colon\n"
       "-foo: safe dash\nthis is#not: a comment\n",
       R"({"a!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`azz{|}~": "safe", "?foo": "safe question mark",
           ":foo": "safe colon", "-foo": "safe dash", "this is#not": "a comment"})"},
      {"6SLA allowed question mark in keys",
       "\"foo\\nbar:baz\\tx \\\\$%^&*()x\": 23\n'x\\ny:z\\tx $%^&*()x': 24\n",
       R"({"foo\nbar:baz\tx \\$%^&*()x": 23, "x\\ny:z\\tx $%^&*()x": 24})"},
      {"6H3V backslashes in single quotes", "'foo: bar\\': baz'\n", R"({"foo: bar\\": "baz'"})"},
      {"4GC6 single quoted characters", "'here''s to \"quotes\"'\n", R"("here's to \"quotes\"")"},
      {"4UYU colon in double quoted string", "\"foo: bar\\\": baz\"\n", R"("foo: bar\": baz")"},
      {"9YRD multiline scalar at top level", "a\nb  \n  c\nd\n\ne\n", R"("a b c d\ne")"},
      {"HS5T plain lines", "1st non-empty\n\n 2nd non-empty \n\t3rd non-empty\n",
       R"("1st non-empty\n2nd non-empty 3rd non-empty")", false},  // a tab python3-yaml refuses
      {"PRH3 single quoted lines", "' 1st non-empty\n\n 2nd non-empty \n\t3rd non-empty '\n",
       R"(" 1st non-empty\n2nd non-empty 3rd non-empty ")", false},
      // Our own rows: colons inside and at the end of plain keys, scalar documents.
      {"key ':'", "::\n", R"({":": null})"},
      {"key '::'", "::: v\n", R"({"::": "v"})"},
      {"key ending in two colons", "key ends with two colons::: value\n",
       R"({"key ends with two colons::": "value"})"},
      {"colon inside a value and a key", "url: http://h:1/p\na:b: c\n", R"({"url": "http://h:1/p", "a:b": "c"})"},
      {"plain scalar with a colon", "x:y\n", R"("x:y")"},
      {"number document", "# n\n42\n", "42"},
      {"Boolean document", "true\n", "true"},
      {"text document", "hello world\r\n", R"("hello world")"},
      {"empty item document", "-\n", "[null]"},
  };
  TempDir dir;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    WriteFile(dir.file(std::to_string(i) + ".yaml"), rows[i].Yaml);
    WriteFile(dir.file(std::to_string(i) + ".json"), rows[i].Json);
    WriteFile(dir.file(std::to_string(i) + ".ours"), YamlToJson(rows[i].Yaml, 2));
    // The name travels in a file of its own because it holds blanks and quotes that the shell
    // command line would not pass through unchanged.
    WriteFile(dir.file(std::to_string(i) + ".name"), rows[i].Name);
    // The file's existence is the flag and its content is not read. Without it the script uses the
    // table's JSON as the oracle, so only our own output is checked for that row.
    if (rows[i].PyYaml) WriteFile(dir.file(std::to_string(i) + ".pyyaml"), "");
  }
  // Two separate comparisons tell the causes apart: "table differs" means the expected JSON
  // disagrees with PyYAML, "ours differs" means YamlToJson disagrees with the table. Both print
  // the row's name, and the loop goes on, so one run lists every failing row.
  std::string check = std::string("import json, os, sys, yaml\n") + kSame + R"PY(
for i in range(int(sys.argv[2])):
    p = '%s/%d.' % (sys.argv[1], i)
    name = open(p + 'name', encoding='utf-8').read()
    want = json.loads(open(p + 'json', encoding='utf-8').read())
    ours = json.loads(open(p + 'ours', encoding='utf-8', newline='').read())
    if os.path.exists(p + 'pyyaml'):
        oracle = yaml.safe_load(open(p + 'yaml', encoding='utf-8').read())
    else:
        oracle = want
    if not same(want, oracle):
        print('table differs from yaml.safe_load:', name, json.dumps(want)[:200], repr(oracle)[:200])
    if not same(ours, want):
        print('ours differs:', name, json.dumps(ours)[:200], json.dumps(want)[:200])
)PY";
  EXPECT_EQ(RunPython(check, dir.path + " " + std::to_string(rows.size())), "");
}
