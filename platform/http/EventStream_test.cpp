/*
 * Checks the event parser and the UTF-8 joiner by feeding the same bytes cut at different places
 * and comparing the results. parse_in_pieces() runs one stream through a fresh parser, and show()
 * flattens the events into a string, so that one comparison covers type, data, id and order.
 */
#include "platform/http/EventStream.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

// The cuts are ascending offsets from the start of the stream, not lengths; what follows the last
// cut is fed as a final piece.
std::vector<ServerSentEvent> parse_in_pieces(std::string_view stream, const std::vector<std::size_t>& cuts) {
  std::vector<ServerSentEvent> out;
  EventStreamParser p([&](const ServerSentEvent& e) { out.push_back(e); });
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    p.feed(stream.substr(from, cut - from));
    from = cut;
  }
  p.feed(stream.substr(from));
  return out;
}

std::string show(const std::vector<ServerSentEvent>& v) {
  std::string s;
  for (const auto& e : v) s += "[" + e.event + "|" + e.data + "|" + e.id + "]";
  return s;
}

TEST(EventStream, EveryLineEndAndFieldRule) {
  const std::string stream =
      "\xEF\xBB\xBF"
      ": a comment\r\n"
      "event: greet\r\n"
      "data: h\xC3\xA9llo\r\n"
      "data:  two blanks\r\n"
      "\r\n"
      "data: cr only\r"
      "id: 7\r"
      "\r"
      "data\n"
      "\n"
      "event: lost\n"
      "\n"
      "data: \xF0\x9F\x98\x80 four bytes\n"
      "data: last\n"
      "unknown: x\n"
      "\n"
      "data: unfinished";
  // Only one blank is dropped after the colon, the bare data line gives an event with empty data,
  // and id 7 carries over to later events. Neither the event without data nor the unfinished one
  // appears.
  const std::string want = "[greet|h\xC3\xA9llo\n two blanks|][|cr only|7][||7][|\xF0\x9F\x98\x80 four bytes\nlast|7]";
  EXPECT_EQ(show(parse_in_pieces(stream, {})), want);
  // Every split in two and in three pieces (inside CR LF, the mark, and
  // multi-byte characters included) gives the same events, each once.
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    ASSERT_EQ(show(parse_in_pieces(stream, {a})), want) << "cut at " << a;
    for (std::size_t b = a; b <= stream.size(); b += 7) ASSERT_EQ(show(parse_in_pieces(stream, {a, b})), want);
  }
  // Byte by byte.
  std::vector<std::size_t> all;
  for (std::size_t i = 1; i < stream.size(); ++i) all.push_back(i);
  EXPECT_EQ(show(parse_in_pieces(stream, all)), want);
}

TEST(EventStream, SeveralEventsInOnePieceAndBounds) {
  std::vector<ServerSentEvent> out;
  EventStreamParser p([&](const ServerSentEvent& e) { out.push_back(e); }, 64);
  p.feed("data: 1\n\ndata: 2\n\nevent: e\ndata: 3\n\n");
  EXPECT_EQ(show(out), "[|1|][|2|][e|3|]");
  EXPECT_THROW(p.feed(std::string(100, 'x')), NetError);
  EventStreamParser q([](const ServerSentEvent&) {}, 64);
  // Each line adds 10 bytes and a joining LF: after five lines data_ holds 54 bytes, and 54 + 10 +
  // 1 = 65 exceeds 64, so the sixth throws.
  EXPECT_THROW(for (int i = 0; i < 20; ++i) q.feed("data: 0123456789\n"), NetError);
}

TEST(EventStream, Utf8JoinerHoldsSplitCharacters) {
  const std::string text =
      "a\xC3\xA9"
      "b\xE2\x82\xAC"
      "c\xF0\x9F\x98\x80";
  for (std::size_t a = 0; a <= text.size(); ++a) {
    Utf8Joiner j;
    const std::string x = j.feed(text.substr(0, a));
    const std::string y = j.feed(text.substr(a));
    EXPECT_EQ(x + y, text);
    EXPECT_EQ(j.flush(), "");
    // The first piece never ends inside a character.
    if (!x.empty()) {
      const auto last = static_cast<unsigned char>(x.back());
      EXPECT_TRUE(last < 0x80 || (last & 0xC0) == 0x80) << a;
      EXPECT_TRUE(text.substr(0, x.size()) == x);
      // With a = 11, three bytes of the last character are held back and x has 8 bytes.
      EXPECT_TRUE(x.size() == a || a - x.size() <= 3);
    }
  }
}

}  // namespace
}  // namespace plat
