// The session's rules as tables: bytes in, events and bytes out. Every case
// is also fed cut in two at every byte and must give the same.
#include "websockets/core/protocol/qirWebSocket_Session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websockets/core/protocol/qirWebSocket_Const.h"
#include "websockets/core/protocol/qirWebSocket_Extensions.h"

namespace qir {
namespace {

// Masks the frame, since a session with default options refuses unmasked ones. With fragmented
// set, FIN stays clear and the session waits for a continuation.
std::string ClientFrame(TOpcode op, std::string_view payload, bool fragmented = false, bool rsv1 = false) {
  std::string f;
  BuildFrame(f, op, fragmented, rsv1, true, payload);
  return f;
}

std::string ServerFrame(TOpcode op, std::string_view payload, bool fragmented = false) {
  std::string f;
  BuildFrame(f, op, fragmented, false, false, payload);
  return f;
}

// Unmasked frames as "opcode:fin:payload".
std::vector<std::string> Frames(std::string_view bytes) {
  std::vector<std::string> out;
  size_t i = 0;
  // Needs a full two-byte header to go on. No mask key is skipped, so masked output has to be
  // checked byte by byte, as the client half of the masking test does.
  while (i + 2 <= bytes.size()) {
    const uint8_t b0 = bytes[i], b1 = bytes[i + 1];
    uint64_t len = b1 & 0x7F;
    size_t h = 2;
    if (len == 126) {
      // 126 announces a 16-bit big-endian length in the next two bytes: 01 00 gives (1 << 8) | 0 =
      // 256. The casts keep a signed char of 0x80 or more from spreading its sign bits over the
      // length.
      len = (uint8_t(bytes[i + 2]) << 8) | uint8_t(bytes[i + 3]);
      h = 4;
    }
    // 8A 0D and "are you there" become "10:1:are you there": low nibble 10, FIN set, 13 bytes.
    out.push_back(std::to_string(b0 & 0x0F) + ":" + ((b0 & 0x80) ? "1" : "0") + ":" +
                  std::string(bytes.substr(i + h, len)));
    i += h + len;
  }
  return out;
}

// Flattens an event to one line, so that a whole run compares as a vector of strings and a failure
// prints readably.
std::string Describe(const WebSocketEvent& ev) {
  using K = WebSocketEvent::TKind;
  const std::string data = ev.Data ? std::string(ev.Data->view()) : std::string();
  switch (ev.Kind) {
    case K::Text:
      return "text:" + ev.Text;
    case K::Binary:
      return "binary:" + data;
    case K::Fragment:
      // The opcode is that of the message, not of the frame: "world" arrives in a continuation
      // frame but is expected as "fragment:1:last:world".
      return "fragment:" + std::to_string(WireOpcode(ev.OpCode)) + ":" + (ev.More ? "more" : "last") + ":" + data;
    case K::Ping:
      return "ping:" + data;
    case K::Pong:
      return "pong:" + ev.Text + (ev.Matched ? ":matched" : ":unsolicited");
    case K::Close:
      return "close:" + std::to_string(ev.Code) + ":" + ev.Text;
    case K::Error:
      return "error:" + std::to_string(ev.Code) + ":" + ev.Text;
    case K::Drop:
      return "drop";
    case K::None:
      break;
  }
  return "none";
}

struct Result {
  std::vector<std::string> events;
  std::string out;
};

// Feeds the chunks one after the other, reading every event after each.
Result Feed(WebSocketSession& s, TWebSocketFraming framing, const std::vector<std::string_view>& chunks) {
  Result r;
  for (auto chunk : chunks) {
    s.Receive(chunk);
    WebSocketEvent ev;
    // One chunk can complete several events or none, so Read is repeated until it returns false.
    while (s.Read(framing, ev)) {
      r.events.push_back(Describe(ev));
      // Taken after each delivered event, which keeps replies in event order. Bytes queued without
      // an event would not show up until a later one.
      r.out += s.TakeOutput();
    }
  }
  return r;
}

// One row of the table. The input is a std::string with its own length because some rows contain
// NUL bytes; a null setup keeps the default options.
struct SessionCase {
  const char* name;
  TWebSocketFraming framing;
  std::string in;
  std::vector<std::string> events;
  std::vector<std::string> out;  // frames; raw bytes for Hixie-76
  void (*setup)(WebSocketSessionOptions&) = nullptr;
};

// For RFC 6455, error rows pin the event and the close frame (opcode 8) with the same code, which
// is sent when CleanDisconnect is on. A close from the peer is answered either way.
std::vector<SessionCase> Cases() {
  const auto rfc = TWebSocketFraming::RFC6455;
  // Literals with NUL bytes need explicit lengths: "binary:" is 7 characters plus 3 bytes, hence
  // 10. The oversized frame is a bare 10-byte header: 82, then FF for masked with a 64-bit length,
  // then 00 00 00 01 00 00 00 00, which is 4294967296. No payload follows, so with a bound of 1024
  // the error must come from the length alone.
  return {
      {"ping between fragments is answered, the message delivered whole",
       rfc,
       ClientFrame(TOpcode::opText, "Hello ", true) + ClientFrame(TOpcode::opPing, "are you there") +
           ClientFrame(TOpcode::opContinuation, "world"),
       {"ping:are you there", "text:Hello world"},
       {"10:1:are you there"}},
      {"binary message",
       rfc,
       ClientFrame(TOpcode::opBinary, std::string("\x00\x01\x02", 3)),
       {std::string("binary:\x00\x01\x02", 10)},
       {}},
      {"a new message inside a fragmented one closes with 1002",
       rfc,
       ClientFrame(TOpcode::opText, "a", true) + ClientFrame(TOpcode::opText, "b"),
       {"error:1002:OpCode error, received opText after Continuation not finished"},
       {"8:1:" + ClosePayload(1002)}},
      {"a close code a peer may not send closes with 1002",
       rfc,
       ClientFrame(TOpcode::opClose, ClosePayload(1005)),
       {"error:1002:Invalid close code"},
       {"8:1:" + ClosePayload(1002)}},
      {"the peer's close is answered with its code",
       rfc,
       ClientFrame(TOpcode::opClose, ClosePayload(1001, "going")),
       {"close:1001:going"},
       {"8:1:" + ClosePayload(1001)}},
      {"the peer's close is answered also without CleanDisconnect",
       rfc,
       ClientFrame(TOpcode::opClose, ClosePayload(4999)),
       {"close:4999:"},
       {"8:1:" + ClosePayload(4999)},
       [](WebSocketSessionOptions& o) { o.CleanDisconnect = false; }},
      {"an empty close is answered with an empty one",
       rfc,
       ClientFrame(TOpcode::opClose, ""),
       {"close:0:"},
       {"8:1:"}},
      {"without CleanDisconnect errors send no close",
       rfc,
       ClientFrame(TOpcode::opText, "a", true) + ClientFrame(TOpcode::opText, "b"),
       {"error:1002:OpCode error, received opText after Continuation not finished"},
       {},
       [](WebSocketSessionOptions& o) { o.CleanDisconnect = false; }},
      {"an oversized frame closes with 1009 before allocating",
       rfc,
       std::string("\x82\xFF\x00\x00\x00\x01\x00\x00\x00\x00", 10),
       {"error:1009:Message too big"},
       {"8:1:" + ClosePayload(1009)},
       [](WebSocketSessionOptions& o) { o.MaxMessageSize = 1024; }},
      {"invalid UTF-8 text closes with 1007",
       rfc,
       ClientFrame(TOpcode::opText, "ok\xC3("),
       {"error:1007:Invalid UTF8 message"},
       {"8:1:" + ClosePayload(1007)},
       [](WebSocketSessionOptions& o) { o.ValidateUTF8 = true; }},
      {"fragments handed out one by one",
       rfc,
       ClientFrame(TOpcode::opText, "Hello ", true) + ClientFrame(TOpcode::opContinuation, "world"),
       {"fragment:1:more:Hello ", "fragment:1:last:world"},
       {},
       [](WebSocketSessionOptions& o) { o.FragmentedMessages = TwsFragmentedMessages::frgOnlyFragmented; }},
      {"Hixie-76 text and the closing handshake",
       TWebSocketFraming::Hixie76,
       std::string("\x00hello\xff\xff\x00", 9),
       {"text:hello", "close:0:"},
       {std::string("\xff\x00", 2)}},
      {"raw TCP cut at the marker",
       TWebSocketFraming::RawTCP,
       "one\r\ntwo\r\nthree",
       {"binary:one\r\n", "binary:two\r\n"},
       {},
       [](WebSocketSessionOptions& o) {
         // Finds the marker in the middle of a chunk, twice here. The messages keep it, and
         // "three" raises no event because no marker follows.
         o.TCPEndOfFrameScanBuffer = TtcpEOFScanBuffer::eofScanAllBytes;
         // Two bytes long, so the cut test splits it too: cut 4 gives "one\r" and then "\ntwo",
         // and must still yield one message.
         o.TCPEndOfFrame = "\r\n";
       }},
      {"a raw TCP message beyond the bound closes with 1009 and no frame",
       TWebSocketFraming::RawTCP,
       std::string(20, 'x'),
       {"error:1009:Message too big"},
       {},
       [](WebSocketSessionOptions& o) {
         o.TCPEndOfFrameScanBuffer = TtcpEOFScanBuffer::eofScanAllBytes;
         o.TCPEndOfFrame = "\r\n";
         // Twenty bytes without a marker pass 16. When the cut test cuts at 17, the first chunk
         // already fails, and the 3 bytes after it must not raise a second error.
         o.MaxMessageSize = 16;
       }},
  };
}

std::vector<std::string> OutputOf(const SessionCase& c, const std::string& out) {
  // Hixie-76 bytes have no RFC 6455 header: Frames would read FF 00 as "15:1:". Empty output
  // becomes an empty vector, not one empty string, to equal a row that expects nothing.
  if (c.framing == TWebSocketFraming::Hixie76) return out.empty() ? std::vector<std::string>{} : std::vector{out};
  return Frames(out);
}

TEST(WebSocketSession, BytesInEventsAndBytesOut) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    WebSocketSession s;
    if (c.setup) c.setup(s.Options());
    const Result r = Feed(s, c.framing, {c.in});
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(OutputOf(c, r.out), c.out);
  }
}

TEST(WebSocketSession, EveryCaseCutAtEveryByte) {
  for (const auto& c : Cases()) {
    // Includes size itself, so the first and last cuts pass an empty chunk, which must change
    // nothing. The first row starts with a frame of 2 + 4 + 6 = 12 bytes: cut 1 splits its header,
    // cut 12 falls between two frames.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      WebSocketSession s;
      if (c.setup) c.setup(s.Options());
      const std::string_view in(c.in);
      const Result r = Feed(s, c.framing, {in.substr(0, cut), in.substr(cut)});
      EXPECT_EQ(r.events, c.events);
      EXPECT_EQ(OutputOf(c, r.out), c.out);
    }
  }
}

TEST(WebSocketSession, PongsMatchQueuedPingsOrAreIgnored) {
  WebSocketSession s;
  EXPECT_EQ(s.QueuePing("one"), "one");
  s.QueuePing("two");
  s.QueuePing("three");
  const auto r = Feed(s, TWebSocketFraming::RFC6455,
                      {ClientFrame(TOpcode::opPong, "unknown"), ClientFrame(TOpcode::opPong, "two")});
  // Answering "two" answers "one" as well.
  EXPECT_EQ(r.events, (std::vector<std::string>{"pong:unknown:unsolicited", "pong:two:matched"}));
  // Pongs are not answered. Of the three queued pings "unknown" removes none and "two" removes
  // two, which leaves "three".
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(s.QueuePingList().Count(), 1u);
  // Ping texts are cut to what a control frame carries.
  EXPECT_EQ(s.QueuePing(std::string(130, 'p')), std::string(125, 'p'));
}

TEST(WebSocketSession, ServerFramesMustBeMaskedAndClientAnswersAreMasked) {
  WebSocketSession server;
  auto r = Feed(server, TWebSocketFraming::RFC6455, {ServerFrame(TOpcode::opText, "x")});
  ASSERT_EQ(r.events.size(), 1u);
  // rfind at position 0 is a prefix test: the code is pinned, the wording left free.
  EXPECT_EQ(r.events[0].rfind("error:1002:", 0), 0u) << r.events[0];

  WebSocketSession client;
  client.Options().RequireMasked = false;
  client.Options().Masked = true;
  r = Feed(client, TWebSocketFraming::RFC6455, {ServerFrame(TOpcode::opPing, "p")});
  EXPECT_EQ(r.events, std::vector<std::string>{"ping:p"});
  // Two header bytes, a 4-byte mask key and one payload byte. 0x8A is FIN (0x80) plus opcode 10, a
  // pong; 0x81 is the mask bit plus length 1.
  ASSERT_EQ(r.out.size(), 2u + 4u + 1u);
  EXPECT_EQ(uint8_t(r.out[0]), 0x8A);
  EXPECT_EQ(uint8_t(r.out[1]), 0x81) << "masked, one byte";
}

// Compression as the extension set reports it; inflating by a hook.
class FakeDeflate : public wsframe::TqirWSFrameExtensions {
 public:
  bool ExtensionNegotiated() const override { return true; }
  // Matches the rsv1 bit set in the test's frame, so that the session takes it as the extension's
  // and not as an error.
  uint8_t ClaimedRSV() const override { return kqirRSV1; }
  bool Compression() const override { return true; }
};

TEST(WebSocketSession, CompressedMessagesAreInflatedWithinTheBound) {
  // Handed over by raw pointer, so it is declared before the sessions and outlives them.
  FakeDeflate ext;
  const std::string frame = ClientFrame(TOpcode::opText, "abc", false, true);
  struct Case {
    const char* name;
    // Returning true means the stream now holds the inflated message; false is reported as a
    // message beyond the bound.
    std::function<bool(plat::MemoryStream&, uint64_t, const std::function<bool(uint64_t)>&)> inflate;
    bool validate;
    std::vector<std::string> events;
    std::vector<std::string> out;
  } cases[] = {
      {"inflated text",
       [](plat::MemoryStream& s, uint64_t, const std::function<bool(uint64_t)>&) {
         s.assign("inflated");
         return true;
       },
       true,
       {"text:inflated"},
       {}},
      {"beyond the bound",
       [](plat::MemoryStream&, uint64_t, const std::function<bool(uint64_t)>&) { return false; },
       false,
       {"error:1009:Message too big"},
       {"8:1:" + ClosePayload(1009)}},
      {"inflated text not UTF-8",
       [](plat::MemoryStream& s, uint64_t, const std::function<bool(uint64_t)>&) {
         // The frame's own "abc" is valid UTF-8, so 1007 shows that the check runs on the inflated
         // bytes.
         s.assign("\xFF\xFE");
         return true;
       },
       true,
       {"error:1007:Invalid UTF8 message"},
       {"8:1:" + ClosePayload(1007)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketSession s;
    s.Options().Extensions = &ext;
    s.Options().Inflate = c.inflate;
    s.Options().ValidateUTF8 = c.validate;
    const auto r = Feed(s, TWebSocketFraming::RFC6455, {frame});
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(Frames(r.out), c.out);
  }
  WebSocketSession s;
  s.Options().Extensions = &ext;
  // The return type is spelled out because a body that just throws would deduce void, which does
  // not convert to this hook.
  s.Options().Inflate = [](plat::MemoryStream&, uint64_t, const std::function<bool(uint64_t)>&) -> bool {
    throw std::runtime_error("corrupt");
  };
  // Receive stands outside the check: the throw is expected from Read, with the hook's
  // runtime_error turned into TqirWSException.
  s.Receive(frame);
  WebSocketEvent ev;
  EXPECT_THROW(s.Read(TWebSocketFraming::RFC6455, ev), TqirWSException);
}

TEST(WebSocketSession, MessagesBeingReadShareOneBound) {
  // Declared before the sessions, which point to it and give their counts back when destroyed.
  TqirMessageMemory memory(100);
  WebSocketSession a, b, c;
  for (auto* s : {&a, &b, &c}) s->Options().Memory = &memory;
  // 86 bytes on the wire: 2 header, 4 mask key, 80 payload. The first 50 hold 44 payload bytes,
  // yet the announced 80 are counted.
  const std::string big = ClientFrame(TOpcode::opBinary, std::string(80, 'a'));
  // On top of a's 80 these 30 would make 110, above 100, so b is refused. c sends the same frame
  // once nothing is counted, and it fits.
  const std::string more = ClientFrame(TOpcode::opBinary, std::string(30, 'b'));
  // a announces 80 bytes and sends half: they are counted at once.
  EXPECT_TRUE(Feed(a, TWebSocketFraming::RFC6455, {std::string_view(big).substr(0, 50)}).events.empty());
  EXPECT_EQ(memory.Used(), 80u);
  // b would pass the bound: closed as an oversized message.
  EXPECT_EQ(Feed(b, TWebSocketFraming::RFC6455, {more}).events,
            std::vector<std::string>{"error:1009:Message too big"});
  EXPECT_EQ(memory.Used(), 80u);
  // a's message delivered: given back once the event is done with.
  EXPECT_EQ(Feed(a, TWebSocketFraming::RFC6455, {std::string_view(big).substr(50)}).events.size(), 1u);
  a.ReleaseIdleBuffers();
  EXPECT_EQ(memory.Used(), 0u);
  EXPECT_EQ(Feed(c, TWebSocketFraming::RFC6455, {more}).events.size(), 1u);
  c.ReleaseIdleBuffers();
  // A session that ends with a message half read gives it back too.
  {
    // Destroyed with 14 of its 80 payload bytes received, so the destructor has to return the full
    // 80.
    WebSocketSession d;
    d.Options().Memory = &memory;
    Feed(d, TWebSocketFraming::RFC6455, {std::string_view(big).substr(0, 20)});
    EXPECT_EQ(memory.Used(), 80u);
  }
  EXPECT_EQ(memory.Used(), 0u);
}

TEST(WebSocketSession, ASmallMessageStaysCountedUntilItsBufferGoes) {
  const auto rfc = TWebSocketFraming::RFC6455;
  // A small message's count stays with the session for its next message;
  // it still counts against the bound until the idle buffers go.
  {
    TqirMessageMemory memory(1000);
    WebSocketSession a, b;
    a.Options().Memory = b.Options().Memory = &memory;
    EXPECT_EQ(Feed(a, rfc, {ClientFrame(TOpcode::opBinary, std::string(60, 'a'))}).events.size(), 1u);
    EXPECT_EQ(Feed(a, rfc, {ClientFrame(TOpcode::opBinary, std::string(40, 'a'))}).events.size(), 1u);
    EXPECT_EQ(memory.Used(), 60u) << "the larger of the two, not their sum";
    // The 60 held by a plus 950 makes 1010, above 1000, although a has no message in progress.
    EXPECT_EQ(Feed(b, rfc, {ClientFrame(TOpcode::opBinary, std::string(950, 'b'))}).events,
              std::vector<std::string>{"error:1009:Message too big"});
    a.ReleaseIdleBuffers();
    EXPECT_EQ(memory.Used(), 0u);
    WebSocketSession c;
    c.Options().Memory = &memory;
    EXPECT_EQ(Feed(c, rfc, {ClientFrame(TOpcode::opBinary, std::string(950, 'c'))}).events.size(), 1u);
  }
  // Once half the bound is taken, small counts go back at once: idle
  // connections cannot hold the bound full.
  {
    TqirMessageMemory memory(100);
    // Keeping all four counts would take 120 of 100. Once half is taken, EndEvent gives them back,
    // so at most two of 30 remain.
    std::vector<WebSocketSession> idle(4);
    for (auto& s : idle) {
      s.Options().Memory = &memory;
      EXPECT_EQ(Feed(s, rfc, {ClientFrame(TOpcode::opBinary, std::string(30, 's'))}).events.size(), 1u);
      s.EndEvent();  // as the transport does after each event
    }
    EXPECT_LE(memory.Used(), 60u);
    WebSocketSession d;
    d.Options().Memory = &memory;
    // With 60 held, 40 more just reaches 100, which must still be accepted.
    EXPECT_EQ(Feed(d, rfc, {ClientFrame(TOpcode::opBinary, std::string(40, 'd'))}).events.size(), 1u);
  }
  // A message above what is kept is given back once its event is done.
  {
    TqirMessageMemory memory(1 << 20);
    WebSocketSession a;
    a.Options().Memory = &memory;
    // One byte above the size whose count a session keeps. After the one-byte message that
    // follows, at most that 1 may be left.
    const std::string big(kqirKeepHeld + 1, 'x');
    EXPECT_EQ(Feed(a, rfc, {ClientFrame(TOpcode::opBinary, big), ClientFrame(TOpcode::opBinary, "y")}).events.size(),
              2u);
    EXPECT_LE(memory.Used(), 1u);
  }
}

TEST(WebSocketSession, FragmentedWritesCutIntoPieces) {
  // Ten characters cut by 4 give 4, 4 and 2: the first frame has the message's opcode, the others
  // opcode 0, and FIN is set on the last alone. Exactly 4 characters stay one frame with no empty
  // one behind it, and an empty payload yields no frame.
  struct Case {
    std::string payload;
    TOpcode op;
    // Size 0 means no cutting.
    int32_t size;
    // When true, the first piece is sent as a continuation as well, so "abcdef" cut by 3 has
    // opcode 0 twice.
    bool continuation;
    std::vector<std::string> frames;
  } cases[] = {
      {"0123456789", TOpcode::opText, 4, false, {"1:0:0123", "0:0:4567", "0:1:89"}},
      {"0123456789", TOpcode::opBinary, 0, false, {"2:1:0123456789"}},
      {"0123", TOpcode::opText, 4, false, {"1:1:0123"}},
      {"abcdef", TOpcode::opText, 3, true, {"0:0:abc", "0:1:def"}},
      {"", TOpcode::opText, 3, false, {}},
  };
  WebSocketSession s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload + "/" + std::to_string(c.size));
    std::string out;
    s.CutFragments(c.payload, c.op, c.size, c.continuation,
                   [&](TOpcode op, bool fragmented, bool rsv1, std::string_view piece) {
                     std::string f;
                     WebSocketSession::EncodeFrame(f, op, fragmented, rsv1, false, piece);
                     out += f;
                   });
    EXPECT_EQ(Frames(out), c.frames);
  }
}

TEST(WebSocketSession, ServerSentEventsAndHttpReplies) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
      "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
      "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(WebSocketSession::EncodeSSE("first", true), head + "data: first\r\n\r\n");
  // Text starting with a field name such as event, ID or retry passes unchanged but for the
  // closing blank line; case does not matter. Other text is split at LF, CRLF or a lone CR, so
  // "end\n" yields a second, empty data line.
  const std::pair<const char*, const char*> events[] = {
      {"event: update\ndata: x", "event: update\ndata: x\r\n\r\n"},
      {"ID: 7", "ID: 7\r\n\r\n"},
      {"retry: 10", "retry: 10\r\n\r\n"},
      {"plain", "data: plain\r\n\r\n"},
      // Every line of a message is a data line of its own.
      {"line1\nline2", "data: line1\r\ndata: line2\r\n\r\n"},
      {"a\r\nb\rc", "data: a\r\ndata: b\r\ndata: c\r\n\r\n"},
      {"end\n", "data: end\r\ndata: \r\n\r\n"},
      {"", "data: \r\n\r\n"},
  };
  for (const auto& [in, want] : events) EXPECT_EQ(WebSocketSession::EncodeSSE(in, false), want) << in;

  // Lines are joined with CRLF, a blank line ends the head and the body follows.
  EXPECT_EQ(
      WebSocketSession::EncodeHTTP(
          WebSocketSession::HTTPResponseLines(404, "text/plain", "Alt-Svc: h2=\":443\"", {"X-A: 1"}, "sw"), "body"),
      "HTTP/1.1 404 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\nAlt-Svc: h2=\":443\"\r\n"
      "X-A: 1\r\nServer: sw\r\n\r\nbody");
  EXPECT_EQ(WebSocketSession::EncodeHTTP(
                WebSocketSession::HTTPStatusLines(401, "Unauthorized", {"WWW-Authenticate: Basic"}), {}),
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n");
  EXPECT_EQ(WebSocketSession::EncodeHTTP(WebSocketSession::HTTPRedirectLines("/there", {}, ""), {}),
            "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: /there\r\n\r\n");
  EXPECT_EQ(WebSocketSession::EncodeHixie76(TOpcode::opText, "hi"), std::string("\x00hi\xff", 4));
  // Binary encodes to nothing, whereas text is wrapped in 00 and FF.
  EXPECT_EQ(WebSocketSession::EncodeHixie76(TOpcode::opBinary, "b"), "");
}

}  // namespace
}  // namespace qir
