/*
 * Checks the decoder against bodies made on the spot by zlib's own encoder. Encode builds the
 * compressed input, and the tests decode it whole through decode_content or in single bytes
 * through DecodeBytewise. Between them they cover the accepted wrappers, damaged and truncated
 * bodies, the size limit and coding names.
 */
#include "platform/http/ContentCoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace plat {
namespace {

// zlib's own encoder: window bits 15 + 16 for gzip, 15 for zlib, -15 for raw.
std::string Encode(std::string_view data, int bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflate gets a single Z_FINISH call, so the buffer must hold the whole result up front; the
  // resize below trims it to total_out.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Gives 108890 bytes, more than six of the decoder's 16384-byte output blocks, so decoding has to
// go round its output loop repeatedly.
std::string Text() {
  std::string t;
  for (int i = 0; i < 5000; ++i) t += "line " + std::to_string(i) + " of the body\n";
  return t;
}

// Fed one byte at a time, as a slow peer would send it.
std::string DecodeBytewise(std::string_view coding, std::string_view body, std::uint64_t limit) {
  ContentDecoder d(coding, limit);
  std::string out;
  // The view points at the loop variable and is good only for this call. For deflate the first
  // byte alone cannot settle the wrapper, so this also exercises the bytes held between calls.
  for (char c : body) d.feed(std::string_view(&c, 1), [&](std::string_view p) { out.append(p); });
  d.finish();
  return out;
}

TEST(ContentDecoder, EveryWrapperWholeAndBytewise) {
  const std::string text = Text();
  struct Case {
    const char* coding;
    int bits;
  } cases[] = {{"gzip", 31}, {" GZip ", 31}, {"x-gzip", 31}, {"deflate", 15}, {"deflate", -15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.coding) + " " + std::to_string(c.bits));
    const std::string body = Encode(text, c.bits);
    EXPECT_EQ(decode_content(c.coding, body, 1 << 20), text);
    EXPECT_EQ(DecodeBytewise(c.coding, body, 1 << 20), text);
  }
}

TEST(ContentDecoder, GzipMembersFollowEachOther) {
  const std::string body = Encode("first ", 31) + Encode("second", 31);
  EXPECT_EQ(decode_content("gzip", body, 100), "first second");
}

TEST(ContentDecoder, BadBodiesFailClearly) {
  const std::string gz = Encode(Text(), 31);
  std::string flipped = gz;
  // The gzip header written here takes 10 bytes, so index 20 falls in the compressed data.
  flipped[20] = static_cast<char>(flipped[20] ^ 0x55);
  std::string badCrc = gz;
  // A gzip member ends with a 4-byte CRC and a 4-byte length; the sixth byte from the end is
  // inside the CRC, so the data itself still inflates.
  badCrc[badCrc.size() - 6] = static_cast<char>(badCrc[badCrc.size() - 6] ^ 1);
  struct Case {
    const char* name;
    const char* coding;
    std::string body;
    const char* message;
  } cases[] = {
      {"not gzip at all", "gzip", "plain text, not gzip", "Corrupt gzip body"},
      {"a flipped byte", "gzip", flipped, "Corrupt gzip body"},
      {"a wrong checksum", "gzip", badCrc, "Corrupt gzip body"},
      {"cut short", "gzip", gz.substr(0, gz.size() / 2), "ends before its stream does"},
      {"one byte of deflate", "deflate", "x", "ends before its stream does"},
      {"data after deflate", "deflate", Encode("a", 15) + "junk", "Data after the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode_content(c.coding, c.body, 1 << 20);
      ADD_FAILURE() << "decoded";
    } catch (const ContentDecodingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(ContentDecoder, BombStopsAtTheLimit) {
  // 64 MiB of zeros are about 64 KiB of gzip; the decoder never passes 1 MiB.
  const std::string bomb = Encode(std::string(64 << 20, '\0'), 31);
  ASSERT_LT(bomb.size(), 100000u);
  ContentDecoder d("gzip", 1 << 20);
  std::uint64_t seen = 0;
  // The sink adds up what it was given before the throw, which shows that the block crossing the
  // limit was not delivered.
  EXPECT_THROW(d.feed(bomb, [&](std::string_view p) { seen += p.size(); }), ContentDecodingError);
  EXPECT_LE(seen, 1u << 20);
  EXPECT_LE(d.decoded(), 1u << 20);
  // Exactly at the limit is fine.
  EXPECT_EQ(decode_content("gzip", Encode(std::string(1000, 'a'), 31), 1000).size(), 1000u);
}

TEST(ContentDecoder, EmptyBodyAndUnknownCoding) {
  EXPECT_EQ(decode_content("gzip", "", 10), "");
  EXPECT_FALSE(ContentDecoder::supported("br"));
  // The name is compared as a whole, so a list of codings is refused even though it contains a
  // known one.
  EXPECT_FALSE(ContentDecoder::supported("gzip, br"));
  EXPECT_THROW(ContentDecoder("br", 10), ContentDecodingError);
}

}  // namespace
}  // namespace plat
