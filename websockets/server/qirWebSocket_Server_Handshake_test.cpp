/*
 * Runs the handshake pieces without a socket: requests are built as line lists or byte strings and
 * passed straight to the parser, the header-block finder, the protocol and origin checks and the
 * reply builders. Upgrade supplies a complete RFC 6455 request that tests extend, and ErrorOf
 * turns a parser exception into its text so that a table can compare it. The tests share no state,
 * so their order does not matter. Several compare error texts and reply lines literally, so a
 * changed wording or line order shows up here.
 */
#include "websockets/server/qirWebSocket_Server_Handshake.h"

#include <gtest/gtest.h>

#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {
namespace {

// Extra lines go behind the six standard ones, so a caller can add headers such as Origin but
// cannot take one away.
THeaderLines Upgrade(std::vector<std::string> extra = {}) {
  THeaderLines l{"GET /chat?x=1 HTTP/1.1",
                 "Host: example.org:9999",
                 "Upgrade: websocket",
                 "Connection: keep-alive, Upgrade",
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                 "Sec-WebSocket-Version: 13"};
  l.insert(l.end(), extra.begin(), extra.end());
  return l;
}

// An empty result means the request parsed. The third-key reader is null, which the row with only
// Key1 has to get through without an error.
std::string ErrorOf(const THeaderLines& lines) {
  try {
    TqirWSHandShakeServer hs(lines, nullptr);
    return "";
  } catch (const TqirWSException& e) {
    return e.what();
  }
}

TEST(HandshakeParser, TakesTheValuesOfAnRFC6455Request) {
  // The extension header is written in lower case on purpose: header names have to match whatever
  // their case, while the values keep their spelling.
  TqirWSHandShakeServer hs(Upgrade({"Origin: https://app.example.org", "Sec-WebSocket-Protocol: b, a",
                                    "sec-websocket-extensions: permessage-deflate; client_max_window_bits"}),
                           nullptr);
  EXPECT_EQ(hs.FGet, "/chat?x=1");
  EXPECT_EQ(hs.FHost, "example.org:9999");
  EXPECT_EQ(hs.FKey, "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(hs.FVersion, "13");
  EXPECT_EQ(hs.FOrigin, "https://app.example.org");
  EXPECT_EQ(hs.Protocols, "b, a");
  EXPECT_EQ(hs.Extensions, "permessage-deflate; client_max_window_bits");
  EXPECT_TRUE(hs.FIsUpgrade && hs.FIsConnection && hs.FIsOrigin && hs.FIsProtocols && hs.FIsExtensions);
  EXPECT_EQ(hs.Specification(), TwsSpecification::spRFC6455);
}

TEST(HandshakeParser, RefusesBrokenLines) {
  // Each refused row is valid but for one point, so the expected text shows which check fired. The
  // order of the lines matters for the failure label, which prints the second one.
  struct Case {
    THeaderLines lines;
    const char* error;
  } cases[] = {
      {{"GET / HTTP/1.0", "Sec-WebSocket-Key: abc"}, "Error Decoding Header: GET"},
      {{"GET /nothttp", "Sec-WebSocket-Key: abc"}, "Error Decoding Header: GET"},
      {{"GET / HTTP/1.1", "Upgrade: h2c", "Sec-WebSocket-Key: abc"}, "Error Decoding Header: WebSocket"},
      {{"GET / HTTP/1.1", "Connection: close", "Sec-WebSocket-Key: abc"}, "Error Decoding Header: Upgrade"},
      {{"GET / HTTP/1.1", "Host: x"}, "Error Decoding Header: WebSocket-Key"},
      {{"GET / HTTP/1.1", "Sec-WebSocket-Key1: 1 2"}, ""},  // a Hixie-76 key alone is a key
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.lines), c.error) << c.lines[1];
}

// The key lines stand apart and in reverse order, so the parser cannot rely on position. The runs
// of spaces inside Key1 must survive, because the draft's calculation counts them.
TEST(HandshakeParser, Hixie76TakesExactlyEightKeyBytes) {
  THeaderLines lines{"GET /demo HTTP/1.1",
                     "Host: example.com",
                     "Connection: Upgrade",
                     "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00",
                     "Sec-WebSocket-Protocol: sample",
                     "Upgrade: WebSocket",
                     "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5",
                     "Origin: http://example.com"};
  // Starts at 0 so that a reader that is never called fails the check for 8.
  size_t asked = 0;
  TqirWSHandShakeServer hs(lines, [&](size_t n) {
    asked = n;
    return std::string("^n:ds[4U");
  });
  EXPECT_EQ(asked, 8u);
  EXPECT_EQ(hs.FKey3, "^n:ds[4U");
  EXPECT_EQ(hs.FKey1, "4 @1  46546xW%0l 1 5");
  EXPECT_EQ(hs.Specification(), TwsSpecification::spHixie76);

  // Three bytes are not kept as a partial key: the field stays empty.
  TqirWSHandShakeServer shortKey(lines, [](size_t) { return std::string("abc"); });
  EXPECT_EQ(shortKey.FKey3, "");
}

TEST(HandshakeParser, BaseUsesMasksAndIgnoresHixieKeys) {
  // The same two lines parse in the derived class. The base does not count Key1 as a key and so
  // ends with the missing-key error.
  EXPECT_THROW(TqirWSHandShakeServer_Base({"GET / HTTP/1.1", "Sec-WebSocket-Key1: 1 2"}), TqirWSException);
  TqirWSHandShakeServer_Base hs({"GET /a HTTP/1.1", "Sec-WebSocket-Key: k"});
  EXPECT_EQ(hs.FKey, "k");
}

TEST(HeaderBlock, EndsAtTheBlankLineAndLeavesTheRest) {
  // The bytes behind the blank line are a WebSocket text frame of length 5. They belong to the
  // next reader, so Length must stop right before them.
  std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n\x81\x05hello";
  auto block = FindHeaderBlock(req);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Lines, (THeaderLines{"GET / HTTP/1.1", "Host: a"}));
  EXPECT_EQ(req.substr(block->Length), "\x81\x05hello");
  // Every split point before the blank line: not complete yet.
  auto end = req.find("\r\n\r\n") + 4;
  // The longest prefix tried has 26 of the 27 head bytes and lacks only the last LF; even that
  // must count as incomplete.
  for (size_t i = 0; i < end; ++i) EXPECT_FALSE(FindHeaderBlock(std::string_view(req).substr(0, i))) << i;
  auto lf = FindHeaderBlock("GET / HTTP/1.1\nHost: a\n\nrest");
  ASSERT_TRUE(lf);
  // 14 + 1 bytes for the request line, 7 + 1 for Host and 1 for the blank line make 24.
  EXPECT_EQ(lf->Length, 24u);
}

TEST(HeaderBlock, BegunHeadsOfKnownMethodsOnly) {
  // A prefix of a method counts, but a longer word such as GETX does not, and case matters. Empty
  // input is false because it shows no method yet.
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},
      {"G", true},
      {"GE", true},
      {"GET", true},
      {"GET ", true},
      {"GET / HTTP/1.1\r\nHo", true},
      {"POS", true},
      {"OPTIONS * HTTP/1.1", true},
      {"PRI * HTTP/2.0", true},
      {"GETX", false},
      {"HELO raw", false},
      {"get / HTTP/1.1", false},
      {"<policy-file-request/>", false},
      {"\x16\x03\x01", false},
  };
  for (const auto& [text, begun] : cases) EXPECT_EQ(IsBegunHTTPHead(text), begun) << text;
}

TEST(SelectProtocol, ClientOrderAndClientSpelling) {
  // The server lists a first, yet b wins because the client named it first.
  EXPECT_EQ(SelectProtocol("b, a", "a,b"), "b");
  EXPECT_EQ(SelectProtocol("CHAT", "chat"), "CHAT");
  EXPECT_EQ(SelectProtocol("", "a,b"), "");
  try {
    SelectProtocol("c", "a,b");
    FAIL();
  } catch (const TqirWSException& e) {
    EXPECT_STREQ(e.what(), "Error Protocol: c not supported.");
  }
  // A client that asks for a protocol is refused when the server offers none; only an empty client
  // list passes without a match.
  EXPECT_THROW(SelectProtocol("a", ""), TqirWSException);
}

TEST(CheckOrigin, MasksAllowSubDomainsAndMissingOrigins) {
  // An empty argument leaves the Origin line out altogether, which tests a missing header and not
  // a blank one.
  auto with = [](const std::string& origin) {
    return TqirWSHandShakeServer_Base(Upgrade(origin.empty() ? THeaderLines{} : THeaderLines{"Origin: " + origin}));
  };
  // The mask is held against the whole origin, so its star has to cover the scheme as well as the
  // sub-domain.
  EXPECT_NO_THROW(CheckOrigin("*.example.org", with("https://app.example.org")));
  EXPECT_NO_THROW(CheckOrigin("*.example.org", with("")));
  EXPECT_NO_THROW(CheckOrigin("", with("https://evil.test")));
  // The first mask fails and the second matches, which needs the blank after the comma dropped and
  // case ignored.
  EXPECT_NO_THROW(CheckOrigin("http://localhost:*, *.EXAMPLE.org", with("https://a.example.org")));
  try {
    CheckOrigin("*.example.org", with("https://evil.test"));
    FAIL();
  } catch (const TqirWSException& e) {
    EXPECT_STREQ(e.what(), "Origin https://evil.test not allowed");
  }
}

TEST(Replies, RFC6455AndHixie76Lines) {
  // An empty protocol or software text drops its line instead of sending an empty header.
  EXPECT_EQ(ReplyRFC6455("", "KEY", "S", {}),
            (std::vector<std::string>{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                                      "Sec-WebSocket-Accept: KEY", "Server: S"}));
  EXPECT_EQ(ReplyRFC6455("chat", "KEY", "", {"Sec-WebSocket-Extensions: x"}),
            (std::vector<std::string>{"HTTP/1.1 101 Switching Protocols", "Upgrade: websocket", "Connection: Upgrade",
                                      "Sec-WebSocket-Protocol: chat", "Sec-WebSocket-Accept: KEY",
                                      "Sec-WebSocket-Extensions: x"}));
  TqirWSHandShakeServer_Base hs({"GET /demo HTTP/1.1", "Host: h:1", "Origin: http://o", "Sec-WebSocket-Key: k"});
  auto hixie = ReplyHixie76(hs, "", "S");
  EXPECT_EQ(hixie[3], "Sec-WebSocket-Origin: http://o");
  EXPECT_EQ(hixie[4], "Sec-WebSocket-Location: ws://h:1/demo");
  // Unlike the RFC 6455 reply, the draft's reply keeps the protocol line and answers a star when
  // none was chosen.
  EXPECT_EQ(hixie[5], "Sec-WebSocket-Protocol: *");
  // CR LF inside an entry is removed, so one entry stays one header line: B and X end up joined.
  EXPECT_EQ(SerializeReply({"A", "B\r\nX: injected"}, "body"), "A\r\nBX: injected\r\n\r\nbody");
}

TEST(Credentials, BasicSplitsAtTheFirstColonAndURLNeedsSixParts) {
  auto c = SplitBasicCredentials("user:pa:ss");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "user");
  EXPECT_EQ(c->second, "pa:ss");
  EXPECT_FALSE(SplitBasicCredentials("nocolon"));
  EXPECT_EQ(*URIPart("/qir/auth/url/alice/secret", 4, 6), "alice");
  EXPECT_EQ(*URIPart("/qir/auth/url/alice/secret", 5, 6), "secret");
  // Part 4 exists here, but the URI has only five parts and six are required, so nothing is
  // returned.
  EXPECT_FALSE(URIPart("/qir/auth/url/alice", 4, 6));
}

TEST(ConnectionAuthentication, SessionIDIsMadeOnceOnFirstRead) {
  TqirWSConnectionAuthentication a;
  // The first read makes the ID and stores it; the second must return the stored one, not a new
  // one.
  auto id = a.SessionID();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(a.SessionID(), id);
}

}  // namespace
}  // namespace qir
