#include "websockets/auth/qirCBOR.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qir {
namespace {

TBytes Hex(std::string_view hex) {
  std::string compact;
  for (char c : hex)
    if (c != ' ') compact += c;
  return HexToBytes(compact);
}

std::string DecodeHex(std::string_view hex) {
  TqirCBOR cbor;
  return cbor.Decode(Hex(hex));
}

std::string ErrorOf(std::string_view hex) {
  try {
    DecodeHex(hex);
  } catch (const TqirCBORException& e) {
    return e.what();
  }
  return "no error";
}

// Examples of RFC 8949 Appendix A with what this decoder makes of them, each
// as the value of a one-member map {"v": item} (the shape WebAuthn uses).
struct Vector {
  const char* hex;
  const char* json;  // the value as JSON, or the error text
  bool error = false;
};

const Vector kAppendixA[] = {
    {"00", "0"},
    {"01", "1"},
    {"0a", "10"},
    {"17", "23"},
    {"1818", "24"},
    {"1819", "25"},
    {"1864", "100"},
    {"1903e8", "1000"},
    {"1a000f4240", "1000000"},
    {"1b000000e8d4a51000", "1000000000000"},
    {"1bffffffffffffffff", "18446744073709551615"},
    {"c249010000000000000000", "\"AQAAAAAAAAAA\""},  // tag skipped, the bignum's bytes
    {"3bffffffffffffffff", "-18446744073709551616"},
    {"c349010000000000000000", "\"AQAAAAAAAAAA\""},
    {"20", "-1"},
    {"29", "-10"},
    {"3863", "-100"},
    {"3903e7", "-1000"},
    {"f90000", "Error: Unsupported major type", true},
    {"fb3ff199999999999a", "Error: Unsupported major type", true},
    {"f4", "Error: Unsupported major type", true},
    {"f5", "Error: Unsupported major type", true},
    {"f6", "Error: Unsupported major type", true},
    {"f7", "Error: Unsupported major type", true},
    {"f818", "Error: Unsupported major type", true},
    {"c074323031332d30332d32315432303a30343a30305a", "\"2013-03-21T20:04:00Z\""},
    {"c11a514b67b0", "1363896240"},
    {"c1fb41d452d9ec200000", "Error: Unsupported major type", true},
    {"d74401020304", "\"AQIDBA\""},
    {"d818456449455446", "\"ZElFVEY\""},
    {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", "\"http://www.example.com\""},
    {"40", "\"\""},
    {"4401020304", "\"AQIDBA\""},
    {"60", "\"\""},
    {"6161", "\"a\""},
    {"6449455446", "\"IETF\""},
    {"62225c", R"("\"\\")"},
    {"62c3bc", "\"\xC3\xBC\""},
    {"63e6b0b4", "\"\xE6\xB0\xB4\""},
    {"64f0908591", "\"\xF0\x90\x85\x91\""},
    {"80", "[]"},
    {"83010203", "[1,2,3]"},
    {"8301820203820405", "[1,[2,3],[4,5]]"},
    {"98190102030405060708090a0b0c0d0e0f101112131415161718181819",
     "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]"},
    {"a0", "{}"},
    {"a201020304", R"({"1":2,"3":4})"},
    {"a26161016162820203", R"({"a":1,"b":[2,3]})"},
    {"826161a161626163", R"(["a",{"b":"c"}])"},
    {"a56161614161626142616361436164614461656145", R"({"a":"A","b":"B","c":"C","d":"D","e":"E"})"},
    {"5f42010243030405ff", "Error: Unsupported bytes type", true},
    {"7f657374726561646d696e67ff", "Error: Unsupported string type", true},
    {"9fff", "Error: Unsupported array type", true},
    {"9f018202039f0405ffff", "Error: Unsupported array type", true},
    {"bf61610161629f0203ffff", "Error: Unsupported map type", true},
    {"1c", "Error: Unsupported integer type", true},
    {"3f", "Error: Unsupported integer type", true},
    {"df", "Error: Unsupported tag type", true},
};

TEST(TqirCBOR, AppendixAExamplesAsMapValues) {
  for (const auto& v : kAppendixA) {
    const std::string hex = std::string("a16176") + v.hex;
    if (v.error)
      EXPECT_EQ(ErrorOf(hex), v.json) << v.hex;
    else
      EXPECT_EQ(DecodeHex(hex), std::string("{\"v\":") + v.json + "}") << v.hex;
  }
}

TEST(TqirCBOR, TopLevelMapsAndArraysAreTheDocument) {
  EXPECT_EQ(DecodeHex("a26161016162820203"), R"({"a":1,"b":[2,3]})");
  EXPECT_EQ(DecodeHex("8301820203820405"), "[1,[2,3],[4,5]]");
  EXPECT_EQ(DecodeHex("826161a161626163"), R"(["a",{"b":"c"}])");
  EXPECT_EQ(DecodeHex("a0"), "{}");
  EXPECT_EQ(DecodeHex("80"), "[]");
  EXPECT_EQ(DecodeHex(""), "{}");
  EXPECT_EQ(DecodeHex("01"), "{}");  // a lone scalar adds nothing
}

TEST(TqirCBOR, ConsumedAndRemainingBytes) {
  TqirCBOR cbor;
  EXPECT_EQ(cbor.Decode(Hex("A3 01 02 03 26 20 01")), R"({"1":2,"3":-7,"-1":1})");
  EXPECT_EQ(cbor.DecodedBytes, 7u);
  EXPECT_TRUE(cbor.RemainingBytes().empty());

  TqirCBOR next;
  EXPECT_EQ(next.Decode(Hex("A1 63 66 6D 74 64 6E 6F 6E 65 FF 00 01")), R"({"fmt":"none"})");
  EXPECT_EQ(next.DecodedBytes, 10u);
  EXPECT_EQ(next.RemainingBytes(), Hex("FF 00 01"));
}

TEST(TqirCBOR, Base64UrlInput) {
  TqirCBOR cbor;
  EXPECT_EQ(cbor.Decode(std::string_view(EncodeBase64Url(Hex("a1 61 62 43 01 02 03")))), R"({"b":"AQID"})");
}

TEST(TqirCBOR, DecodingAddsToTheDocumentUntilCleared) {
  TqirCBOR cbor;
  cbor.Decode(Hex("a1 61 61 01"));
  EXPECT_EQ(cbor.Decode(Hex("a1 61 62 02")), R"({"a":1,"b":2})");
  cbor.Clear();
  EXPECT_EQ(cbor.Decode(Hex("a1 61 62 02")), R"({"b":2})");
}

// 4- and 8-byte integers keep their place: the members after them stay
// with their own keys.
TEST(TqirCBOR, WideIntegersAreCarried) {
  EXPECT_EQ(DecodeHex("a3 6161 1a80000000 6162 3a80000000 6163 01"), R"({"a":2147483648,"b":-2147483649,"c":1})");
  EXPECT_EQ(DecodeHex("a3 1a80000000 01 1b0000000100000000 02 3b7fffffffffffffff 03"),
            R"({"2147483648":1,"4294967296":2,"-9223372036854775808":3})");
}

TEST(TqirCBOR, LastMapOfTheTopLevelIsDecodedWhole) {
  EXPECT_EQ(DecodeHex("a2 6161 01 616d a2 616b 02 616c 82 03 a1 6178 04"), R"({"a":1,"m":{"k":2,"l":[3,{"x":4}]}})");
  TqirCBOR cbor;
  cbor.Decode(Hex("a1 616d a1 616b 02 ff"));
  EXPECT_EQ(cbor.DecodedBytes, 7u);
}

TEST(TqirCBOR, ContainersUseTheirOwnCounts) {
  // Maps and arrays as array items and nested map values, and counts that
  // do not leak into the next decode after an error.
  EXPECT_EQ(DecodeHex("a2 6178 82 a1 6161 01 80 6179 a0"), R"({"x":[{"a":1},[]],"y":{}})");
  TqirCBOR cbor;
  EXPECT_THROW(cbor.Decode(Hex("a2 6178 83 01")), TqirCBORException);
  cbor.Clear();
  EXPECT_EQ(cbor.Decode(Hex("a1 6161 82 01 02")), R"({"a":[1,2]})");
}

TEST(TqirCBOR, TextIsEscapedUtf8AndBytesBase64Url) {
  EXPECT_EQ(DecodeHex("a2 6371220a 64 225c2f01 6162 43fbff00"), R"({"q\"\n":"\"\\/\u0001","b":"-_8A"})");
  EXPECT_EQ(DecodeHex("a1 6161 62 ff41"),
            "{\"a\":\"\xEF\xBF\xBD"
            "A\"}");
}

TEST(TqirCBOR, DuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
  EXPECT_EQ(DecodeHex("a3 6161 01 6162 02 6161 a1 6163 03"), R"({"a":{"c":3},"b":2})");
}

TEST(TqirCBOR, RefusedShapes) {
  const std::pair<const char*, const char*> cases[] = {
      {"a1 a0 01", "Error: Unsupported map key"},
      {"a1 80 01", "Error: Unsupported map key"},
      {"a1 6161 5b0000000000000001 00", "Error: Extra long bytes"},
      {"a1 6161 7b0000000000000001 00", "Error: Extra long array"},
      {"a1 6161 9b0000000000000001 00", "Error: Extra long array"},
      {"a1 6161 bb0000000000000001 00 00", "Error: Extra long map"},
  };
  for (const auto& [hex, error] : cases) EXPECT_EQ(ErrorOf(hex), error) << hex;
}

// Lengths and counts beyond the input fail before anything is allocated.
TEST(TqirCBOR, LengthsAreCheckedAgainstTheBytesLeft) {
  const char* cases[] = {
      "a1 6161 5affffffff 00",        // 4 GB byte string
      "a1 6161 7affffffff 00",        // 4 GB text string
      "a1 6161 9affffffff 00 00",     // 4 G items
      "a1 6161 baffffffff 00 00 00",  // 4 G pairs
      "a1 6161 44 010203",            // one byte short
      "bafffffff0",                   // top-level count alone
  };
  for (const char* hex : cases) EXPECT_EQ(ErrorOf(hex), "Error: Unexpected end of data") << hex;
}

TEST(TqirCBOR, EveryTruncationRaises) {
  const TBytes whole =
      Hex("a3 63666d74 66706163 6b6564 67617474 53746d74 a2 63616c67 26 63736967 43 010203 "
          "68617574 6844617461 45 0102030405");
  TqirCBOR cbor;
  EXPECT_NO_THROW(cbor.Decode(whole));
  for (size_t n = 1; n < whole.size(); ++n) {
    TqirCBOR part;
    EXPECT_THROW(part.Decode(ByteSpan(whole.data(), n)), TqirCBORException) << n;
    EXPECT_LE(part.DecodedBytes, n);
  }
}

TEST(TqirCBOR, NestingIsBounded) {
  // Depth 16 (the document plus 15 levels) passes, one more fails.
  std::string ok = "a1 6161";
  for (int i = 0; i < 15; ++i) ok += " 81";
  ok += " 01";
  EXPECT_NE(ErrorOf(ok), "Error: Nesting too deep");
  EXPECT_EQ(DecodeHex(ok).size(), std::string(R"({"a":)").size() + 15 * 2 + 1 + 1);
  std::string deep = "a1 6161";
  for (int i = 0; i < 16; ++i) deep += " 81";
  deep += " 01";
  EXPECT_EQ(ErrorOf(deep), "Error: Nesting too deep");
  // A long run of nested heads fails at the bound, not at the stack's end.
  TBytes run(200000, 0x81);
  TqirCBOR cbor;
  EXPECT_THROW(cbor.Decode(run), TqirCBORException);
}

// Decode writes the text straight from the bytes while the document is
// empty and builds the document only when asked; a derived decoder always
// goes through the document. The two must agree on the text or error, the
// bytes consumed, the document, and on what a second decode adds to it.
class DocumentCBOR : public TqirCBOR {};

struct Outcome {
  std::string text;  // the result, or the error's message
  size_t decoded = 0;
  TBytes remaining;
  std::string document;
  bool complete = false;
  bool operator==(const Outcome&) const = default;
};

Outcome Run(TqirCBOR& cbor, const TBytes& input) {
  Outcome o;
  try {
    o.text = cbor.Decode(input);
  } catch (const TqirCBORException& e) {
    o.text = std::string("raised ") + e.what();
  }
  o.decoded = cbor.DecodedBytes;
  o.remaining = cbor.RemainingBytes();
  return o;
}

void Finish(TqirCBOR& cbor, Outcome& o) {
  o.document = cbor.JSON().GetText();
  o.complete = cbor.JSON().Complete;
}

std::string Show(const TBytes& b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

// Compares the two decoders on one input alone, on a second input decoded
// into the same object (before and after looking at the document), and
// after Clear.
void ExpectSameAsDocument(const TBytes& first, const TBytes& second) {
  {
    TqirCBOR direct;
    DocumentCBOR document;
    Outcome a = Run(direct, first), b = Run(document, first);
    Finish(direct, a);
    Finish(document, b);
    ASSERT_EQ(a, b) << Show(first) << "\n" << a.text << "\n" << b.text;
  }
  {
    TqirCBOR direct;
    DocumentCBOR document;
    Run(direct, first);
    Run(document, first);
    Outcome a = Run(direct, second), b = Run(document, second);
    Finish(direct, a);
    Finish(document, b);
    ASSERT_EQ(a, b) << Show(first) << " then " << Show(second);
  }
  {
    TqirCBOR direct;
    DocumentCBOR document;
    Run(direct, first);
    Run(document, first);
    direct.Clear();
    document.Clear();
    Outcome a = Run(direct, second), b = Run(document, second);
    Finish(direct, a);
    Finish(document, b);
    ASSERT_EQ(a, b) << Show(first) << ", Clear, " << Show(second);
  }
}

// An attestation object of the usual shape, with a certificate chain.
TBytes Attestation() {
  TBytes out = Hex("a3 63666d74 667061636b6564 6761747453746d74 a3 63616c67 26 63736967 5818");
  for (int i = 0; i < 24; ++i) out.push_back(static_cast<uint8_t>(i * 37));
  const TBytes x5c = Hex("63783563 82 5900c8");
  out.insert(out.end(), x5c.begin(), x5c.end());
  for (int i = 0; i < 200; ++i) out.push_back(static_cast<uint8_t>(i * 11 + 3));
  out.push_back(0x44);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(0xf0 + i));
  const TBytes auth = Hex("6861757468446174615825");
  out.insert(out.end(), auth.begin(), auth.end());
  for (int i = 0; i < 37; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

TEST(TqirCBOR, DirectTextMatchesTheDocument) {
  std::vector<TBytes> inputs = {
      {},
      Attestation(),
      Hex("a5 01 02 03 26 20 01 21 5820 0000000000000000000000000000000000000000000000000000000000000000"
          " 22 43 010203"),
      Hex("a3 6161 01 6162 02 6161 a1 6163 03"),      // repeated key
      Hex("a2 6161 a2 6162 01 6162 02 6163 03"),      // repeated key inside a nested map
      Hex("a2 6161 a1 6162 01 6162 a1 6162 02"),      // the same key in sibling maps
      Hex("a2 01 01 6131 02"),                        // 1 and "1" are one name
      Hex("a2 41 00 6141 02"),                        // h'00' and "AA" are one name
      Hex("a1 a0 01"),                                // a map as a key
      Hex("a1 81 01 01"),                             // an array as a key
      Hex("c1 a1 c2 6161 c3 01"),                     // tags before the item, a key, a value
      Hex("83 a1 6161 01 80 a0"),                     // containers as array items
      Hex("82 82 01 a1 6178 82 02 03 04"),
      Hex("a1 6161 a1 6162 a1 6163 a1 6164 a0"),      // nested maps ending in an empty one
      Hex("a1 6171 62 22 5c"),                        // text that needs escaping
      Hex("a1 6171 62 c3 28"),                        // invalid UTF-8
      Hex("a1 6171 62 2f 61"),                        // "/" (escaped fully only)
      Hex("a1 6161 01 ff ff"),                        // bytes after the item
      Hex("01"), Hex("43 010203"), Hex("a0"), Hex("80"), Hex("f5"), Hex("5f"), Hex("a1 6161"),
  };
  // More keys than the direct path tracks, and deeper than its frames.
  // A map of 80 integer keys, the last repeating the first or not.
  auto wide = [](int last) {
    TBytes out = Hex("b8 50");
    for (int i = 0; i < 80; ++i) {
      const int key = i == 79 ? last : i;
      if (key >= 24) out.push_back(0x18);
      out.push_back(static_cast<uint8_t>(key));
      out.push_back(0x01);
    }
    return out;
  };
  inputs.push_back(wide(79));
  inputs.push_back(wide(0));
  for (int levels : {14, 15, 16, 17}) {
    TBytes deep = Hex("a1 6161");
    deep.insert(deep.end(), static_cast<size_t>(levels), 0x81);
    deep.push_back(0x01);
    inputs.push_back(deep);
  }
  for (const auto& v : kAppendixA) inputs.push_back(Hex(std::string("a16176") + v.hex));
  for (const auto& v : kAppendixA) inputs.push_back(Hex(v.hex));

  // Every truncation of the attestation object, and single-byte changes of
  // it at every place (a fixed pseudo-random sequence).
  const TBytes attestation = Attestation();
  for (size_t n = 0; n < attestation.size(); ++n) inputs.emplace_back(attestation.begin(), attestation.begin() + n);
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245u + 12345u, state >> 8; };
  const size_t seeds = inputs.size();
  for (size_t i = 0; i < seeds; ++i) {
    if (inputs[i].empty()) continue;
    for (int m = 0; m < 8; ++m) {
      TBytes changed = inputs[i];
      changed[next() % changed.size()] = static_cast<uint8_t>(next());
      inputs.push_back(changed);
    }
  }

  const TBytes second = Hex("a2 6161 02 617a 81 03");
  for (const auto& input : inputs) ExpectSameAsDocument(input, second);
  for (size_t i = 0; i + 1 < 30; ++i) ExpectSameAsDocument(inputs[i], inputs[i + 1]);
}

TEST(TqirCBOR, DocumentIsBuiltWhenAskedFor) {
  TqirCBOR cbor;
  EXPECT_EQ(cbor.Decode(Hex("a2 6161 a1 6162 01 6163 82 02 43 010203")), R"({"a":{"b":1},"c":[2,"AQID"]})");
  // A depth bound set after the decode does not change what it built.
  cbor.MaxDepth = 1;
  auto& doc = cbor.JSON();
  ASSERT_EQ(doc.GetCount(), 2);
  EXPECT_EQ(doc.GetNode("a")->GetNode("b")->GetValue(), "1");
  EXPECT_EQ(doc.GetNode("c")->GetJSONType(), qirJSONList);
  EXPECT_EQ(doc.GetNode("c")->GetItem(1)->GetValue(), "AQID");
  EXPECT_EQ(cbor.Bytes().size(), 15u);

  // Escaping follows the document's setting.
  TqirCBOR full;
  full.JSON().EscapeStrings = true;
  EXPECT_EQ(full.Decode(Hex("a1 6161 62 2f e9")), R"({"a":"\/\uFFFD"})");
}

// Clear empties the document: a map decoded after an array is an object again.
TEST(TqirCBOR, ClearForgetsATopLevelArray) {
  for (bool look : {false, true}) {
    TqirCBOR cbor;
    EXPECT_EQ(cbor.Decode(Hex("82 01 02")), "[1,2]");
    if (look) {
      EXPECT_TRUE(cbor.JSON().GetIsArray());
    }
    cbor.Clear();
    EXPECT_EQ(cbor.Decode(Hex("a1 6161 01")), R"({"a":1})") << look;
  }
}

}  // namespace
}  // namespace qir
