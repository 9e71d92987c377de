/*
 * Checks the library's byte, text, digest, encoding, stream and thread helpers, one group to a
 * test. Fixed tables of input and wanted output do the bulk of the work, many taken from published
 * standards. Two tests compare with an independent judge instead: a Python process reads back the
 * escaped JSON, and a plain search over folded copies checks the case-blind one. The thread test
 * differs from the others in that its own thread has to serve the process-wide queue while a
 * worker waits on it.
 */
#include "websockets/core/protocol/qirBase_Helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "platform/runtime/MainThreadQueue.h"
#include <random>
#include <set>
#include <string>
#include <vector>

namespace qir {
namespace {

// BytesToHex writes upper-case digits, so the wanted digests have to be in upper case too.
std::string Hex(const TBytes& b) { return BytesToHex(b); }
// Besides building the array, the call's parentheses keep the commas of a byte list from splitting
// the arguments of an EXPECT macro.
TBytes B(std::initializer_list<uint8_t> l) { return TBytes(l); }

TEST(Digests, StandardVectors) {
  // FIPS 180-2 "abc" and the empty message; RFC 1321 MD5 test suite.
  EXPECT_EQ(Hex(SHA1Bytes(AsBytes("abc"))), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(Hex(SHA256Bytes(AsBytes("abc"))), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(Hex(SHA256Text("")), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_EQ(Hex(SHA384Bytes(AsBytes("abc"))),
            "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAECA134C825A7");
  EXPECT_EQ(Hex(SHA512Bytes(AsBytes("abc"))),
            "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD"
            "454D4423643CE80E2A9AC94FA54CA49F");
  // 56 bytes is a length that forces a second block: with one padding byte and the 8-byte length
  // it comes to 65, one more than the 64 of a block.
  EXPECT_EQ(Hex(SHA1Bytes(AsBytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
  struct Md5 {
    const char* in;
    const char* want;
  };
  for (auto [in, want] :
       {Md5{"", "D41D8CD98F00B204E9800998ECF8427E"}, Md5{"a", "0CC175B9C0F1B6A831C399E269772661"},
        Md5{"abc", "900150983CD24FB0D6963F7D28E17F72"}, Md5{"message digest", "F96B697D7CB7938D525A2F31AAF161D0"}})
    EXPECT_EQ(MD5Hex(BytesToHex(AsBytes(in))), want) << in;
}

// The handshake example of RFC 6455. The client's key is joined to the fixed GUID as text, without
// decoding its Base64, and the 20 bytes of the SHA-1 become 28 characters.
TEST(Digests, WebSocketAcceptKey) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const TBytes sha = SHA1Bytes(AsBytes(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
  EXPECT_EQ(HexToBase64(BytesToHex(sha)), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* b64;
    const char* b64url;
  };
  // Lengths 0 to 6 meet every remainder by three at least twice: one byte left over is padded with
  // "==", two with "=", none with nothing. The URL form drops the padding.
  const Case cases[] = {{"", "", ""},
                        {"f", "Zg==", "Zg"},
                        {"fo", "Zm8=", "Zm8"},
                        {"foo", "Zm9v", "Zm9v"},
                        {"foob", "Zm9vYg==", "Zm9vYg"},
                        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.plain, true), c.b64);
    EXPECT_EQ(EncodeBase64Url(AsBytes(c.plain)), c.b64url);
    EXPECT_EQ(DecodeBase64(c.b64), c.plain);
    EXPECT_EQ(AsChars(DecodeBase64Bytes(c.b64)), c.plain);
    EXPECT_EQ(AsChars(DecodeBase64Url(c.b64url)), c.plain);
    EXPECT_EQ(DecodeBase64UrlText(c.b64url), c.plain);
    EXPECT_EQ(HexToBase64(BytesToHex(AsBytes(c.plain))), c.b64);
  }
  // These bytes reach the two characters in which the alphabets differ: FB FF splits into the
  // six-bit values 62, 63 and 60, written "-", "_" and "8", where plain Base64 has "+" and "/".
  EXPECT_EQ(EncodeBase64Url(B({0xFB, 0xFF})), "-_8");
  EXPECT_EQ(DecodeBase64Url("-_8"), B({0xFB, 0xFF}));
  EXPECT_EQ(HexToBase64("616263"), "YWJj");
  EXPECT_EQ(HexToBase64("61"), "YQ==");
}

TEST(Base64, TextEncodingsAndBadInput) {
  // "é€": UTF-8 C3 A9 E2 82 AC; Windows-1252 E9 80.
  EXPECT_EQ(EncodeBase64("\xC3\xA9\xE2\x82\xAC", true), "w6nigqw=");
  // With false the text is encoded from its Windows-1252 bytes, so two characters give two bytes
  // and "6YA=", where the UTF-8 form above has five bytes.
  EXPECT_EQ(EncodeBase64("\xC3\xA9\xE2\x82\xAC", false), "6YA=");
  EXPECT_EQ(EncodeBase64("\xE4\xB8\xAD", false), "Pw==");  // not in the code page: "?"
  // Decoded text is 7-bit ASCII: bytes above 127 do not survive.
  EXPECT_EQ(DecodeBase64("dXNlcjpww6Rzcw=="), "user:p??ss");
  // A character outside the alphabet gives an empty result and no exception, the same result as
  // for an empty input.
  EXPECT_EQ(DecodeBase64("not*base64"), "");
  EXPECT_TRUE(DecodeBase64Url("a*b").empty());
  TqirStringStream s("foobar");
  // Encoding from this position would give only "bar", that is "YmFy".
  s.seek(3);
  EXPECT_EQ(EncodeBase64Stream(s), "Zm9vYmFy");  // rewound first
}

TEST(EscapeJson, Table) {
  struct Case {
    // These are std::string and not const char* because one input holds a NUL, which would end a C
    // string early.
    std::string in, want;
  };
  // Above U+FFFF a character becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
  // ten bits 0x3D give D83D and lower ten bits 0x200 give DE00. The "a\xFF" literal is split
  // before "b" because b is a hex digit and would be read into the escape.
  const Case cases[] = {
      {"plain text 123", "plain text 123"},
      {"a/b", "a\\/b"},
      {"\x7F", "\\u007F"},
      {"\"q\" \\", "\\\"q\\\" \\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x00\x01\x1F", 3), "\\u0000\\u0001\\u001F"},
      {"\xC3\xA9", "\\u00E9"},                 // é
      {"\xE2\x82\xAC", "\\u20AC"},             // €
      {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},  // U+1F600, two surrogates
      {"\xF4\x8F\xBF\xBF", "\\uDBFF\\uDFFF"},  // U+10FFFF
      {"a\xFF"
       "b",
       "a\\uFFFDb"},                              // invalid byte
      {"\xED\xA0\x80", "\\uFFFD\\uFFFD\\uFFFD"},  // encoded surrogate is invalid UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJsonString(c.in), c.want) << c.in;
}

// Random Unicode (ASCII, controls, BMP and astral) escaped here and read back
// by python3's json module must give the original text.
TEST(EscapeJson, ReadBackByPython) {
  // The seed is fixed and the generator is used without a distribution, so a failing string comes
  // back on the next run.
  std::mt19937 rng(12345);
  // Each range is drawn equally often, so that controls and the two-, three- and four-byte forms
  // of UTF-8 all turn up; a flat draw over Unicode would hardly ever give ASCII.
  auto pick = [&]() -> char32_t {
    switch (rng() % 5) {
      case 0:
        return rng() % 32;
      case 1:
        return 32 + rng() % 96;
      case 2:
        return 0x80 + rng() % 0x780;
      case 3: {
        char32_t c = 0x800 + rng() % (0x10000 - 0x800);
        // Surrogates are no characters of their own and have no valid UTF-8. The escaper would
        // turn one into three U+FFFD and the text read back would differ, so U+FFFD is put in
        // beforehand.
        return (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c;
      }
      default:
        return 0x10000 + rng() % 0x100000;
    }
  };
  // Encodes by hand, so the originals do not depend on the helpers under test. U+20AC, for
  // example, gives 0xE0|2, 0x80|2 and 0x80|0x2C, that is E2 82 AC.
  auto utf8 = [](std::string& s, char32_t c) {
    if (c < 0x80)
      s += static_cast<char>(c);
    else if (c < 0x800)
      s += static_cast<char>(0xC0 | c >> 6), s += static_cast<char>(0x80 | (c & 63));
    else if (c < 0x10000)
      s += static_cast<char>(0xE0 | c >> 12), s += static_cast<char>(0x80 | (c >> 6 & 63)),
          s += static_cast<char>(0x80 | (c & 63));
    else
      s += static_cast<char>(0xF0 | c >> 18), s += static_cast<char>(0x80 | (c >> 12 & 63)),
          s += static_cast<char>(0x80 | (c >> 6 & 63)), s += static_cast<char>(0x80 | (c & 63));
  };
  std::vector<std::string> originals;
  std::string json = "[";
  for (int i = 0; i < 200; ++i) {
    std::string s;
    // The length is drawn once, from 0 to 39, so empty strings can be among the 200.
    for (int n = rng() % 40; n > 0; --n) utf8(s, pick());
    const std::string esc = EscapeJsonString(s);
    // Pure ASCII also means that Python reads the file alike whatever encoding its locale selects.
    for (char c : esc) ASSERT_TRUE(c >= 32 && c <= 126) << "escaped output must be printable ASCII";
    json += (i ? ",\"" : "\"") + esc + "\"";
    originals.push_back(s);
  }
  json += "]";
  // The process id keeps test runs that go on at the same time from writing to the same file.
  const std::string path = ::testing::TempDir() + "escape_json_" + std::to_string(::getpid()) + ".json";
  // The stream is a temporary that closes at the end of this statement, so the whole text is in
  // the file before Python opens it.
  std::ofstream(path) << json;
  // Python prints each string as hex on a line of its own. Line breaks and controls inside the
  // strings therefore cannot disturb the splitting below, and an empty string still gives a line.
  const std::string cmd =
      "/usr/bin/python3 -c \"import json,sys; "
      "[print(s.encode('utf-8').hex()) for s in json.load(open(sys.argv[1]))]\" " +
      path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for Python to end, so the file is not removed while it is being read. A status
  // other than 0 means that the JSON did not parse or Python did not run.
  ASSERT_EQ(pclose(p), 0);
  std::remove(path.c_str());
  size_t line = 0, start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++line) {
    ASSERT_LT(line, originals.size());
    std::string hex = out.substr(start, nl - start);
    // Python's hex digits are lower case, those of BytesToHex upper case.
    for (char& c : hex) c = static_cast<char>(toupper(c));
    EXPECT_EQ(hex, BytesToHex(AsBytes(originals[line]))) << "string " << line;
  }
  // The check inside the loop finds surplus lines; this one finds missing ones.
  EXPECT_EQ(line, originals.size());
}

TEST(Hex, ConversionsAndErrors) {
  EXPECT_EQ(HexToBytes("00ff7Fa"), B({0x00, 0xFF, 0x7F}));  // odd last digit ignored
  EXPECT_EQ(HexToText("616263"), "abc");
  EXPECT_EQ(BytesToHex(B({0x00, 0xAB, 0x10})), "00AB10");
  EXPECT_TRUE(HexToBytes("").empty());
  EXPECT_THROW(HexToBytes("0g"), EConvertError);
  EXPECT_THROW(HexToBytes("1 "), EConvertError);
  // The hex is decoded before hashing, so bad digits surface as the same exception.
  EXPECT_THROW(MD5Hex("zz"), EConvertError);
}

TEST(Bytes, BoundsCheckedReadsAndCopies) {
  const TBytes b = B({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF});
  EXPECT_EQ(ReadUInt16BE(b, 0), 0x0102);
  // Offset 7 is the last one that fits two bytes into nine; offset 8 below needs a tenth and
  // throws.
  EXPECT_EQ(ReadUInt16BE(b, 7), 0x08FF);
  EXPECT_EQ(ReadInt32BE(b, 1), 0x02030405);
  EXPECT_EQ(ReadInt32BE(B({0xFF, 0xFF, 0xFF, 0xFE}), 0), -2);
  EXPECT_EQ(ReadInt64BE(b, 1), 0x02030405060708FFll);
  EXPECT_THROW(ReadUInt16BE(b, 8), std::out_of_range);
  EXPECT_THROW(ReadInt32BE(b, 6), std::out_of_range);
  EXPECT_THROW(ReadInt64BE(b, 2), std::out_of_range);
  EXPECT_THROW(ReadInt64BE(b, SIZE_MAX), std::out_of_range);  // offset + length wraps
  EXPECT_THROW(ReadUInt16BE(TBytes{}, 0), std::out_of_range);

  EXPECT_EQ(CopyBytes(b, 2, 3), B({0x03, 0x04, 0x05}));
  // A length of 0 means everything up to the end: from 7 that is the last two bytes, and from 9,
  // the size itself, nothing. A start of 10 lies past the end and throws.
  EXPECT_EQ(CopyBytes(b, 0, 0), b);
  EXPECT_EQ(CopyBytes(b, 7, 0), B({0x08, 0xFF}));
  EXPECT_TRUE(CopyBytes(b, 9, 0).empty());
  EXPECT_THROW(CopyBytes(b, 8, 2), std::out_of_range);
  EXPECT_THROW(CopyBytes(b, 10, 0), std::out_of_range);
  EXPECT_THROW(CopyBytes(b, 1, SIZE_MAX), std::out_of_range);
  EXPECT_EQ(CopyBytesReversed(b, 0, 3), B({0x03, 0x02, 0x01}));

  TBytes t;
  // The low byte is appended first, the opposite order to the one ReadInt32BE reads.
  AppendInt32(0x01020304, t);
  AppendByte(9, t);
  AppendBytes(TBytes{}, t);
  AppendIdBytes(B({7, 8}), t);
  EXPECT_EQ(t, B({0x04, 0x03, 0x02, 0x01, 9, 7, 8}));
  TBytes empty;
  ReverseBytes(empty);
  EXPECT_TRUE(empty.empty());

  // The destination must have its size beforehand: MoveBytes does not grow it, so moving three
  // bytes into two throws although the source has enough.
  TBytes dst(2);
  MoveBytes(b, dst, 2);
  EXPECT_EQ(dst, B({1, 2}));
  MoveBytes(TBytes{}, dst, 0);
  EXPECT_THROW(MoveBytes(b, dst, 3), std::out_of_range);
}

TEST(Identifiers, GuidTextAndTicks) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string g = NewGuidText();
    ASSERT_EQ(g.size(), 32u);
    EXPECT_EQ(g.find_first_not_of("0123456789ABCDEF"), std::string::npos) << g;
    // Without dashes the third group starts at index 12, after 8 and 4 digits.
    EXPECT_EQ(g[12], '4');  // version 4
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 100u);
  const uint64_t t0 = TickCount64();
  EXPECT_GE(TickCount64(), t0);
  EXPECT_EQ(TickDiff64(100, 250), 150u);
  EXPECT_EQ(TickDiff64(UINT64_MAX - 5, 4), 9u);
}

TEST(Identifiers, UnixText) {
  using namespace std::chrono;
  // The 7 milliseconds check the zero padding: seconds and milliseconds joined without it would
  // read "17000000007".
  const system_clock::time_point t{milliseconds(1700000000007)};
  EXPECT_EQ(DateTimeToUnixText(t, true), "1700000000007");
  EXPECT_EQ(DateTimeToUnixText(t, false), "1700000000");
  EXPECT_EQ(DateTimeToUnixText(system_clock::time_point{milliseconds(1700000000999)}, true), "1700000000999");
}

// Every text and part of up to five characters over letters of both cases,
// marks that are no letter and a byte above ASCII, against a plain search.
TEST(Text, ContainsAgreesWithAPlainSearch) {
  const std::string alphabet = "qQ/ \xe9";
  // Only a to z are folded. The byte E9 has to stay as it is, since the search must not treat
  // bytes above ASCII as letters.
  const auto fold = [](std::string s) {
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
  };
  std::vector<std::string> all = {""};
  // Each round extends only the strings of the round before, those from "from" up to "to". "to" is
  // fixed first and indexes are used because the vector grows, and may move, during the loop.
  for (size_t n = 0, from = 0; n < 5; ++n) {
    const size_t to = all.size();
    for (size_t i = from; i < to; ++i)
      for (char c : alphabet) all.push_back(all[i] + c);
    from = to;
  }
  for (const auto& text : all) {
    const std::string folded = fold(text);
    for (const auto& part : all) {
      // Limiting the parts to three characters keeps the work at 3906 texts times 156 parts, about
      // 609,000 searches.
      if (part.size() > 3) continue;
      // std::string::find reports an empty part at position 0, but TextContains answers false for
      // it, so it is ruled out separately.
      const bool expected = !part.empty() && folded.find(fold(part)) != std::string::npos;
      ASSERT_EQ(TextContains(text, part), expected) << "text \"" << text << "\" part \"" << part << "\"";
    }
  }
  EXPECT_TRUE(TextContains("GET /Qir/auth HTTP/1.1", "/qir/"));
  EXPECT_TRUE(TextContains("Host: x\r\nGET /qir/", "/QIR/"));
  EXPECT_FALSE(TextContains("GET /qi/r/ HTTP/1.1", "/qir/"));
  EXPECT_TRUE(TextContains("GET /qir/auth/url/x", "GET /qir/auth/url/"));
}

TEST(Text, ComparisonsAndConversions) {
  EXPECT_TRUE(TextContains("Upgrade: WebSocket", "upgrade: websocket"));
  EXPECT_FALSE(TextContains("abc", ""));
  EXPECT_FALSE(TextContains("ab", "abc"));
  EXPECT_TRUE(TextStartsWith("Authorization: x", "AUTHORIZATION:"));
  // An empty prefix counts as found, unlike the empty part given to TextContains above.
  EXPECT_TRUE(TextStartsWith("x", ""));
  EXPECT_FALSE(TextStartsWith("Auth", "Authorization"));
  EXPECT_EQ(StringReplaceAll("a/b//c", "/", ""), "abc");
  // Matches are taken from the left without overlap and the result is not searched again: the
  // first two letters become "b" and the third stays.
  EXPECT_EQ(StringReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(StringReplaceAll("Aa", "a", "x"), "Ax");
  EXPECT_EQ(StringReplaceAll("abc", "", "x"), "abc");

  // One "?" stands for a whole character, whether it took two bytes or four. BytesToText below
  // gives one for each byte instead.
  EXPECT_EQ(AsChars(StringToASCIIBytes("a\xC3\xA9"
                                       "b\xF0\x9F\x98\x80")),
            "a?b?");
  EXPECT_EQ(BytesToText(B({'h', 0xC3, 0xA9, 'i'})), "h??i");
  EXPECT_EQ(UTF8BytesToString(AsBytes("ok \xC3\xA9")), "ok \xC3\xA9");
  EXPECT_EQ(UTF8Text(AsBytes("a\xC3")), "a\xEF\xBF\xBD");  // truncated sequence
  EXPECT_EQ(StringToUTF8Bytes("\xC3\xA9"), B({0xC3, 0xA9}));
}

TEST(Streams, BytesStringAndTail) {
  TqirBytesStream bs(B({1, 2, 3}));
  EXPECT_EQ(bs.position(), 0u);
  EXPECT_EQ(bs.GetBytes(), B({1, 2, 3}));
  EXPECT_TRUE(TqirBytesStream(TBytes{}).GetBytes().empty());

  TqirStringStream ss("0123456789");
  ss.BeginUpdate();
  ss.EndUpdate();
  ss.seek(9);
  // The wanted position of 4 is the new end of the stream, so the next write appends.
  KeepStreamTail(ss, 4);
  EXPECT_EQ(ss.DataString(), "6789");
  EXPECT_EQ(ss.position(), 4u);
  KeepStreamTail(ss, 100);  // longer than the stream: unchanged
  EXPECT_EQ(ss.DataString(), "6789");
  KeepStreamTail(ss, 0);
  EXPECT_EQ(ss.DataString(), "");
}

TEST(DelimitedList, StrictSplitting) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Quotes and blanks have no special meaning here. An empty text gives no items at all, while a
  // trailing comma gives an empty last one.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {" a , b ", {" a ", " b "}},
      {"\"x,y\",z", {"\"x", "y\"", "z"}},
  };
  for (const auto& c : cases) {
    TqirDelimitedStringList l;
    l.SetDelimitedText(c.text);
    EXPECT_EQ(l.Items(), c.want) << c.text;
    if (!c.text.empty()) {
      EXPECT_EQ(l.DelimitedText(), c.text);
    }
  }
  TqirDelimitedStringList l(':');
  l.SetDelimitedText("wss://h:443");
  ASSERT_EQ(l.Count(), 3u);
  // The items are "wss", "//h" and "443"; the lookup ignores case.
  EXPECT_EQ(l.IndexOf("//H"), 1);
  EXPECT_EQ(l.IndexOf("nope"), -1);
}

TEST(Objects, FreeObject) {
  auto p = std::make_unique<int>(3);
  FreeObject(p);
  EXPECT_EQ(p, nullptr);
  FreeObject(p);  // empty reference: nothing happens
  auto s = std::make_shared<int>(4);
  FreeObjectSilent(s);
  EXPECT_EQ(s, nullptr);
}

TEST(Paths, ApplicationPathAndLibrarySettings) {
  const std::string app = GetApplicationPath();
  ASSERT_FALSE(app.empty());
  EXPECT_EQ(app.back(), '/');
  SetOpenSSLLibPath("/opt/ssl/");
  SetOpenSSLLegacyLibPath("/opt/legacy/");
  // The legacy path was set last, so this shows that the two settings are kept apart.
  EXPECT_EQ(GetOpenSSLLibPath(), "/opt/ssl/");
  EXPECT_EQ(GetOpenSSLLegacyLibPath(), "/opt/legacy/");
}

// The test thread pumps the process-wide queue, as the supervision loop does.
TEST(Threads, QueueAndSynchronizeRunOnThePumpingThread) {
  auto& q = plat::MainThreadQueue::main();
  const auto main_id = std::this_thread::get_id();
  std::thread::id ran_on;
  // Atomic because this thread reads it while the worker runs; sync_thrown needs no such care,
  // being read only after the join.
  std::atomic<bool> worker_done{false};
  bool sync_thrown = false;
  std::thread worker([&] {
    QueueMethod([&] { ran_on = std::this_thread::get_id(); }, this);
    int value = 0;
    // The worker waits here until the method has run, which is why the method may write to a local
    // of the worker by reference.
    SynchronizeMethod([&] { value = 7; });  // runs after the queued method
    EXPECT_EQ(value, 7);
    try {
      // An exception thrown on the pumping thread has to arrive at the worker that asked for the
      // call.
      SynchronizeMethod([] { throw std::runtime_error("sync"); });
    } catch (const std::runtime_error&) {
      sync_thrown = true;
    }
    worker_done = true;
  });
  // The worker's synchronized calls finish only when this thread pumps, so pumping comes before
  // the join; joining first would leave both threads waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!worker_done && std::chrono::steady_clock::now() < deadline) q.pump(std::chrono::milliseconds(50));
  worker.join();
  EXPECT_EQ(ran_on, main_id);
  EXPECT_TRUE(sync_thrown);
}

}  // namespace
}  // namespace qir
