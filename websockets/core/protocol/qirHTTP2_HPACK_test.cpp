#include "websockets/core/protocol/qirHTTP2_HPACK.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace qir;

namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (const char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields Pairs(const TqirHTTP2_HeaderList& l) {
  Fields f;
  for (const auto& e : l) f.emplace_back(e.FName, e.FValue);
  return f;
}

TqirHTTP2_HeaderList List(const Fields& f) {
  TqirHTTP2_HeaderList l;
  for (const auto& [n, v] : f) l.push_back({n, v, false});
  return l;
}

// The dynamic table as (size, name, value), newest first.
using Table = std::vector<std::tuple<size_t, std::string, std::string>>;

Table DynTable(const TqirHTTP2_HPACK& h) {
  Table t;
  for (size_t i = 0; i < h.GetDynamicTableLength(); ++i) {
    const auto* e = h.HeaderTable().Dynamic().GetItem(i);
    t.emplace_back(e->Size(), e->FName, e->FValue);
  }
  return t;
}

struct Step {
  const char* hex;
  Fields fields;
  Table table;
  size_t used;
};

struct Sequence {
  const char* name;
  uint32_t table_size;
  TqirHPackHuffmanStrategy strategy;
  std::vector<Step> steps;
};

const Fields kReq1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Fields kReq2 = {{":method", "GET"},
                      {":scheme", "http"},
                      {":path", "/"},
                      {":authority", "www.example.com"},
                      {"cache-control", "no-cache"}};
const Fields kReq3 = {{":method", "GET"},
                      {":scheme", "https"},
                      {":path", "/index.html"},
                      {":authority", "www.example.com"},
                      {"custom-key", "custom-value"}};
const Table kReqT1 = {{57, ":authority", "www.example.com"}};
const Table kReqT2 = {{53, "cache-control", "no-cache"}, {57, ":authority", "www.example.com"}};
const Table kReqT3 = {
    {54, "custom-key", "custom-value"}, {53, "cache-control", "no-cache"}, {57, ":authority", "www.example.com"}};

const Fields kResp1 = {{":status", "302"},
                       {"cache-control", "private"},
                       {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                       {"location", "https://www.example.com"}};
const Fields kResp2 = {{":status", "307"},
                       {"cache-control", "private"},
                       {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                       {"location", "https://www.example.com"}};
const Fields kResp3 = {{":status", "200"},
                       {"cache-control", "private"},
                       {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                       {"location", "https://www.example.com"},
                       {"content-encoding", "gzip"},
                       {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};
const Table kRespT1 = {{63, "location", "https://www.example.com"},
                       {65, "date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                       {52, "cache-control", "private"},
                       {42, ":status", "302"}};
const Table kRespT2 = {{42, ":status", "307"},
                       {63, "location", "https://www.example.com"},
                       {65, "date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                       {52, "cache-control", "private"}};
const Table kRespT3 = {{98, "set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
                       {52, "content-encoding", "gzip"},
                       {65, "date", "Mon, 21 Oct 2013 20:13:22 GMT"}};

const std::vector<Sequence>& Sequences() {
  static const std::vector<Sequence> s = {
      {"C3",
       4096,
       TqirHPackHuffmanStrategy::h2huNever,
       {{"828684410f7777772e6578616d706c652e636f6d", kReq1, kReqT1, 57},
        {"828684be58086e6f2d6361636865", kReq2, kReqT2, 110},
        {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", kReq3, kReqT3, 164}}},
      {"C4",
       4096,
       TqirHPackHuffmanStrategy::h2huAlways,
       {{"828684418cf1e3c2e5f23a6ba0ab90f4ff", kReq1, kReqT1, 57},
        {"828684be5886a8eb10649cbf", kReq2, kReqT2, 110},
        {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", kReq3, kReqT3, 164}}},
      {"C5",
       256,
       TqirHPackHuffmanStrategy::h2huNever,
       {{"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a323120474d54"
         "6e1768747470733a2f2f7777772e6578616d706c652e636f6d",
         kResp1, kRespT1, 222},
        {"4803333037c1c0bf", kResp2, kRespT2, 222},
        {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a69707738666f6f3d"
         "4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167653d333630303b207665"
         "7273696f6e3d31",
         kResp3, kRespT3, 215}}},
      {"C6",
       256,
       TqirHPackHuffmanStrategy::h2huAlways,
       {{"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad171863c78f0b97"
         "c8e9ae82ae43d3",
         kResp1, kRespT1, 222},
        {"4883640effc1c0bf", kResp2, kRespT2, 222},
        {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7b335dfdf"
         "cd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
         kResp3, kRespT3, 215}}},
  };
  return s;
}

}  // namespace

TEST(HPACK, AppendixCDecodesEveryFieldAndTableState) {
  for (const auto& seq : Sequences()) {
    SCOPED_TRACE(seq.name);
    TqirHTTP2_HPACK dec;
    dec.SetInitialTableSize(seq.table_size);
    for (size_t i = 0; i < seq.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& st = seq.steps[i];
      const std::string block = Hex(st.hex);
      TqirHTTP2_HeaderList out;
      dec.Decode(U(block), block.size(), out);
      EXPECT_EQ(Pairs(out), st.fields);
      EXPECT_EQ(DynTable(dec), st.table);
      EXPECT_EQ(dec.GetDynamicTableUsedSize(), st.used);
    }
  }
}

TEST(HPACK, AppendixCEncodesByteForByteWithTheSameTables) {
  for (const auto& seq : Sequences()) {
    SCOPED_TRACE(seq.name);
    TqirHTTP2_HPACK enc;
    enc.SetInitialTableSize(seq.table_size);
    enc.FHuffmanStrategy = seq.strategy;
    for (size_t i = 0; i < seq.steps.size(); ++i) {
      SCOPED_TRACE(i);
      std::string block;
      enc.Encode(List(seq.steps[i].fields), block);
      EXPECT_EQ(block, Hex(seq.steps[i].hex));
      EXPECT_EQ(DynTable(enc), seq.steps[i].table);
    }
  }
}

TEST(HPACK, AppendixCDecodesSplitAtEveryByte) {
  for (const auto& seq : Sequences()) {
    SCOPED_TRACE(seq.name);
    std::string all;
    std::vector<size_t> ends;
    for (const auto& st : seq.steps) {
      all += Hex(st.hex);
      ends.push_back(all.size());
    }
    for (size_t cut = 1; cut < all.size(); ++cut) {
      TqirHTTP2_HPACK dec;
      dec.SetInitialTableSize(seq.table_size);
      size_t pos = 0;
      for (size_t b = 0; b < seq.steps.size(); ++b) {
        TqirHTTP2_HeaderList got;
        dec.BeginBlock();
        // Feed the block in two pieces wherever the cut falls inside it, and
        // byte by byte after it.
        while (pos < ends[b]) {
          const size_t piece = pos < cut ? std::min(cut, ends[b]) - pos : 1;
          const size_t used = dec.Decode(U(all) + pos, piece);
          pos += used;
          if (dec.FieldReady()) got.push_back(dec.TakeField());
        }
        dec.EndBlock();
        ASSERT_EQ(Pairs(got), seq.steps[b].fields) << "cut " << cut;
      }
      EXPECT_EQ(DynTable(dec), seq.steps.back().table);
    }
  }
}

TEST(HPACK, FieldRepresentationExamples) {
  struct Case {
    const char* hex;
    const char* name;
    const char* value;
    bool sensitive;
    size_t table_len;
  };
  const Case cases[] = {
      {"400a637573746f6d2d6b65790d637573746f6d2d686561646572", "custom-key", "custom-header", false, 1},
      {"040c2f73616d706c652f70617468", ":path", "/sample/path", false, 0},
      {"100870617373776f726406736563726574", "password", "secret", true, 0},
      {"82", ":method", "GET", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    TqirHTTP2_HPACK dec;
    TqirHTTP2_HeaderList out;
    const std::string b = Hex(c.hex);
    dec.Decode(U(b), b.size(), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].FName, c.name);
    EXPECT_EQ(out[0].FValue, c.value);
    EXPECT_EQ(out[0].FSensitive, c.sensitive);
    EXPECT_EQ(dec.GetDynamicTableLength(), c.table_len);
  }
}

TEST(HPACK, IntegerExamplesAndBounds) {
  // 1337 with a 5-bit prefix (C.1.2) as a size update the limit allows.
  TqirHTTP2_HPACK dec;
  dec.SetDynamicTableSizeLimit(2000);
  TqirHTTP2_HeaderList out;
  const std::string b = Hex("3f9a0a 82");
  dec.Decode(U(b), b.size(), out);
  EXPECT_EQ(dec.GetDynamicTableSize(), 1337u);
  EXPECT_EQ(out.size(), 1u);

  struct Bad {
    const char* hex;
    const char* why;
  };
  const Bad bad[] = {
      {"ff8080808080808001", "too many continuation bytes"},
      {"fffffffff70f", "above 2^31-1"},
      {"ff80ffffff7f", "shift beyond 28 bits, still in range of 64"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.why);
    TqirHTTP2_HPACK d;
    const std::string x = Hex(c.hex);
    try {
      d.Decode(U(x), x.size(), out);
      ADD_FAILURE() << "accepted";
    } catch (const TqirHTTP2Exception& e) {
      EXPECT_EQ(e.ErrorCode, h2erCOMPRESSION_ERROR);
      EXPECT_EQ(e.ErrorResponse, Th2ErrorResponse::h2errGO_AWAY);
    }
  }
}

TEST(HPACK, DecodingErrorsAreCompressionErrors) {
  struct Case {
    const char* hex;
    const char* what;
  };
  const Case cases[] = {
      {"80", "Table Header item not found."},        // index 0
      {"be", "Table Header item not found."},        // 62 with an empty table
      {"7f00", "Table Header item not found."},      // name index 63
      {"8220", "Table update is not allowed."},      // update after a field
      {"3fe21f", "Table size limit exceeded"},       // 4096 + 1
      {"4081", "Header block ends inside a field"},  // name cut
      {"41", "Header block ends inside a field"},    // value length missing
      {"ff", "Header block ends inside a field"},    // integer cut
      {"0085f2b24a87fe", "Invalid padding"},
      {"408300000000", "Invalid padding"},
      {"4081fe01", "Invalid padding"},
      {"0081ff0161", "Padding exceeds 7 bits"},  // name of 8 one bits
      {"0084ffffffff0161", "Encountered EOS in huffman code"},
      {"0085fe3fffffff0161", "Encountered EOS in huffman code"},  // '!' then EOS, to the last bit
      {"3f", "Header block ends inside a field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    TqirHTTP2_HPACK dec;
    TqirHTTP2_HeaderList out;
    const std::string b = Hex(c.hex);
    try {
      dec.Decode(U(b), b.size(), out);
      ADD_FAILURE() << "accepted";
    } catch (const TqirHTTP2Exception& e) {
      EXPECT_EQ(e.ErrorCode, h2erCOMPRESSION_ERROR);
      EXPECT_STREQ(e.what(), c.what);
    }
    // The decoder is spent: its table may no longer match the peer's.
    const std::string ok = Hex("82");
    EXPECT_THROW(dec.Decode(U(ok), ok.size(), out), TqirHTTP2Exception);
  }
}

TEST(HPACK, EmptyNameDecodesForTheFrameLayerToRefuse) {
  // A literal with an empty name is valid HPACK; the request it is in is
  // malformed, which is a stream error of the frame layer, not a
  // compression error.
  TqirHTTP2_HPACK dec;
  TqirHTTP2_HeaderList out;
  const std::string b = Hex("0000016182");
  dec.Decode(U(b), b.size(), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].FName, "");
  EXPECT_EQ(out[1].FName, ":method");
}

TEST(HPACK, HuffmanPaddingWithZeroBitsIsRefused) {
  // 'a' is 00011 (5 bits): padded with ones it is 0x1f, with zeros 0x18.
  std::string ok;
  HuffmanEncode("a", ok);
  EXPECT_EQ(ok, std::string("\x1f", 1));
  std::string out;
  HuffmanDecode(U(ok), 1, out);
  EXPECT_EQ(out, "a");
  const std::string zero("\x18", 1);
  out.clear();
  try {
    HuffmanDecode(U(zero), 1, out);
    ADD_FAILURE();
  } catch (const TqirHTTP2Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid padding");
  }
}

TEST(HPACK, HuffmanRoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t shift = 0; shift < 8; ++shift) {
    const std::string s = all.substr(shift) + all.substr(0, shift);
    std::string enc;
    HuffmanEncode(s, enc);
    EXPECT_EQ(enc.size(), HuffmanEncodedLength(s));
    std::string dec;
    HuffmanDecode(U(enc), enc.size(), dec);
    EXPECT_EQ(dec, s);
  }
}

TEST(HPACK, HuffmanDecodesAnyOctetsAsABitByBitWalkDoes) {
  // The reference walks the bits against every code, the codes read back
  // from the encoder: a symbol eight times is exactly its length in octets.
  struct Code {
    uint32_t bits;  // left-aligned
    int length;
  };
  std::vector<Code> codes;
  for (int c = 0; c < 256; ++c) {
    const int length = static_cast<int>(HuffmanEncodedLength(std::string(8, static_cast<char>(c))));
    std::string one;
    HuffmanEncode(std::string(1, static_cast<char>(c)), one);
    uint32_t top = 0;
    for (size_t i = 0; i < 4; ++i) top = top << 8 | (i < one.size() ? static_cast<uint8_t>(one[i]) : 0xff);
    codes.push_back({top & ~(0xffffffffu >> length), length});
  }
  codes.push_back({0xfffffffcu, 30});  // EOS
  const auto reference = [&](const std::string& in) -> std::string {
    std::string out;
    size_t at = 0;  // bit position
    const size_t total = in.size() * 8;
    const auto bit = [&](size_t k) { return k < total ? (static_cast<uint8_t>(in[k / 8]) >> (7 - k % 8)) & 1 : 0; };
    for (;;) {
      int found = -1;
      for (size_t s = 0; s < codes.size() && found < 0; ++s) {
        bool match = at + codes[s].length <= total;
        for (int b = 0; match && b < codes[s].length; ++b) match = bit(at + b) == static_cast<int>((codes[s].bits >> (31 - b)) & 1);
        if (match) found = static_cast<int>(s);
      }
      if (found < 0) break;
      if (found == 256) return "!Encountered EOS in huffman code";
      out += static_cast<char>(found);
      at += codes[found].length;
    }
    const size_t rest = total - at;
    bool ones = true;
    for (size_t k = at; k < total; ++k) ones = ones && bit(k) == 1;
    if (!ones) return "!Invalid padding";
    if (rest >= 8) return "!Padding exceeds 7 bits";
    return out;
  };
  const auto ours = [](const std::string& in) -> std::string {
    std::string out = "kept";  // decoding appends
    try {
      HuffmanDecode(U(in), in.size(), out);
    } catch (const TqirHTTP2Exception& e) {
      EXPECT_EQ(e.ErrorCode, h2erCOMPRESSION_ERROR);
      return std::string("!") + e.what();
    }
    EXPECT_EQ(out.substr(0, 4), "kept");
    return out.substr(4);
  };
  // Random octets, and valid texts of every symbol cut
  // short or run on with ones and zeros, and a text longer than one
  // output chunk.
  uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u, static_cast<uint8_t>(seed >> 16); };
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::string in(next() % 14, '\0');
    // Leading ones make the long codes.
    for (char& c : in) c = static_cast<char>(next() | (i % 3 == 0 ? 0 : i % 3 == 1 ? 0xe0 : 0xfc));
    inputs.push_back(in);
  }
  for (int i = 0; i < 400; ++i) {
    std::string text(next() % 20 + 1, '\0');
    for (char& c : text) c = static_cast<char>(i % 2 ? next() : "abcxyz019/?=&-"[next() % 14]);
    std::string enc;
    HuffmanEncode(text, enc);
    inputs.push_back(enc);
    inputs.push_back(enc.substr(0, enc.size() - 1));
    inputs.push_back(enc + "\xff");
    inputs.push_back(enc + "\xff\xff\xff\xff");
    inputs.push_back(enc + std::string(1, static_cast<char>(next())));
  }
  std::string longText;
  for (int i = 0; i < 600; ++i) longText += static_cast<char>(i * 7);
  std::string longEnc;
  HuffmanEncode(longText, longEnc);
  inputs.push_back(longEnc);
  for (const auto& in : inputs) {
    const std::string want = reference(in);
    const std::string got = ours(in);
    if (got != want) {
      ADD_FAILURE() << "input of " << in.size() << " octets: got \"" << got << "\", want \"" << want << "\"";
      break;
    }
  }
  EXPECT_EQ(ours(longEnc), longText);
}

TEST(HPACK, OctetSizesKeepNonAsciiTablesInStep) {
  // "ü" is two octets in UTF-8, "\xfc" one: sizes are octets either way.
  TqirHTTP2_HPACK enc, dec;
  enc.SetInitialTableSize(100);
  dec.SetInitialTableSize(100);
  const TqirHTTP2_HeaderList first = {{"x-a", "gr\xc3\xbc\xc3\x9f", false}, {"x-b", "\xfc\xfd\xfe", false}};
  std::string block;
  enc.Encode(first, block);
  TqirHTTP2_HeaderList got;
  dec.Decode(U(block), block.size(), got);
  EXPECT_EQ(Pairs(got), Pairs(first));
  EXPECT_EQ(enc.GetDynamicTableUsedSize(), (3 + 6 + 32) + (3 + 3 + 32u));
  EXPECT_EQ(dec.GetDynamicTableUsedSize(), enc.GetDynamicTableUsedSize());
  // A third entry evicts exactly as many on both sides; then indices agree.
  const TqirHTTP2_HeaderList second = {{"x-c", "\xe2\x82\xac", false}, {"x-a", "gr\xc3\xbc\xc3\x9f", false}};
  block.clear();
  enc.Encode(second, block);
  dec.Decode(U(block), block.size(), got);
  EXPECT_EQ(Pairs(got), Pairs(second));
  EXPECT_EQ(DynTable(dec), DynTable(enc));
}

TEST(HPACK, EntryLargerThanTheTableEmptiesItForEveryMaximum) {
  for (const uint32_t max : {0u, 1u, 40u, 4096u}) {
    SCOPED_TRACE(max);
    TqirHTTP2_DynamicTable t;
    t.SetMaxTableSize(max);
    if (max >= 34) t.AddItem("a", "b");
    EXPECT_EQ(t.Length(), max >= 34 ? 1u : 0u);
    t.AddItem("n", std::string(max, 'v'));  // max + 33 octets
    EXPECT_EQ(t.Length(), 0u);
    EXPECT_EQ(t.GetUsedSize(), 0u);
  }
  // Through the decoder: literal with indexing of an oversized field.
  TqirHTTP2_HPACK dec;
  dec.SetInitialTableSize(0);
  TqirHTTP2_HeaderList out;
  const std::string b = Hex("4001610162");
  dec.Decode(U(b), b.size(), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(dec.GetDynamicTableLength(), 0u);
}

TEST(HPACK, EncoderWritesEveryFieldAndIndexesOnlyWhatFits) {
  TqirHTTP2_HPACK enc, dec;
  enc.SetInitialTableSize(64);
  dec.SetInitialTableSize(64);
  TqirHTTP2_HeaderList list;
  for (int i = 0; i < 400; ++i) list.push_back({"x-field-" + std::to_string(i), std::string(50, 'a' + i % 26), false});
  list.push_back({"authorization", "secret", true});
  list.push_back({"big", std::string(10000, 'z'), false});
  std::string block;
  enc.Encode(list, block);
  EXPECT_GT(block.size(), 4096u);
  TqirHTTP2_HeaderList got;
  dec.SetMaxHeaderListSize(1 << 20);
  dec.Decode(U(block), block.size(), got);
  EXPECT_EQ(Pairs(got), Pairs(list));
  EXPECT_TRUE(got[400].FSensitive);
  EXPECT_EQ(DynTable(dec), DynTable(enc));
  EXPECT_EQ(enc.GetDynamicTableLength(), 0u);  // every field was larger than 64
}

TEST(HPACK, HuffmanStrategyIfSmallerSendsRawOnATie) {
  struct Case {
    TqirHPackHuffmanStrategy s;
    const char* value;
    bool huffman;
  };
  // "aaaaaaaa": 8 x 5 bits = 5 octets (< 8). "&&&": 3 x 8 bits = 3 octets (tie).
  const Case cases[] = {
      {TqirHPackHuffmanStrategy::h2huIfSmaller, "aaaaaaaa", true},
      {TqirHPackHuffmanStrategy::h2huIfSmaller, "&&&", false},
      {TqirHPackHuffmanStrategy::h2huAlways, "&&&", true},
      {TqirHPackHuffmanStrategy::h2huNever, "aaaaaaaa", false},
  };
  for (const auto& c : cases) {
    TqirHTTP2_HPACK enc;
    enc.FHuffmanStrategy = c.s;
    std::string block;
    enc.Encode({{"x-q", c.value, false}}, block);
    // 0x40, name string (3 raw or 3 Huffman octets), then the value's length byte.
    const size_t name_len = static_cast<uint8_t>(block[1]) & 0x7F;
    const uint8_t vlen = static_cast<uint8_t>(block[2 + name_len]);
    EXPECT_EQ((vlen & 0x80) != 0, c.huffman) << c.value;
  }
}

TEST(HPACK, SizeUpdatesSignalTheMinimumThenTheFinal) {
  TqirHTTP2_HPACK enc, dec;
  enc.SetDynamicTableSize(100);
  enc.SetDynamicTableSize(2000);
  std::string block;
  enc.Encode({{":method", "GET", false}}, block);
  EXPECT_EQ(block, Hex("3f45 3fb10f 82"));
  TqirHTTP2_HeaderList got;
  dec.Decode(U(block), block.size(), got);
  EXPECT_EQ(dec.GetDynamicTableSize(), 2000u);
  // Above the peer's limit the value is cut to it.
  TqirHTTP2_HPACK cut;
  cut.SetDynamicTableSizeLimit(1000);
  cut.SetDynamicTableSize(5000);
  EXPECT_EQ(cut.GetDynamicTableSize(), 1000u);
}

TEST(HPACK, HeaderListLimitRefusesBeforeAllocating) {
  TqirHTTP2_HPACK dec;
  dec.SetMaxHeaderListSize(100);
  // A literal whose value claims 1000 octets: refused at its length.
  const std::string b = Hex("0001 61 7f e907");
  TqirHTTP2_HeaderList out;
  try {
    dec.Decode(U(b), b.size(), out);
    ADD_FAILURE();
  } catch (const TqirHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode, h2erCOMPRESSION_ERROR);
    EXPECT_STREQ(e.what(), "Header list size limit exceeded");
  }
  // Many small indexed fields add up.
  TqirHTTP2_HPACK d2;
  d2.SetMaxHeaderListSize(100);
  const std::string many = Hex("82828282");  // 4 x 42 octets
  EXPECT_THROW(d2.Decode(U(many), many.size(), out), TqirHTTP2Exception);
  // The string length cap holds whatever the list limit.
  TqirHTTP2_HPACK d3;
  d3.SetMaxHeaderListSize(0x7fffffff);
  const std::string huge = Hex("00 7f ff ff 3f");  // 1048703 octets
  EXPECT_THROW(d3.Decode(U(huge), huge.size(), out), TqirHTTP2Exception);
}

TEST(HPACK, EncoderFindsEveryStaticEntryAndTheFirstIndexOfEachName) {
  // Each name of the static table with a value of its own takes the first
  // index of that name; each full static entry its own index; names the
  // table lacks (near ones included) are written out.
  TqirHTTP2_HeaderTable statics;
  for (size_t i = 1; i <= TqirHTTP2_HeaderTable::kStaticCount; ++i) {
    const TqirHTTP2_TableEntry& e = *statics.GetItem(i);
    size_t first = i;
    while (first > 1 && statics.GetItem(first - 1)->FName == e.FName) --first;
    TqirHTTP2_HPACK enc;
    std::string block;
    enc.Encode({{e.FName, "unlisted-value", false}}, block);
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(static_cast<uint8_t>(block[0]), 0x40 | first) << e.FName;
    if (e.FValue.empty()) continue;
    block.clear();
    enc.Encode({{e.FName, e.FValue, false}}, block);
    EXPECT_EQ(block, std::string(1, static_cast<char>(0x80 | i))) << e.FName << ": " << e.FValue;
  }
  for (const char* name : {"x-custom", "dates", "dat", "ag", ":statu", ":pathx", "content-lengt", "", "v", "a"}) {
    TqirHTTP2_HPACK enc;
    std::string block;
    enc.Encode({{name, "v", false}}, block);
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(static_cast<uint8_t>(block[0]), 0x40) << name;
  }
}

TEST(HPACK, DynamicMatchFindsTheNewestFullMatchElseTheNewestName) {
  // Newest first: 0 = the last added. Values of one length that differ only
  // inside, only at the end (a date a second later) or only at the start.
  TqirHTTP2_DynamicTable t;
  t.AddItem("x-long", "abcdefgh-1-ijklmnop");
  t.AddItem("x-long", "abcdefgh-2-ijklmnop");
  t.AddItem("date", "Mon, 14 Dec 2026 02:20:11 GMT");
  t.AddItem("date", "Mon, 14 Dec 2026 02:20:12 GMT");
  t.AddItem("x-short", "ab");
  t.AddItem("x-short", "ab");  // a copy: the newer one is found
  struct Case {
    const char* name;
    const char* value;
    int index;
    bool full;
  } cases[] = {
      {"x-long", "abcdefgh-1-ijklmnop", 5, true},
      {"x-long", "abcdefgh-2-ijklmnop", 4, true},
      {"x-long", "abcdefgh-3-ijklmnop", 4, false},
      {"date", "Mon, 14 Dec 2026 02:20:11 GMT", 3, true},
      {"date", "Mon, 14 Dec 2026 02:20:12 GMT", 2, true},
      {"date", "Mon, 14 Dec 2026 02:20:13 GMT", 2, false},
      {"date", "Tue, 14 Dec 2026 02:20:12 GMT", 2, false},
      {"x-short", "ab", 0, true},
      {"x-short", "ba", 0, false},
      {"x-shorT", "ab", -1, false},
      {"x-long-", "abcdefgh-1-ijklmnop", -1, false},
  };
  for (const auto& c : cases) {
    bool full = !c.full;
    EXPECT_EQ(t.GetBestMatchingIndex({c.name, c.value, false}, full), c.index) << c.name << ": " << c.value;
    EXPECT_EQ(full, c.full) << c.name << ": " << c.value;
  }
  // Entries taken out (by index, and evicted) are no longer found.
  t.DeleteItem(0);
  bool full = false;
  EXPECT_EQ(t.GetBestMatchingIndex({"x-short", "ab", false}, full), 0);
  EXPECT_TRUE(full);
  t.DeleteItem(0);
  EXPECT_EQ(t.GetBestMatchingIndex({"x-short", "ab", false}, full), -1);
  t.SetMaxTableSize(0);
  EXPECT_EQ(t.GetBestMatchingIndex({"date", "Mon, 14 Dec 2026 02:20:12 GMT", false}, full), -1);
  EXPECT_FALSE(full);
}

TEST(HPACK, RepliesThatRepeatTheirFieldsStayInStepThroughEvictionAndResizes) {
  // Replies of one connection: the same fields in the same places, a date
  // that changes now and then, one field that takes turns between values,
  // the order shifted now and then, and a table that evicts, shrinks,
  // empties and grows again. Names come lower-case, or capitalised to be
  // written lower-cased, or now and then capitalised to be written as they
  // are. Every block must decode to its fields with both tables alike, and
  // a field the table holds is one octet.
  TqirHTTP2_HPACK enc, dec;
  enc.SetInitialTableSize(256);
  dec.SetInitialTableSize(256);
  size_t indexed = 0;
  for (int round = 0; round < 80; ++round) {
    bool resized = true;
    if (round == 25) {
      enc.SetDynamicTableSize(90);
    } else if (round == 40) {
      enc.SetDynamicTableSize(0);
    } else if (round == 41) {
      enc.SetDynamicTableSize(256);
    } else {
      resized = false;
    }
    Fields f = {{":status", "200"},
                {"date", "Mon, 14 Dec 2026 02:20:" + std::to_string(10 + round / 6) + " GMT"},
                {"content-type", "text/plain"},
                {"x-turn", std::to_string(round / 2 % 3)},
                {"content-length", "1024"}};
    if (round % 9 == 4) std::rotate(f.begin(), f.begin() + 1, f.end());
    const bool as_given = round % 10 == 8, lower = round % 2 == 1 && !as_given;
    Fields given = f;
    if (lower || as_given) {
      for (auto& [n, v] : given)
        for (size_t i = 0; i < n.size(); ++i)
          if (i == 0 || n[i - 1] == '-') n[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(n[i])));
    }
    if (as_given) f = given;
    // Fields the table holds before the block, as long as the block adds
    // nothing before them that could evict them.
    size_t held = 0;
    for (const auto& [n, v] : f) {
      bool full = false;
      enc.HeaderTable().GetBestMatchingIndex({n, v, false}, full);
      if (!full) break;
      ++held;
    }
    std::string block;
    enc.BeginEncode(block);
    for (size_t i = 0; i < given.size(); ++i) enc.EncodeField(i, given[i].first, given[i].second, false, block, lower);
    TqirHTTP2_HeaderList got;
    dec.Decode(U(block), block.size(), got);
    ASSERT_EQ(Pairs(got), f) << round;
    ASSERT_EQ(DynTable(dec), DynTable(enc)) << round;
    if (!resized) {
      for (size_t i = 0; i < held; ++i) {
        EXPECT_GE(static_cast<uint8_t>(block[i]), 0x80) << round << " " << i;
      }
      if (held == f.size()) {
        EXPECT_EQ(block.size(), f.size()) << round;
      }
    }
    indexed += held == f.size();
  }
  EXPECT_GE(indexed, 12u);  // the case this is about came up
}

TEST(HPACK, RepliesStayIndexedWhenAnEarlierFieldChangesLength) {
  // Each position's text moves when one before it grows or shrinks; the
  // fields after it must still be found and written as one-octet indexes.
  TqirHTTP2_HPACK enc, dec;
  const auto encode = [&](const Fields& f) {
    std::string block;
    enc.BeginEncode(block);
    for (size_t i = 0; i < f.size(); ++i) enc.EncodeField(i, f[i].first, f[i].second, false, block);
    TqirHTTP2_HeaderList got;
    dec.Decode(U(block), block.size(), got);
    EXPECT_EQ(Pairs(got), f);
    return block;
  };
  for (const char* length : {"7", "1024", "7", "123456", "12"}) {
    const Fields f = {{"content-length", length}, {"server", "a-server/1.0"}, {"x-tail", "t"}};
    encode(f);
    EXPECT_EQ(encode(f).size(), f.size()) << length;
  }
  // A field too long to be kept leaves its position empty; the one after it
  // is kept, then a short field fills the gap before it.
  const Fields gap = {{"a", "1"}, {"b", std::string(300, 'x')}, {"c", "333"}};
  encode(gap);
  encode(gap);
  const Fields filled = {{"a", "1"}, {"b", "22"}, {"c", "333"}};
  encode(filled);
  EXPECT_EQ(encode(filled).size(), filled.size());
}

TEST(HPACK, FullMatchNeedsEveryOctetOfNameAndValue) {
  // For each length, a value (and a name) that differs from the entry in
  // one octet anywhere is only a name match (or none).
  for (size_t len = 1; len <= 20; ++len) {
    const std::string value(len, 'v');
    TqirHTTP2_HeaderTable t;
    t.AddItem("x-" + value, value);
    bool full = false;
    ASSERT_EQ(t.GetBestMatchingIndex({"x-" + value, value, false}, full), 62u);
    ASSERT_TRUE(full);
    for (size_t at = 0; at < len; ++at) {
      std::string other = value;
      other[at] = 'w';
      EXPECT_EQ(t.GetBestMatchingIndex({"x-" + value, other, false}, full), 62u) << len << " " << at;
      EXPECT_FALSE(full) << len << " " << at;
      EXPECT_EQ(t.GetBestMatchingIndex({"x-" + other, value, false}, full), 0u) << len << " " << at;
      EXPECT_FALSE(full) << len << " " << at;
    }
  }
}
