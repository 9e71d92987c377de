/*
 * Runs TqirHTTPMultipartFormDataDecoder over bodies built in memory and compares the events it
 * raises with what it leaves on disk. Body() assembles the bytes, Decode() feeds them to a decoder
 * whose handlers record into a TResult, and ReadFile() and Listing() then inspect the target
 * folder. Targets are TempDir folders that disappear at the end of their scope. Tests that expect
 * a refusal and must see the events call ExtractFiles() directly, because an exception leaving
 * Decode() takes its TResult with it. Block sizes vary widely, since results must not depend on
 * where a read ends.
 */
#include "websockets/server/qirHTTP_Multipart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "websockets/core/protocol/qirWebSocket_Const.h"
#include "websockets/server/qirServerTestKit.h"

namespace qir {
namespace {

namespace fs = std::filesystem;

// Starts with dashes of its own, so a delimiter line begins with six dashes in a row. At 30
// characters, CR LF "--" plus the boundary comes to 34 bytes.
const std::string kB = "----qirB0undary7MA4YWxkTrZu0gW";

// One part as it goes on the wire: both strings are copied into the body unescaped, so a test can
// put quotes, backslashes or control bytes exactly where it wants them.
struct TPart {
  std::string disposition;  // Content-Disposition value
  std::string content;
};

// Builds a well-formed body. The CR LF after a part's content belongs to the next delimiter, so
// content "1" must come back as "1" and not "1\r\n". With no parts only the closing delimiter
// remains.
std::string Body(const std::vector<TPart>& parts, const std::string& boundary = kB, const std::string& preamble = "",
                 const std::string& epilogue = "") {
  // A preamble needs its own CR LF, because a delimiter counts only at the start of a line;
  // without a preamble the first delimiter opens the body.
  std::string b = preamble.empty() ? "" : preamble + "\r\n";
  for (const auto& p : parts)
    b += "--" + boundary + "\r\nContent-Disposition: " + p.disposition +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.content + "\r\n";
  return b + "--" + boundary + "--\r\n" + epilogue;
}

// Reads in binary mode so that CR LF pairs compare byte for byte. A file that cannot be opened
// gives an empty string, just like an empty file, so tests with empty contents also check
// Listing().
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Names in a folder (hidden temporaries included).
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  // directory_iterator gives entries in no specified order; sorting lets tests compare with a
  // fixed list.
  std::sort(v.begin(), v.end());
  return v;
}

// What one Decode() call saw. The events list mixes fields and files in the order they were
// raised, which the two separate lists cannot show.
struct TResult {
  std::vector<std::pair<std::string, std::string>> inputs;
  std::vector<std::pair<std::string, std::string>> files;  // name, path as reported
  std::vector<std::string> events;
};

// Runs one body through a decoder and returns the record. A decoder passed as with keeps its
// bounds and its OnBeforeSaveFile, but its block size, OnReadInput and OnAfterSaveFile are
// replaced. The handlers installed here refer to this call's locals, so such a decoder must get
// new handlers before it is run outside Decode().
TResult Decode(const std::string& body, const fs::path& dir, int32_t block = 100000, const std::string& boundary = kB,
               TqirHTTPMultipartFormDataDecoder* with = nullptr) {
  TqirHTTPMultipartFormDataDecoder own;
  TqirHTTPMultipartFormDataDecoder& d = with ? *with : own;
  TResult r;
  d.SetReadBlockSize(block);
  d.OnReadInput = [&](void*, const std::string& n, const std::string& v) {
    r.inputs.emplace_back(n, v);
    r.events.push_back("input " + n);
  };
  // Copied before the assignment below overwrites it, then captured by value, so the caller's
  // handler still runs inside the recording one.
  auto before = d.OnBeforeSaveFile;
  d.OnBeforeSaveFile = [&, before](void* s, std::string& n, std::string& p) {
    // Recorded before the caller's handler may change the name, so the event holds the reduced
    // name the decoder offered, while r.files holds the one finally used.
    r.events.push_back("before " + n);
    if (before) before(s, n, p);
  };
  d.OnAfterSaveFile = [&](void*, const std::string& n, const std::string& p) {
    r.files.emplace_back(n, p);
    r.events.push_back("after " + n);
  };
  plat::MemoryStream s(body);
  d.ExtractFiles(s, boundary, dir.string());
  return r;
}

TEST(MultipartDecoder, FieldAndFileWithoutTheirLineEnds) {
  testkit::TempDir dir("mp");
  std::string body = Body({{"form-data; name=\"a\"", "1"}, {"form-data; name=\"f\"; filename=\"x.txt\"", "abc"}});
  auto r = Decode(body, dir.path());
  ASSERT_EQ(r.inputs.size(), 1u);
  EXPECT_EQ(r.inputs[0], std::make_pair(std::string("a"), std::string("1")));
  EXPECT_EQ(ReadFile(dir.path() / "x.txt"), "abc");
  // The field is reported as soon as it ends, before the file that follows it; the file's two
  // events enclose its saving.
  EXPECT_EQ(r.events, (std::vector<std::string>{"input a", "before x.txt", "after x.txt"}));
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"x.txt"});
}

// Contents that look like delimiters, cut at every block size that puts the
// real delimiter across two reads.
TEST(MultipartDecoder, DelimitersAcrossBlocksAndLookalikes) {
  // Near misses that must come back as content. In "a\r\n--" + kB + " \tz", for instance, the
  // blanks would be valid padding, but z stands where CR LF is needed. The content "\r\n" makes
  // two line ends in a row before the real delimiter, and only the second may be removed.
  const std::vector<std::string> contents = {
      "",
      "\r\n",
      "\r\n--",
      "--" + kB,                                // not after a line end
      "x\r\n--" + kB.substr(0, kB.size() - 1),  // boundary less its last character
      "\r\n--" + kB + "X\r\nmore",              // longer boundary
      "\r\n--" + kB + "-x",                     // one dash only
      "a\r\n--" + kB + " \tz",                  // blanks, then no line end
      "\r\r\n\n--\r\n--" + kB.substr(0, 5) + "\r\n",
  };
  // The same contents go in once as a file and once as a field, because one ends on disk and the
  // other in a string. That makes 18 parts, well below the default bounds.
  std::vector<TPart> parts;
  for (size_t i = 0; i < contents.size(); ++i) {
    parts.push_back(
        {"form-data; name=\"f" + std::to_string(i) + "\"; filename=\"f" + std::to_string(i) + "\"", contents[i]});
    parts.push_back({"form-data; name=\"v" + std::to_string(i) + "\"", contents[i]});
  }
  // The preamble holds the boundary in the middle of a line, where it must not open a part. The
  // epilogue holds a real delimiter line, which must be ignored because the closing delimiter has
  // already ended the body.
  const std::string body = Body(parts, kB, "preamble --" + kB + "x", "epilogue\r\n--" + kB + "\r\n");
  const int32_t dl = static_cast<int32_t>(kB.size() + 4);
  // Block size 1 splits a delimiter at every byte; 33, 34 and 35 lie around its length of 34;
  // 100000 takes the whole body in one read.
  for (int32_t block : {1, 2, 3, 7, dl - 1, dl, dl + 1, 64, 1000, 100000}) {
    testkit::TempDir dir("mp");
    auto r = Decode(body, dir.path(), block);
    ASSERT_EQ(r.inputs.size(), contents.size()) << block;
    ASSERT_EQ(r.files.size(), contents.size()) << block;
    for (size_t i = 0; i < contents.size(); ++i) {
      EXPECT_EQ(r.inputs[i].second, contents[i]) << "block " << block << " case " << i;
      EXPECT_EQ(ReadFile(dir.path() / ("f" + std::to_string(i))), contents[i]) << "block " << block << " case " << i;
    }
    // An exact count shows that no temporary file is left, and that the file with empty content
    // was really created.
    EXPECT_EQ(Listing(dir.path()).size(), contents.size()) << block;
  }
}

// The generator has a fixed seed and a standard-defined sequence, so a failing round can be
// repeated.
TEST(MultipartDecoder, RandomBodiesAnyBlockSize) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> contents;
    std::vector<TPart> parts;
    int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      std::string c(rng() % 3000, '\0');
      // The index runs from 0 to 4 and so picks one of the five characters, never the literal's
      // closing NUL.
      for (auto& ch : c) ch = "\r\n-ab"[rng() % 5];  // dense in near-delimiters
      // Half of the contents also get a delimiter cut short by at least one character. The
      // boundary's last character, W, is not among the five random ones, so chance cannot complete
      // it. Adding 1 to the size allows insertion at the end and avoids a modulo by zero for empty
      // content.
      if (rng() % 2) c.insert(rng() % (c.size() + 1), "\r\n--" + kB.substr(0, rng() % kB.size()));
      contents.push_back(c);
      parts.push_back({"form-data; name=\"u\"; filename=\"r" + std::to_string(i) + "\"", c});
    }
    std::string body = Body(parts);
    int32_t block = 1 + static_cast<int32_t>(rng() % 200);
    testkit::TempDir dir("mp");
    auto r = Decode(body, dir.path(), block);
    ASSERT_EQ(r.files.size(), contents.size());
    for (int i = 0; i < n; ++i) EXPECT_EQ(ReadFile(dir.path() / ("r" + std::to_string(i))), contents[i]);
  }
}

// The sent column is the text between the quotes on the wire, so the C++ literal "..\\\\x" travels
// as two backslashes and "..\\x" as one. Both must give x: an escaped backslash becomes one
// separator, and a single backslash before an ordinary letter is kept as a separator, not dropped
// as an escape.
TEST(MultipartDecoder, FileNamesStayInTheFolder) {
  const std::string kSkipped = "(skipped)", kRefused = "(refused)";
  struct Case {
    std::string sent;
    std::string saved;
  } cases[] = {
      {"../x", "x"},
      {"..\\\\x", "x"},  // quoted-string escape of one backslash
      {"..\\x", "x"},
      {"/abs", "abs"},
      {"a/b", "b"},
      {"C:\\\\Users\\\\me\\\\doc.txt", "doc.txt"},
      {"a/../../..", kRefused},
      {"", kSkipped},  // a file input left empty
      {".", kRefused},
      {"..", kRefused},
      {"a/", kRefused},
      {"x\x01y", kRefused},
      {"x\ty", kRefused},
      {"x\x7fy", kRefused},
      {std::string(256, 'n'), kRefused},
      {std::string(10240, 'n'), kRefused},
      {std::string(255, 'n'), std::string(255, 'n')},
      {"\xc3\xa4rger \xe2\x82\xac.txt", "\xc3\xa4rger \xe2\x82\xac.txt"},
      {"quote\\\"d.txt", "quote\"d.txt"},
  };
  for (const auto& c : cases) {
    // The target is a subfolder, so a name that climbed out with ".." would land in top, where the
    // listing check below would find it.
    testkit::TempDir top("mp");
    fs::create_directories(top.path() / "in");
    // The field after the file shows whether decoding goes on past a saved or skipped part; in a
    // refused body it must not be reported at all.
    std::string body =
        Body({{"form-data; name=\"f\"; filename=\"" + c.sent + "\"", "data"}, {"form-data; name=\"end\"", "1"}});
    if (c.saved == kRefused) {
      // Refused whole, before anything is saved or reported.
      TqirHTTPMultipartFormDataDecoder d;
      std::vector<std::string> events;
      d.OnReadInput = [&](void*, const std::string& n, const std::string&) { events.push_back(n); };
      plat::MemoryStream s(body);
      try {
        d.ExtractFiles(s, kB, (top.path() / "in").string());
        ADD_FAILURE() << c.sent;
      } catch (const TqirHTTPMultipartRefused& e) {
        EXPECT_EQ(e.Status, 400) << c.sent;
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        EXPECT_EQ(std::string(e.what()).rfind("Multipart file name ", 0), 0u) << e.what();
      }
      EXPECT_TRUE(events.empty()) << c.sent;
      EXPECT_TRUE(Listing(top.path() / "in").empty()) << c.sent;
      continue;
    }
    auto r = Decode(body, top.path() / "in");
    ASSERT_EQ(r.inputs.size(), 1u) << c.sent;  // the part after it is still read
    EXPECT_EQ(Listing(top.path()), std::vector<std::string>{"in"}) << c.sent;
    if (c.saved == kSkipped) {
      EXPECT_TRUE(r.files.empty()) << c.sent;
      EXPECT_TRUE(Listing(top.path() / "in").empty()) << c.sent;
    } else {
      ASSERT_EQ(r.files.size(), 1u) << c.sent;
      EXPECT_EQ(r.files[0].first, c.saved);
      EXPECT_EQ(ReadFile(top.path() / "in" / c.saved), "data") << c.sent;
    }
  }
  // The NUL is appended as a single character, because a literal containing it would be cut there
  // when converted to std::string.
  std::string nul = "form-data; name=\"f\"; filename=\"a";
  nul += '\0';
  nul += "b\"";
  testkit::TempDir dir("mp");
  EXPECT_THROW(Decode(Body({{nul, "data"}}), dir.path()), TqirHTTPMultipartRefused);
  EXPECT_TRUE(Listing(dir.path()).empty());
}

// Parts and files of one body: up to the bounds everything is saved; one
// more refuses the whole body (413) before anything is saved or reported.
TEST(MultipartDecoder, PartsAndFilesBounded) {
  // Builds n files with distinct names, counted on from the start number. Equal names would
  // replace one another and make the listing shorter than the number saved.
  auto files = [](int n, int from = 0) {
    std::vector<TPart> v;
    for (int i = from; i < from + n; ++i)
      v.push_back({"form-data; name=\"f\"; filename=\"n" + std::to_string(i) + "\"", std::string(100, 'd')});
    return v;
  };
  auto fields = [](int n) { return std::vector<TPart>(static_cast<size_t>(n), {"form-data; name=\"v\"", "1"}); };
  auto join = [](std::vector<TPart> a, const std::vector<TPart>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const TPart empty{"form-data; name=\"f\"; filename=\"\"", ""};  // a part, not a file
  const TPart nameless{"form-data", "x"};                         // a part, skipped
  // Each refused row passes one bound only. Four files and seven empty file names make 11 parts
  // but still 4 files, so the part count must refuse it. The last row has 7 parts, under the limit
  // of 10, but 5 files against a limit of 4.
  struct Case {
    const char* name;
    std::vector<TPart> parts;
    size_t saved;  // files; 0 with refused
    bool refused;
  } cases[] = {
      {"files at the bound", files(4), 4, false},
      {"one file more", files(5), 0, true},
      {"parts at the bound", join(files(4), fields(6)), 4, false},
      {"one field more", join(files(4), fields(7)), 0, true},
      {"empty file names are parts", join(files(4), std::vector<TPart>(7, empty)), 0, true},
      {"nameless parts are parts", join(fields(10), {nameless}), 0, true},
      {"a file past the bound at the end", join(join(fields(2), files(4)), files(1, 9)), 0, true},
  };
  for (const auto& c : cases) {
    for (int32_t block : {7, 100000}) {
      testkit::TempDir dir("mp");
      TqirHTTPMultipartFormDataDecoder d;
      d.MaxFiles = 4;
      d.MaxParts = 10;
      // Accepted bodies go through Decode(). Refused ones are run directly below, with events
      // declared outside the try block so that it can still be checked after the exception.
      if (!c.refused) {
        auto r = Decode(Body(c.parts), dir.path(), block, kB, &d);
        EXPECT_EQ(r.files.size(), c.saved) << c.name;
        EXPECT_EQ(Listing(dir.path()).size(), c.saved) << c.name;
        continue;
      }
      std::vector<std::string> events;
      d.OnReadInput = [&](void*, const std::string& n, const std::string&) { events.push_back(n); };
      d.OnBeforeSaveFile = [&](void*, std::string& n, std::string&) { events.push_back(n); };
      plat::MemoryStream s(Body(c.parts));
      try {
        d.ExtractFiles(s, kB, dir.path().string());
        ADD_FAILURE() << c.name;
      } catch (const TqirHTTPMultipartRefused& e) {
        EXPECT_EQ(e.Status, 413) << c.name;
      }
      EXPECT_TRUE(events.empty()) << c.name;
      EXPECT_TRUE(Listing(dir.path()).empty()) << c.name;
    }
  }
}

// "filename" contains "name", so a plain text search would find a name parameter in the first row.
// The table also covers upper case, values without quotes, and semicolons and equals signs inside
// quotes, which must not split the value.
TEST(MultipartDecoder, ParametersByExactName) {
  struct Case {
    std::string disposition;
    bool hasName, hasFile;
    std::string name, file;
  } cases[] = {
      {"form-data; filename=\"a.txt\"", false, true, "", "a.txt"},
      {"form-data; filename=\"a.txt\"; name=\"f\"", true, true, "f", "a.txt"},
      {"form-data; name=\"filename\"", true, false, "filename", ""},
      {"form-data; myname=\"x\"; xfilename=\"y\"", false, false, "", ""},
      {"form-data; NAME=\"Up\"; FileName=b.bin", true, true, "Up", "b.bin"},
      {"form-data; name=\"a;b\"; filename=\"c;d=e\"", true, true, "a;b", "c;d=e"},
      {"form-data;name=v", true, false, "v", ""},
      {"attachment", false, false, "", ""},
  };
  for (const auto& c : cases) {
    // The disposition comes second and without a closing line end, so the parser has to pass over
    // another header and accept a last line that stops at the end of the block.
    auto h = TqirHTTPMultipartFormDataDecoder::ParsePartHeaders("Content-Type: text/plain\r\nContent-Disposition: " +
                                                                c.disposition);
    // Presence is checked apart from the text, because a parameter that is there but empty differs
    // from a missing one: an empty file name skips the part.
    EXPECT_EQ(h.HasName, c.hasName) << c.disposition;
    EXPECT_EQ(h.HasFileName, c.hasFile) << c.disposition;
    EXPECT_EQ(h.Name, c.name) << c.disposition;
    EXPECT_EQ(h.FileName, c.file) << c.disposition;
  }
  // "filename" as a field name is a field, not a file.
  testkit::TempDir dir("mp");
  auto r = Decode(Body({{"form-data; name=\"filename\"", "v"}}), dir.path());
  EXPECT_TRUE(r.files.empty());
  ASSERT_EQ(r.inputs.size(), 1u);
  EXPECT_EQ(r.inputs[0].first, "filename");
}

TEST(MultipartDecoder, BeforeSaveFileChoosesNameAndFolder) {
  testkit::TempDir dir("mp");
  fs::create_directories(dir.path() / "other");
  TqirHTTPMultipartFormDataDecoder d;
  // The handler sees the name already reduced from "../x.txt". The folder "in" is never created,
  // so the save can succeed only if the decoder uses the changed path.
  d.OnBeforeSaveFile = [&](void*, std::string& n, std::string& p) {
    EXPECT_EQ(n, "x.txt");
    EXPECT_EQ(p, (dir.path() / "in").string());
    n = "y.txt";
    p = (dir.path() / "other").string();
  };
  auto r = Decode(Body({{"form-data; name=\"f\"; filename=\"../x.txt\"", "abc"}}), dir.path() / "in", 100000, kB, &d);
  EXPECT_EQ(ReadFile(dir.path() / "other" / "y.txt"), "abc");
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].first, "y.txt");
  EXPECT_EQ(Listing(dir.path() / "other"), std::vector<std::string>{"y.txt"});
}

TEST(MultipartDecoder, ReplacesAnExistingFile) {
  testkit::TempDir dir("mp");
  // The old content has 26 bytes and the new one 3, so writing over the old file without replacing
  // it would leave a visible tail.
  dir.Write("x.txt", "old content that is longer");
  Decode(Body({{"form-data; name=\"f\"; filename=\"x.txt\"", "new"}}), dir.path());
  EXPECT_EQ(ReadFile(dir.path() / "x.txt"), "new");
}

// A refused body raises before the first file or event; a failure while
// saving leaves no partial or temporary file, files saved before stay.
TEST(MultipartDecoder, FailuresLeaveNothingHalfWritten) {
  // A complete, valid file placed before the fault in each body. It would be on disk if saving
  // began before the whole body had been checked.
  const std::string saved =
      "--" + kB + "\r\nContent-Disposition: form-data; name=\"a\"; filename=\"ok.bin\"\r\n\r\nok\r\n";
  // Truncated bodies are malformed and give 400; passed bounds give 413. The header row sends
  // 20000 bytes against the default of 16384, and the field row 2000 against the 1000 set below.
  // The second row stops right after the boundary, before it is known whether "--" or a line end
  // follows.
  struct Case {
    std::string name;
    std::string body;
    int status;
  } cases[] = {
      {"truncated file",
       saved + "--" + kB + "\r\nContent-Disposition: form-data; name=\"b\"; filename=\"cut.bin\"\r\n\r\n" +
           std::string(5000, 'z'),
       400},
      {"truncated after delimiter", saved + "--" + kB, 400},
      {"truncated header", saved + "--" + kB + "\r\nContent-Disposition: form-data; name=\"b\"", 400},
      {"header too long", saved + "--" + kB + "\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\nx\r\n--" + kB + "--",
       413},
      {"field too long",
       saved + "--" + kB + "\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n" + std::string(2000, 'v') +
           "\r\n--" + kB + "--",
       413},
  };
  for (const auto& c : cases) {
    for (int32_t block : {3, 100000}) {
      testkit::TempDir dir("mp");
      TqirHTTPMultipartFormDataDecoder d;
      d.MaxInputSize = 1000;
      try {
        Decode(c.body, dir.path(), block, kB, &d);
        ADD_FAILURE() << c.name;
      } catch (const TqirHTTPMultipartRefused& e) {
        EXPECT_EQ(e.Status, c.status) << c.name;
      }
      EXPECT_TRUE(Listing(dir.path()).empty()) << c.name;
    }
  }
  // An event that raises: the file it was about to get is not left either.
  testkit::TempDir dir("mp");
  TqirHTTPMultipartFormDataDecoder d;
  // Raised after x has been put in place, so x stays, while y is never started.
  d.OnAfterSaveFile = [](void*, const std::string&, const std::string&) { throw std::runtime_error("app"); };
  plat::MemoryStream s(
      Body({{"form-data; name=\"f\"; filename=\"x\"", "1"}, {"form-data; name=\"f\"; filename=\"y\"", "2"}}));
  EXPECT_THROW(d.ExtractFiles(s, kB, dir.path().string()), std::runtime_error);
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"x"});
  // A file that cannot be created: the files before it stay.
  testkit::TempDir top("mp");
  TqirHTTPMultipartFormDataDecoder e;
  // Only y is sent to a folder that does not exist. The decoder must fail there and not create the
  // folder, so the final listing holds x alone.
  e.OnBeforeSaveFile = [&](void*, std::string& n, std::string& p) {
    if (n == "y") p = (top.path() / "missing").string();
  };
  plat::MemoryStream t(
      Body({{"form-data; name=\"f\"; filename=\"x\"", "1"}, {"form-data; name=\"f\"; filename=\"y\"", "2"}}));
  EXPECT_THROW(e.ExtractFiles(t, kB, top.path().string()), TqirWSException);
  EXPECT_EQ(Listing(top.path()), std::vector<std::string>{"x"});
}

TEST(MultipartDecoder, NothingWithoutDelimiter) {
  // Bodies that must give neither events nor files: no delimiter, an empty body, an empty
  // boundary, a boundary that does not occur, a closing delimiter alone, and a part without either
  // parameter. None of them is an error.
  struct Case {
    std::string body, boundary;
  } cases[] = {
      {"no delimiter here at all", kB},
      {"", kB},
      {Body({{"form-data; name=\"a\"", "1"}}), ""},
      {Body({{"form-data; name=\"a\"", "1"}}), "other"},
      {"--" + kB + "--\r\n", kB},
      {"--" + kB + "\r\nContent-Disposition: form-data\r\n\r\nx\r\n--" + kB + "--", kB},  // neither name
  };
  for (const auto& c : cases) {
    testkit::TempDir dir("mp");
    auto r = Decode(c.body, dir.path(), 100000, c.boundary);
    EXPECT_TRUE(r.events.empty()) << c.body;
    EXPECT_TRUE(Listing(dir.path()).empty());
  }
  testkit::TempDir dir("mp");
  // The boundary itself is rejected here: 201 characters raise although the body "x" holds no
  // delimiter and would otherwise give nothing.
  EXPECT_THROW(Decode("x", dir.path(), 100, std::string(201, 'b')), TqirWSException);
}

TEST(MultipartDecoder, LineFormsAroundDelimiters) {
  // Transport padding after a delimiter, no headers at all, a part whose
  // header block is empty, and a closing delimiter without line end.
  testkit::TempDir dir("mp");
  // The middle part has no headers and so no name, which is why two inputs are expected and not
  // three. In the last part the blank line is followed at once by the delimiter's CR LF, giving an
  // empty value.
  std::string body = "--" + kB + " \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nA\r\n--" + kB +
                     "\r\n\r\nno headers\r\n--" + kB + "\r\ncontent-disposition: form-data; name=b\r\n\r\n\r\n--" + kB +
                     "--";
  auto r = Decode(body, dir.path());
  ASSERT_EQ(r.inputs.size(), 2u);
  EXPECT_EQ(r.inputs[0].second, "A");
  EXPECT_EQ(r.inputs[1], std::make_pair(std::string("b"), std::string()));
}

TEST(MultipartDecoder, SafeFileNameTable) {
  std::string out;
  EXPECT_TRUE(TqirHTTPMultipartFormDataDecoder::SafeFileName("dir\\sub/file.bin", out));
  EXPECT_EQ(out, "file.bin");
  EXPECT_FALSE(TqirHTTPMultipartFormDataDecoder::SafeFileName("a\nb", out));
  // The length is given explicitly; built from the literal alone, the view would stop at the NUL
  // and hold the acceptable name "a".
  EXPECT_FALSE(TqirHTTPMultipartFormDataDecoder::SafeFileName(std::string_view("a\0b", 3), out));
  // Asked directly, an empty name is refused. Inside a body it never counts as a fault, since the
  // part is skipped instead.
  EXPECT_FALSE(TqirHTTPMultipartFormDataDecoder::SafeFileName("", out));
}

}  // namespace
}  // namespace qir
