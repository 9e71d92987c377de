/*
 * Drives HttpRequestParser with literal requests and checks what it reports: state, error status,
 * bytes consumed, head and body. feed() plays the connection loop, offering an input in pieces and
 * recording the result in an Outcome; feed_whole() does the same with a single piece.
 * check_every_split() repeats a request with different cuts and hands each pair of Outcomes to
 * expect_same(), so a result that depends on where the input was cut fails. Tests that act between
 * two put() calls, to set a sink, call reset() or grow a line, drive the parser directly.
 */
#include "platform/http/HttpParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plat {
namespace {

using State = HttpRequestParser::State;

struct Outcome {
  State state = State::need_more;
  int status = 0;
  size_t consumed = 0;  // of the whole input, up to the end of the message
  bool saw_head = false;
  HttpRequestHead head;
  std::string body;
};

// Feeds `input` in pieces cut at `cuts` (ascending offsets); re-feeds what a
// head_done stop left over, as a connection loop does.
Outcome feed(std::string_view input, const std::vector<size_t>& cuts, HttpLimits limits = {}) {
  HttpRequestParser p(limits);
  Outcome o;
  size_t start = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    // The second condition offers an empty piece once the head is complete and the input is used
    // up. A GET without a body needs it: head_done arrives with the last byte, and only the
    // following put() reports done.
    while (start < end || (start == end && p.head_complete() && !p.message_complete())) {
      auto r = p.put(input.substr(start, end - start));
      start += r.consumed;
      o.state = r.state;
      if (r.state == State::head_done) {
        o.saw_head = true;
        continue;
      }
      if (r.state == State::done || r.state == State::error) {
        o.status = p.error_status();
        o.consumed = start;
        o.head = p.head();
        o.body = p.body();
        return o;
      }
      // need_more means the whole piece was consumed, so start equals end here and the next piece
      // begins at the right offset.
      break;  // need_more: next piece
    }
  }
  o.consumed = start;
  o.head = p.head();
  o.body = p.body();
  return o;
}

Outcome feed_whole(std::string_view input, HttpLimits limits = {}) { return feed(input, {}, limits); }

void expect_same(const Outcome& a, const Outcome& b, const std::string& where) {
  EXPECT_EQ(a.state, b.state) << where;
  EXPECT_EQ(a.status, b.status) << where;
  // After an error the offset is no message end, so it is not compared between different cuts.
  if (a.state != State::error) {
    EXPECT_EQ(a.consumed, b.consumed) << where;
  }
  EXPECT_EQ(a.body, b.body) << where;
  EXPECT_EQ(a.head.request_line, b.head.request_line) << where;
  // ASSERT leaves this function on a size mismatch, which keeps the loop below from indexing past
  // the shorter list.
  ASSERT_EQ(a.head.headers.size(), b.head.headers.size()) << where;
  for (size_t i = 0; i < a.head.headers.size(); ++i) {
    EXPECT_EQ(a.head.headers[i].name, b.head.headers[i].name) << where;
    EXPECT_EQ(a.head.headers[i].value, b.head.headers[i].value) << where;
  }
}

// Every message parsed whole, split once at every byte, and byte by byte
// must give the same result.
void check_every_split(std::string_view input, HttpLimits limits = {}) {
  Outcome whole = feed_whole(input, limits);
  // Both ends are included on purpose: cuts at 0 and at input.size() add an empty first or last
  // piece.
  for (size_t cut = 0; cut <= input.size(); ++cut)
    expect_same(whole, feed(input, {cut}, limits), "split at " + std::to_string(cut));
  std::vector<size_t> all;
  // feed() appends input.size() itself, so offsets 1 to size - 1 are enough to make every piece
  // one byte long.
  for (size_t i = 1; i < input.size(); ++i) all.push_back(i);
  expect_same(whole, feed(input, all, limits), "byte by byte");
}

TEST(HttpParser, GetWithHeaders) {
  std::string req =
      "GET /a%20b/c?x=1&y=2 HTTP/1.1\r\nHost: example.org\r\nX-Long:   padded value  \r\n"
      "Cookie: a=1\r\n\r\n";
  auto o = feed_whole(req);
  ASSERT_EQ(o.state, State::done);
  EXPECT_TRUE(o.saw_head);
  EXPECT_EQ(o.consumed, req.size());
  EXPECT_EQ(o.head.method, "GET");
  EXPECT_EQ(o.head.target, "/a%20b/c?x=1&y=2");
  EXPECT_EQ(o.head.version, "HTTP/1.1");
  EXPECT_EQ(o.head.request_line, "GET /a%20b/c?x=1&y=2 HTTP/1.1");
  // Lookups use another case than the header as sent, and the padded value must come back without
  // its outer blanks while the one inside stays.
  EXPECT_EQ(o.head.value("host"), "example.org");
  EXPECT_EQ(o.head.value("X-LONG"), "padded value");
  EXPECT_TRUE(o.head.keep_alive);
  EXPECT_EQ(o.head.content_length, -1);
  EXPECT_TRUE(o.body.empty());
  check_every_split(req);
}

TEST(HttpParser, KeepAliveByVersionAndConnectionHeader) {
  // The "Upgrade, CLOSE" case needs Connection to be read as a comma-separated list with case
  // ignored; comparing the whole value with "close" would miss it.
  struct Case {
    const char* req;
    bool keep;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: Upgrade, CLOSE\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    auto o = feed_whole(c.req);
    ASSERT_EQ(o.state, State::done) << c.req;
    EXPECT_EQ(o.head.keep_alive, c.keep) << c.req;
  }
}

TEST(HttpParser, BodiesByLengthAndChunked) {
  std::string by_length = "POST /f HTTP/1.1\r\nContent-Length: 11\r\nContent-Type: text/plain\r\n\r\nhello world";
  auto o = feed_whole(by_length);
  ASSERT_EQ(o.state, State::done);
  EXPECT_EQ(o.body, "hello world");
  EXPECT_EQ(o.head.content_length, 11);
  check_every_split(by_length);

  // Chunk sizes are hexadecimal: 5 + 1 + A (10) gives the 16 body bytes expected below. The
  // extension after ";" must not reach the body, and the trailer line must still count as
  // consumed, or the next request would start inside it.
  std::string chunked =
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n"
      "1\r\n \r\n"
      "A\r\n0123456789\r\n"
      "0\r\nX-Trailer: t\r\n\r\n";
  o = feed_whole(chunked);
  ASSERT_EQ(o.state, State::done);
  EXPECT_TRUE(o.head.chunked);
  EXPECT_EQ(o.body, "hello 0123456789");
  EXPECT_EQ(o.consumed, chunked.size());
  check_every_split(chunked);

  // Bare LF line ends are accepted too.
  o = feed_whole("POST / HTTP/1.1\nTransfer-Encoding: chunked\n\n3\nabc\n0\n\n");
  ASSERT_EQ(o.state, State::done);
  EXPECT_EQ(o.body, "abc");
}

TEST(HttpParser, StopsAtTheEndOfEachMessage) {
  std::string first = "POST /1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  std::string second = "GET /2 HTTP/1.1\r\n\r\n";
  std::string both = first + second;
  auto o = feed_whole(both);
  ASSERT_EQ(o.state, State::done);
  EXPECT_EQ(o.consumed, first.size());
  EXPECT_EQ(o.body, "abc");
  check_every_split(both);

  HttpRequestParser p;
  std::string_view rest = both;
  // The first round stops at head_done and the second at done; what is left in rest is then
  // exactly the second request.
  while (true) {
    auto r = p.put(rest);
    rest.remove_prefix(r.consumed);
    if (r.state == State::done) break;
  }
  // Without reset() the finished parser would take nothing from rest.
  p.reset();
  auto r = p.put(rest);
  EXPECT_EQ(r.state, State::head_done);
  EXPECT_EQ(p.head().target, "/2");
}

TEST(HttpParser, HeadDoneComesBeforeAnyBodyByte) {
  // The connection answers "100 Continue" between head and body.
  HttpRequestParser p;
  std::string req = "PUT /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody";
  auto r = p.put(req);
  ASSERT_EQ(r.state, State::head_done);
  EXPECT_EQ(req.substr(r.consumed), "body");
  EXPECT_TRUE(p.head().expect_continue);
  EXPECT_EQ(p.body_received(), 0);
  std::string sunk;
  // The sink is set while the parser is paused after the head, which is early enough to receive
  // every body byte; body() then stays empty.
  p.set_body_sink([&](std::string_view b) { sunk.append(b); });
  r = p.put(std::string_view(req).substr(r.consumed));
  EXPECT_EQ(r.state, State::done);
  EXPECT_EQ(sunk, "body");
  EXPECT_TRUE(p.body().empty());
}

TEST(HttpParser, ObsoleteFoldingJoinsTheValue) {
  // A line that starts with a space or tab continues the previous value, and its leading blanks
  // shrink to a single space in the joined text.
  auto o = feed_whole("GET / HTTP/1.1\r\nX-A: one\r\n  two\r\n\tthree\r\n\r\n");
  ASSERT_EQ(o.state, State::done);
  EXPECT_EQ(o.head.value("x-a"), "one two three");
}

TEST(HttpParser, Errors) {
  // Limits small enough for short inputs to cross them. The X/Y case tests the sum: 16 bytes of
  // request line plus two header lines of 65 make 146, over 120, though neither line is too long
  // alone. The two chunks of 8 likewise add up to 16, over the body limit of 10. max_chunk_line
  // keeps its default of 1024, which the extension of 2000 bytes exceeds.
  HttpLimits small;
  small.max_request_line = 40;
  small.max_header_bytes = 120;
  small.max_header_count = 3;
  small.max_body = 10;
  struct Case {
    // A std::string rather than a char pointer, because one case holds a NUL byte; its explicit
    // length of 26 keeps the text after the NUL. Numbers too large for 64 bits are expected to
    // answer 413 like any oversized body, not 400.
    std::string req;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET / HTTP/1.1 extra\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.10\r\n\r\n", 400},
      {"GET /" + std::string(60, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
      {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400},
      {"GET / HTTP/1.1\r\nX: " + std::string(200, 'v') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\n" + std::string(60, 'X') + ": 1\r\n" + std::string(60, 'Y') + ": 2\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHOST: a\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n", 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n", 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2000, 'e') + "\r\n", 400},
  };
  for (const auto& c : cases) {
    auto o = feed_whole(c.req, small);
    EXPECT_EQ(o.state, State::error) << c.req;
    EXPECT_EQ(o.status, c.status) << c.req;
    // Errors must not depend on the cuts either: the same status has to come out when the
    // offending line arrives in pieces.
    check_every_split(c.req, small);
  }
}

TEST(HttpParser, PartialLinesAreBoundedBeforeTheyGrow) {
  // A peer that never ends its line gets its answer as soon as the cap is
  // passed, without the parser buffering the rest.
  HttpLimits l;
  l.max_header_bytes = 1000;
  HttpRequestParser p(l);
  auto r = p.put("GET / HTTP/1.1\r\nX: ");
  ASSERT_EQ(r.state, State::need_more);
  std::string chunk(100, 'a');
  State s = State::need_more;
  int rounds = 0;
  // The bound on rounds only ends the test if the parser keeps asking for more.
  while (s == State::need_more && rounds < 1000) {
    s = p.put(chunk).state;
    ++rounds;
  }
  EXPECT_EQ(s, State::error);
  EXPECT_EQ(p.error_status(), 431);
  // 19 bytes are in before the loop, so nine chunks make 919 and the tenth makes 1019, past the
  // cap of 1000; 11 leaves one round to spare.
  EXPECT_LE(rounds, 11);
}

TEST(HttpParser, LeadingBlankLinesAreSkipped) {
  // Empty lines before the request line must not be taken for an empty head.
  auto o = feed_whole("\r\n\r\nGET /x HTTP/1.1\r\n\r\n");
  ASSERT_EQ(o.state, State::done);
  EXPECT_EQ(o.head.target, "/x");
}

}  // namespace
}  // namespace plat
