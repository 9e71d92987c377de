// The end of a request head as the upgrade path (FindHeaderBlock), the HTTP
// loop (HeaderBlockSize) and the engine's parser see it: one table of head
// endings, each head cut at every byte.
#include <gtest/gtest.h>

#include <string>

#include "platform/http/HttpParser.h"
#include "websockets/server/qirWebSocket_Server_Handshake.h"
#include "websockets/server/qirWebSocket_Server_HTTPLoop.h"

namespace qir {
namespace {

struct HeadCase {
  const char* name;
  std::string head;  // the whole head, through its empty line
};

const HeadCase kHeads[] = {
    {"CRLF CRLF", "GET /a HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\r\n"},
    {"LF LF", "GET /a HTTP/1.1\nHost: h\nUpgrade: websocket\n\n"},
    {"LF CRLF", "GET /a HTTP/1.1\nHost: h\nUpgrade: websocket\n\r\n"},
    {"CRLF LF", "GET /a HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n\n"},
    {"request line only", "GET / HTTP/1.1\r\n\r\n"},
};

// Bytes after the head that none of the scanners may take as part of it.
const std::string kTail = "\x81\x02hi\r\n\r\n";

TEST(RequestHead, EveryEndingAgreesAtEverySplit) {
  for (const auto& c : kHeads) {
    const std::string text = c.head + kTail;
    const size_t end = c.head.size();
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      const std::string_view got(text.data(), cut);
      const size_t want = cut >= end ? end : 0;
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      EXPECT_EQ(plat::request_head_size(got), want);
      auto block = FindHeaderBlock(got);
      EXPECT_EQ(block ? block->Length : 0, want);
      EXPECT_EQ(HeaderBlockSize(got), want);

      // The engine's parser, fed the cut and then the rest, stops at the
      // same byte with the same fields.
      plat::HttpRequestParser p;
      auto first = p.put(got);
      size_t taken = first.consumed;
      auto state = first.state;
      if (state == plat::HttpRequestParser::State::need_more) {
        auto second = p.put(std::string_view(text).substr(cut));
        taken += second.consumed;
        state = second.state;
      }
      EXPECT_EQ(state, plat::HttpRequestParser::State::head_done);
      EXPECT_EQ(taken, end);
      if (block) {
        ASSERT_FALSE(block->Lines.empty());
        EXPECT_EQ(block->Lines.front(), p.head().request_line);
        EXPECT_EQ(block->Lines.size(), p.head().headers.size() + 1);
      }
    }
  }
}

TEST(RequestHead, LinesWithoutAnEmptyOneNeverEndAHead) {
  for (const char* text : {"GET / HTTP/1.1\r\nHost: a\r\n", "GET / HTTP/1.1\r\n\rHost: a\r\n", "GET / HTTP/1.1",
                           "GET / HTTP/1.1\r\nX: \r\r\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(plat::request_head_size(text), 0u);
    EXPECT_FALSE(FindHeaderBlock(text));
    EXPECT_EQ(HeaderBlockSize(text), 0u);
  }
}

}  // namespace
}  // namespace qir
