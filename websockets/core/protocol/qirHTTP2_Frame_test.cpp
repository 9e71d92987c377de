/*
 * Drives the HTTP/2 reader and writer with hand-built frames and with a client and a server joined
 * in memory, then compares the events, errors and frames that come out. F builds single frames,
 * Blocks encodes their header lists, and Feed plays the bytes to a new server reader and turns
 * what happens into lines of text. FeedEverySplit repeats that for different cuts, so a result
 * cannot depend on how the bytes arrive. Pair carries bytes between two full endpoints until Pump
 * finds both queues empty. Header blocks have to reach a reader in the order they were encoded,
 * because both HPACK tables change as blocks go by.
 */
#include "websockets/core/protocol/qirHTTP2_Frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "websockets/core/protocol/qirHTTP2_Helpers.h"

using namespace qir;

namespace {

// Lays out the 9-octet frame header (3 octets of length, type, flags, 4 octets of stream id) and
// then the payload. The length is taken from the payload, so a test makes a frame of the wrong
// size by passing a payload of the wrong size. Eight octets of PING give 17 octets in all.
std::string F(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  AppendIntBE(out, static_cast<uint32_t>(payload.size()), 3);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  AppendIntBE(out, stream);
  out += payload;
  return out;
}

// Used for payload fields of four octets, such as a window increment, an error code, a setting's
// value or a stream dependency.
std::string Be32(uint32_t v) {
  std::string s;
  AppendIntBE(s, v);
  return s;
}

// The order gives the wire type numbers, DATA = 0 up to CONT = 9, so an enumerator must not be
// moved or inserted.
enum : uint8_t { DATA, HEADERS, PRIORITY, RST, SETTINGS, PUSH, PING, GOAWAY, WINUP, CONT };
// Flag bits are reused between frame types: 1 is END_STREAM on DATA and HEADERS but ACK on
// SETTINGS, where the tests write it as a plain 1.
constexpr uint8_t ES = 1, EH = 4, PAD = 8, PRIO = 0x20;

// A complete valid request with its pseudo-headers first. With appends after them, so one added
// field is the only thing that differs from a valid request.
TqirHTTP2_HeaderList Req(const std::string& method = "GET", const std::string& path = "/") {
  return {{":method", method, false}, {":scheme", "https", false}, {":path", path, false}, {":authority", "h", false}};
}

// Header blocks for one connection: each call continues the same table.
struct Blocks {
  // Keeps its dynamic table between calls, so a later block may refer to entries made by an
  // earlier one. Use one Blocks for each connection, and call it in the order in which the frames
  // will be read.
  TqirHTTP2_HPACK enc;
  std::string operator()(const TqirHTTP2_HeaderList& l) {
    std::string b;
    enc.Encode(l, b);
    return b;
  }
};

// Feeds bytes in the given pieces to a server-role reader with its writer
// attached; returns one line per event, as h2frames prints them.
std::vector<std::string> Feed(const std::string& bytes, const std::vector<size_t>& cuts,
                              const TqirHTTP2Settings& local = {}) {
  // Both ends are new in each call, so no window, stream or table state leaks from one run to the
  // next.
  TqirHTTP2_Frame reader(Th2FrameRole::h2frServerRead), writer(Th2FrameRole::h2frServerWrite);
  reader.AttachWriter(writer);
  reader.SetLocalSettings(local);
  std::vector<std::string> ev;
  writer.OnWriteBytes = [&](std::string_view b) {
    // One write may hold several frames, so this steps from header to header: 9 octets plus the
    // length in the first 3. An acknowledged PING becomes "write PING 0", the last number being
    // the stream id.
    for (size_t p = 0; p + 9 <= b.size(); p += 9 + BytesToIntBE(b, 3, p))
      ev.push_back("write " + std::string(H2FrameTypeName(static_cast<Th2FrameType>(b[p + 3]))) + " " +
                   std::to_string(BytesToIntBE(b, 4, p + 5)));
  };
  // Gives for example "request 1 POST /up 5": stream, method, path, body length, and the word
  // "trailers" if there were some.
  reader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) {
    std::string line = "request " + std::to_string(s.FStreamIdentifier);
    for (const auto& f : s.FHeaders)
      if (f.FName == ":method" || f.FName == ":path") line += " " + f.FValue;
    line += " " + std::to_string(s.FBodyLength);
    if (!s.FTrailers.empty()) line += " trailers";
    ev.push_back(line);
  };
  size_t pos = 0;
  // The end of the bytes is added as a last cut, so an empty list of cuts feeds everything in one
  // piece. Each piece runs from pos up to its end.
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  for (const size_t end : ends) {
    if (end < pos) continue;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data()) + pos;
    const size_t n = end - pos;
    pos = end;
    // After a stream error the reader is called again with no new bytes, so that it goes on with
    // what it still holds. Without this, frames behind the refused one in the last piece would
    // give no events. The loop ends when a call returns without throwing.
    for (bool first = true;; first = false) {
      try {
        reader.ReadBytes(first ? p : nullptr, first ? n : 0);
        break;
      } catch (const TqirHTTP2Exception& e) {
        if (e.ErrorResponse == Th2ErrorResponse::h2errGO_AWAY) {
          ev.push_back("error connection " + H2ErrorCodeName(e.ErrorCode));
          // A connection error ends the run, so frames behind it add no lines to the expected
          // events.
          return ev;
        }
        ev.push_back("error stream " + std::to_string(e.StreamIdentifier) + " " + H2ErrorCodeName(e.ErrorCode));
      }
    }
  }
  return ev;
}

// The events are the same whole, cut at every byte boundary, and byte by byte.
std::vector<std::string> FeedEverySplit(const std::string& bytes, const TqirHTTP2Settings& local = {}) {
  // The uncut run is the reference. The caller compares it with the expected lines, while the runs
  // below only have to agree with it.
  const auto whole = Feed(bytes, {}, local);
  // Cuts run from 1 to size - 1, so neither piece is empty. Each cut replays the whole input, so
  // the work grows with the square of its length; keep new cases short where possible.
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    const auto split = Feed(bytes, {cut}, local);
    EXPECT_EQ(split, whole) << "cut at " << cut;
    // One differing cut is enough to report; the following ones would mostly repeat the same
    // failure.
    if (split != whole) break;
  }
  std::vector<size_t> every;
  // With a cut at every index, each call to ReadBytes receives a single octet.
  for (size_t i = 1; i < bytes.size(); ++i) every.push_back(i);
  EXPECT_EQ(Feed(bytes, every, local), whole) << "byte by byte";
  return whole;
}

using Lines = std::vector<std::string>;

// Takes the list by value, so calls can be nested and the caller's list stays as it was.
TqirHTTP2_HeaderList With(TqirHTTP2_HeaderList l, const std::string& n, const std::string& v) {
  l.push_back({n, v, false});
  return l;
}

}  // namespace

// Each case is a connection of its own, and its expected lines include what happens before the
// error. An empty list means that the frames are accepted without an event or a write.
TEST(HTTP2Frame, InvalidSequencesGiveTheRightErrorAtEverySplit) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines expect;
  };
  std::vector<Case> cases;
  const auto add = [&](const char* name, std::string bytes, Lines expect) {
    cases.push_back({name, std::move(bytes), std::move(expect)});
  };
  {
    Blocks b;
    // The request is encoded although the streams it is sent on are not allowed, so the stream id
    // alone is what makes these HEADERS frames wrong.
    const std::string h1 = b(Req());
    add("DATA on an idle stream", F(DATA, 0, 1, "abc"), {"error connection PROTOCOL_ERROR"});
    add("DATA with END_STREAM on an idle stream", F(DATA, ES, 1, "abc"), {"error connection PROTOCOL_ERROR"});
    add("DATA on stream 0", F(DATA, 0, 0, "abc"), {"error connection PROTOCOL_ERROR"});
    add("HEADERS on stream 0", F(HEADERS, EH, 0, h1), {"error connection PROTOCOL_ERROR"});
    add("HEADERS on an even stream", F(HEADERS, EH | ES, 2, h1), {"error connection PROTOCOL_ERROR"});
  }
  {
    Blocks b;
    const std::string h1 = b(Req()), h3 = b(Req());
    // Until END_HEADERS arrives, nothing but a CONTINUATION of the same stream may follow. This
    // case and the next ones break that with another type, another stream and a type the reader
    // does not know.
    add("HEADERS then DATA inside the block", F(HEADERS, 0, 1, h1) + F(DATA, 0, 1, "x"),
        {"error connection PROTOCOL_ERROR"});
    add("HEADERS then PRIORITY inside the block", F(HEADERS, 0, 1, h1) + F(PRIORITY, 0, 1, Be32(0) + "\x10"),
        {"error connection PROTOCOL_ERROR"});
    add("HEADERS then HEADERS of another stream", F(HEADERS, 0, 1, h1) + F(HEADERS, EH | ES, 3, h3),
        {"error connection PROTOCOL_ERROR"});
    add("CONTINUATION of another stream", F(HEADERS, 0, 1, h1) + F(CONT, EH, 3, ""),
        {"error connection PROTOCOL_ERROR"});
    add("unknown type inside a block", F(HEADERS, 0, 1, h1) + F(0x0B, 0, 1, "zz"), {"error connection PROTOCOL_ERROR"});
    // The first frame completes the request, so it is dispatched before the stray CONTINUATION
    // ends the connection. That is why two lines are expected.
    add("CONTINUATION after END_HEADERS", F(HEADERS, EH | ES, 1, h1) + F(CONT, EH, 1, ""),
        {"request 1 GET / 0", "error connection PROTOCOL_ERROR"});
    // The HEADERS frame has no END_STREAM, so the request is still waiting for its body and no
    // request line comes before the error.
    add("CONTINUATION after DATA", F(HEADERS, EH, 1, h1) + F(DATA, 0, 1, "x") + F(CONT, EH, 1, ""),
        {"error connection PROTOCOL_ERROR"});
    add("CONTINUATION on stream 0", F(HEADERS, 0, 1, h1) + F(CONT, EH, 0, ""), {"error connection PROTOCOL_ERROR"});
    // This connection needs its own table: stream 5 is sent first and so has to carry the block
    // that was encoded first.
    Blocks b2;
    const std::string first = b2(Req()), second = b2(Req());
    add("lower stream id than the last one", F(HEADERS, EH | ES, 5, first) + F(HEADERS, EH | ES, 3, second),
        {"request 5 GET / 0", "error connection PROTOCOL_ERROR"});
  }
  // Flags and stream ids of unknown types are not checked either: all flag bits on stream 0, and
  // an idle stream 7, both pass in silence.
  add("unknown type after a block is skipped", F(0x0B, 0xff, 0, "zz") + F(0x20, 0, 7, ""), {});
  add("SETTINGS on stream 1", F(SETTINGS, 0, 1, ""), {"error connection PROTOCOL_ERROR"});
  // Six octets is a valid length for one setting, so only the ACK flag makes this frame wrong.
  add("SETTINGS ACK with payload", F(SETTINGS, 1, 0, std::string(6, '\0')), {"error connection FRAME_SIZE_ERROR"});
  add("SETTINGS of 5 octets", F(SETTINGS, 0, 0, std::string(5, '\0')), {"error connection FRAME_SIZE_ERROR"});
  // A setting is a 2-octet id and a 4-octet value. The explicit length keeps the leading zero
  // octet, at which a plain literal would end.
  add("ENABLE_PUSH 2", F(SETTINGS, 0, 0, std::string("\x00\x02", 2) + Be32(2)), {"error connection PROTOCOL_ERROR"});
  add("ENABLE_CONNECT_PROTOCOL 2", F(SETTINGS, 0, 0, std::string("\x00\x08", 2) + Be32(2)),
      {"error connection PROTOCOL_ERROR"});
  // 256 is 0x00000100, so a check that looked at the last octet alone would read 0 and accept it.
  add("ENABLE_PUSH 256 (last byte 0)", F(SETTINGS, 0, 0, std::string("\x00\x02", 2) + Be32(256)),
      {"error connection PROTOCOL_ERROR"});
  // The largest window is 2^31 - 1. Going above it is a flow control error, unlike the other bad
  // setting values here.
  add("INITIAL_WINDOW_SIZE 2^31", F(SETTINGS, 0, 0, std::string("\x00\x04", 2) + Be32(0x80000000u)),
      {"error connection FLOW_CONTROL_ERROR"});
  // The allowed range is 16384 to 2^24 - 1; this case and the next are one step outside each end.
  add("MAX_FRAME_SIZE 16383", F(SETTINGS, 0, 0, std::string("\x00\x05", 2) + Be32(16383)),
      {"error connection PROTOCOL_ERROR"});
  add("MAX_FRAME_SIZE 2^24", F(SETTINGS, 0, 0, std::string("\x00\x05", 2) + Be32(1u << 24)),
      {"error connection PROTOCOL_ERROR"});
  // The setting has no effect, but the frame that carried it still has to be acknowledged, hence
  // the write.
  add("unknown setting is ignored", F(SETTINGS, 0, 0, std::string("\x00\xff", 2) + Be32(7)), {"write SETTINGS 0"});
  add("PING of 7 octets", F(PING, 0, 0, std::string(7, 'p')), {"error connection FRAME_SIZE_ERROR"});
  add("PING on stream 1", F(PING, 0, 1, std::string(8, 'p')), {"error connection PROTOCOL_ERROR"});
  add("PING is answered", F(PING, 0, 0, std::string(8, 'p')), {"write PING 0"});
  add("GOAWAY on stream 1", F(GOAWAY, 0, 1, std::string(8, '\0')), {"error connection PROTOCOL_ERROR"});
  add("GOAWAY of 7 octets", F(GOAWAY, 0, 0, std::string(7, '\0')), {"error connection FRAME_SIZE_ERROR"});
  // The three octets after the 8 fixed ones are debug data. Neither they nor the unknown code may
  // raise an error.
  add("GOAWAY with an unknown code", F(GOAWAY, 0, 0, Be32(0) + Be32(0xdeadbeef) + "dbg"), {});
  add("WINDOW_UPDATE of 3 octets", F(WINUP, 0, 0, "\x00\x00\x01"), {"error connection FRAME_SIZE_ERROR"});
  add("WINDOW_UPDATE of 8 octets", F(WINUP, 0, 0, Be32(1) + Be32(1)), {"error connection FRAME_SIZE_ERROR"});
  add("WINDOW_UPDATE of 0 on the connection", F(WINUP, 0, 0, Be32(0)), {"error connection PROTOCOL_ERROR"});
  // Without its top bit the value is an increment of 1, which is valid.
  add("WINDOW_UPDATE reserved bit ignored", F(WINUP, 0, 0, Be32(0x80000001u)), {});
  // The connection window starts at 65535, so adding 2^31 - 1 takes it past the limit.
  add("WINDOW_UPDATE above 2^31-1", F(WINUP, 0, 0, Be32(0x7fffffff)), {"error connection FLOW_CONTROL_ERROR"});
  add("WINDOW_UPDATE on an idle stream", F(WINUP, 0, 1, Be32(1)), {"error connection PROTOCOL_ERROR"});
  add("RST_STREAM on an idle stream", F(RST, 0, 1, Be32(0)), {"error connection PROTOCOL_ERROR"});
  add("RST_STREAM on stream 0", F(RST, 0, 0, Be32(0)), {"error connection PROTOCOL_ERROR"});
  add("RST_STREAM of 3 octets", F(RST, 0, 1, "\x00\x00\x00"), {"error connection FRAME_SIZE_ERROR"});
  add("PRIORITY on stream 0", F(PRIORITY, 0, 0, Be32(1) + "\x10"), {"error connection PROTOCOL_ERROR"});
  // A wrong PRIORITY size costs only the stream, while wrong sizes of PING, SETTINGS or GOAWAY end
  // the connection.
  add("PRIORITY of 4 octets", F(PRIORITY, 0, 1, Be32(3)), {"error stream 1 FRAME_SIZE_ERROR"});
  add("PRIORITY depending on itself", F(PRIORITY, 0, 1, Be32(1) + "\x10"), {"error stream 1 PROTOCOL_ERROR"});
  // PRIORITY may name a stream that was not opened yet, so stream 9 gives no error.
  add("PRIORITY on an idle stream", F(PRIORITY, 0, 9, Be32(0) + "\x10"), {});
  add("PUSH_PROMISE from a client", F(PUSH, EH, 1, Be32(2)), {"error connection PROTOCOL_ERROR"});
  // One octet over the default of 16384. Stream 1 is idle as well, so the expected code also shows
  // that the size is checked before the stream's state.
  add("frame above MAX_FRAME_SIZE", F(DATA, 0, 1, std::string(16385, 'x')), {"error connection FRAME_SIZE_ERROR"});
  {
    Blocks b;
    // Sent without END_STREAM below, so the stream is open and the DATA frames are judged by their
    // padding.
    const std::string h1 = b(Req("POST"));
    add("DATA padded with an empty payload", F(HEADERS, EH, 1, h1) + F(DATA, PAD, 1, ""),
        {"error connection FRAME_SIZE_ERROR"});
    // The payload has 4 octets: a pad length of 4 and then "abc", so the padding would need one
    // octet more than is left. The two literals are joined at run time because "\x04abc" would be
    // read as one long hex escape.
    add("DATA pad length = payload length", F(HEADERS, EH, 1, h1) + F(DATA, PAD, 1, std::string("\x04", 1) + "abc"),
        {"error connection PROTOCOL_ERROR"});
  }
  {
    Blocks b;
    const std::string h1 = b(Req());
    add("HEADERS padded with an empty payload", F(HEADERS, EH | PAD, 1, ""), {"error connection FRAME_SIZE_ERROR"});
    add("HEADERS with PRIORITY shorter than 5", F(HEADERS, EH | PRIO, 1, "\x00\x00\x00"),
        {"error connection FRAME_SIZE_ERROR"});
    // The pad length is 0x40, which asks for 64 octets of padding, more than the short block
    // behind it.
    add("HEADERS pad longer than the rest", F(HEADERS, EH | PAD, 1, std::string("\x40", 1) + h1),
        {"error connection PROTOCOL_ERROR"});
    // The 5 priority octets stand before the header block: a dependency on stream 1 itself and a
    // weight. This is a stream error, so the connection stays usable.
    add("HEADERS depending on itself", F(HEADERS, EH | ES | PRIO, 1, Be32(1) + "\x10" + h1),
        {"error stream 1 PROTOCOL_ERROR"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FeedEverySplit(c.bytes), c.expect);
  }
}

// A malformed request costs its own stream only. The reader still has to take the refused block
// through HPACK, or its table would fall behind the encoder's and the good request on stream 5
// could not be read.
TEST(HTTP2Frame, MalformedRequestsAreStreamErrorsAndTheConnectionGoesOn) {
  struct Case {
    const char* name;
    TqirHTTP2_HeaderList fields;
  };
  // The long values put the forbidden octet at index 3, 13 and 16, that is in the first and the
  // second group of eight octets and in the short rest of an 18-octet value. A scan that works on
  // several octets at a time has to find it in all three places.
  const Case cases[] = {
      {"CR LF in a value", With(Req(), "x-a", "1\r\nx-b: 2")},
      {"NUL in a value", With(Req(), "x-a", std::string("1\0", 2))},
      {"NUL in the first word of a long value", With(Req(), "x-a", std::string("abc\0defghijklmnop", 17))},
      {"CR in the second word of a long value", With(Req(), "x-a", std::string(13, 'a') + "\rbbb")},
      {"LF in the last word of a long value", With(Req(), "x-a", "0123456789abcdef\nx")},
      {"LF in a pseudo value",
       {{":method", "GET", false}, {":scheme", "https", false}, {":path", "/\n", false}, {":authority", "h", false}}},
      {"empty name", With(Req(), "", "1")},
      {"space in a name", With(Req(), "x a", "1")},
      {"colon inside a name", With(Req(), "x:a", "1")},
      {"non-token byte in a name", With(Req(), "x-\xc3\xbc", "1")},
      {"upper-case name", With(Req(), "X-A", "1")},
      {"connection header", With(Req(), "connection", "keep-alive")},
      {"te other than trailers", With(Req(), "te", "gzip")},
      {"pseudo after regular", With(With(TqirHTTP2_HeaderList{{":method", "GET", false}}, "x", "1"), ":path", "/")},
      {"unknown pseudo", With(Req(), ":foo", "1")},
      {"response pseudo in a request", With(Req(), ":status", "200")},
      {"duplicated :path", With(Req(), ":path", "/b")},
      {"empty :path",
       {{":method", "GET", false}, {":scheme", "https", false}, {":path", "", false}, {":authority", "h", false}}},
      {"missing :method", {{":scheme", "https", false}, {":path", "/", false}, {":authority", "h", false}}},
      {"missing :scheme", {{":method", "GET", false}, {":path", "/", false}, {":authority", "h", false}}},
      {"missing :path", {{":method", "GET", false}, {":scheme", "https", false}, {":authority", "h", false}}},
      {"missing :authority", {{":method", "GET", false}, {":scheme", "https", false}, {":path", "/", false}}},
      {"unknown method",
       {{":method", "BREW", false}, {":scheme", "https", false}, {":path", "/", false}, {":authority", "h", false}}},
      {"bad content-length", With(Req("POST"), "content-length", "12a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Blocks b;
    // Both refused blocks are stored in order before the bytes are put together, so the encoder's
    // table follows the order of the frames.
    const std::string first = b(c.fields);
    // Sent again, the fields come from the table entries the first block
    // made: refused again.
    const std::string again = b(c.fields);
    // Stream ids rise by two, as a client's must, so the fields are the only reason for a refusal.
    const std::string bytes = F(HEADERS, EH | ES, 1, first) + F(HEADERS, EH | ES, 3, again) +
                              F(HEADERS, EH | ES, 5, b(Req("GET", "/ok")));
    EXPECT_EQ(FeedEverySplit(bytes),
              (Lines{"error stream 1 PROTOCOL_ERROR", "error stream 3 PROTOCOL_ERROR", "request 5 GET /ok 0"}));
  }
  // Octets next to the stops, and above 0x7F, are allowed anywhere.
  Blocks b;
  // 0x8A, 0x8D and 0x80 are LF, CR and NUL with the top bit set, so a scan that dropped that bit
  // would refuse them. The run of 20 brings the value to 32 octets, which covers whole groups of
  // eight.
  const std::string fine = std::string("\x0b\x0c\x0e\x09x\x8a\x8d\x80\xff\x01\x0f") + std::string(20, '\x8a') + "z";
  EXPECT_EQ(FeedEverySplit(F(HEADERS, EH | ES, 1, b(With(Req("GET", "/ok"), "x-a", fine)))),
            (Lines{"request 1 GET /ok 0"}));
}

// Follows streams through bodies, trailers, resets and limits. A case can pass its own local
// settings where the limit under test is the one the server announces.
TEST(HTTP2Frame, StreamStatesBodiesAndHeaderBlocks) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines expect;
    TqirHTTP2Settings local;
  };
  std::vector<Case> cases;
  const auto add = [&](const char* name, std::string bytes, Lines expect, TqirHTTP2Settings local = {}) {
    cases.push_back({name, std::move(bytes), std::move(expect), local});
  };
  // The pad-length octet for 3 octets of padding, which the frames add as zeros at the end of
  // their payload.
  const std::string pad3 = std::string("\x03", 1);
  {
    // The body is "ab", "c" and "de", 5 octets as declared. Pad-length octets and padding do not
    // count towards content-length, and the last frame shows that a padded frame may have no
    // padding at all.
    Blocks b;
    add("body in padded DATA frames with content-length",
        F(HEADERS, EH, 1, b(With(Req("POST", "/up"), "content-length", "5"))) +
            F(DATA, PAD, 1, pad3 + "ab" + std::string(3, '\0')) + F(DATA, 0, 1, "c") +
            F(DATA, ES | PAD, 1, std::string("\0", 1) + "de"),
        {"request 1 POST /up 5"});
  }
  {
    Blocks b;
    // Too short a body can be seen only at END_STREAM: 5 octets have come where 6 were declared.
    add("content-length larger than the body",
        F(HEADERS, EH, 1, b(With(Req("POST", "/up"), "content-length", "6"))) + F(DATA, ES, 1, "abcde"),
        {"error stream 1 PROTOCOL_ERROR"});
  }
  {
    // The first DATA frame already exceeds the declared 2 octets, so the error comes at once,
    // without waiting for END_STREAM. The later frames must add no second error.
    Blocks b;
    // Frames the client sent before it saw our RST_STREAM are dropped.
    add("content-length smaller than the body",
        F(HEADERS, EH, 1, b(With(Req("POST", "/up"), "content-length", "2"))) + F(DATA, 0, 1, "abc") +
            F(DATA, 0, 1, "d") + F(HEADERS, EH | ES, 1, b({{"x-t", "1", false}})),
        {"error stream 1 PROTOCOL_ERROR"});
  }
  {
    Blocks b;
    // The long value makes the block long enough to be cut at octets 10 and 40.
    const std::string block = b(With(Req("POST", "/c"), "x-long", std::string(100, 'v')));
    // Only the HEADERS frame can be padded, and its padding has to be removed before the fragments
    // are joined. The request waits for END_STREAM on the last DATA frame and then counts 2 + 1 =
    // 3 octets.
    add("CONTINUATION block with a body is dispatched once, after the body",
        F(HEADERS, PAD, 1, pad3 + block.substr(0, 10) + std::string(3, '\0')) + F(CONT, 0, 1, block.substr(10, 30)) +
            F(CONT, EH, 1, block.substr(40)) + F(DATA, 0, 1, "ab") + F(DATA, ES, 1, "c"),
        {"request 1 POST /c 3"});
  }
  {
    Blocks b;
    const std::string block = b(Req("GET", "/e"));
    // CONTINUATION has no END_STREAM flag, so the one on HEADERS must be remembered until
    // END_HEADERS. An empty CONTINUATION in between is allowed.
    add("END_STREAM on HEADERS applies to the whole block",
        F(HEADERS, ES, 1, block.substr(0, 3)) + F(CONT, 0, 1, "") + F(CONT, EH, 1, block.substr(3)),
        {"request 1 GET /e 0"});
  }
  {
    Blocks b;
    const std::string h = b(Req("POST", "/t")), t = b({{"x-checksum", "42", false}});
    add("trailers", F(HEADERS, EH, 1, h) + F(DATA, 0, 1, "abc") + F(HEADERS, EH | ES, 1, t),
        {"request 1 POST /t 3 trailers"});
    Blocks b2;
    const std::string h2 = b2(Req("POST", "/t")), t2 = b2({{"x-checksum", "42", false}});
    // A second header block on an open request can only be trailers, and trailers have to end the
    // stream.
    add("second HEADERS without END_STREAM", F(HEADERS, EH, 1, h2) + F(HEADERS, EH, 1, t2),
        {"error stream 1 PROTOCOL_ERROR"});
    Blocks b3;
    const std::string h3 = b3(Req("POST", "/t")), t3 = b3({{":path", "/x", false}});
    add("pseudo-header in trailers", F(HEADERS, EH, 1, h3) + F(HEADERS, EH | ES, 1, t3),
        {"error stream 1 PROTOCOL_ERROR"});
  }
  {
    Blocks b;
    const std::string h = b(Req()), h3 = b(Req("GET", "/3"));
    // The client ended its side with END_STREAM and the server has not answered, so the stream is
    // half-closed. More DATA or HEADERS is an error of that stream alone.
    add("DATA on a half-closed (remote) stream", F(HEADERS, EH | ES, 1, h) + F(DATA, 0, 1, "x"),
        {"request 1 GET / 0", "error stream 1 STREAM_CLOSED"});
    add("HEADERS on a half-closed (remote) stream", F(HEADERS, EH | ES, 1, h) + F(HEADERS, EH | ES, 1, h3),
        {"request 1 GET / 0", "error stream 1 STREAM_CLOSED"});
  }
  {
    Blocks b;
    const std::string h = b(Req("POST")), h2 = b(Req());
    // Once the client has reset the stream, late DATA is a stream error, but the HEADERS of the
    // next case end the connection with the same code.
    add("DATA after RST_STREAM", F(HEADERS, EH, 1, h) + F(RST, 0, 1, Be32(8)) + F(DATA, ES, 1, "x"),
        {"error stream 1 STREAM_CLOSED"});
    add("HEADERS after RST_STREAM", F(HEADERS, EH, 1, h) + F(RST, 0, 1, Be32(8)) + F(HEADERS, EH | ES, 1, h2),
        {"error connection STREAM_CLOSED"});
    // The unknown reset code is accepted, and frames that carry no part of a message may still
    // follow the reset.
    add("PRIORITY and WINDOW_UPDATE after RST_STREAM are harmless",
        F(HEADERS, EH, 1, h) + F(RST, 0, 1, Be32(0xabcdef)) + F(PRIORITY, 0, 1, Be32(0) + "\x01") +
            F(WINUP, 0, 1, Be32(5)),
        {});
  }
  {
    Blocks b;
    const std::string h = b(Req("POST"));
    add("stream WINDOW_UPDATE of 0", F(HEADERS, EH, 1, h) + F(WINUP, 0, 1, Be32(0)), {"error stream 1 PROTOCOL_ERROR"});
    // A stream's send window also starts at 65535, so the sum passes 2^31 - 1. On a stream this
    // costs the stream only; on stream 0 it ends the connection.
    add("stream WINDOW_UPDATE above 2^31-1", F(HEADERS, EH, 1, h) + F(WINUP, 0, 1, Be32(0x7fffffff)),
        {"error stream 1 FLOW_CONTROL_ERROR"});
  }
  {
    Blocks b;
    const std::string h1 = b(Req("POST")), h3 = b(Req("POST")), h5 = b(Req("GET", "/5"));
    TqirHTTP2Settings one;
    one.MaxConcurrentStreams = 1;
    // Stream 1 is still open when stream 3 arrives, so 3 is refused. The empty DATA frame then
    // ends stream 1, which shows that the refusal left it alone.
    add("beyond MAX_CONCURRENT_STREAMS", F(HEADERS, EH, 1, h1) + F(HEADERS, EH, 3, h3) + F(DATA, ES, 1, ""),
        {"error stream 3 REFUSED_STREAM", "request 1 POST / 0"}, one);
    // Stream 1 is closed by the reset before stream 5 arrives, so the limit of one is free again.
    add("closed streams do not count", F(HEADERS, EH | ES, 1, h1) + F(RST, 0, 1, Be32(0)) + F(HEADERS, EH | ES, 5, h5),
        {"request 1 POST / 0", "request 5 GET /5 0"}, one);
  }
  {
    TqirHTTP2Settings small;
    // Eleven octets are one more than the stream window of 10 but far below the connection window,
    // so only the stream fails.
    small.InitialWindowSize = 10;
    Blocks b;
    add("DATA beyond the stream window", F(HEADERS, EH, 1, b(Req("POST"))) + F(DATA, 0, 1, std::string(11, 'x')),
        {"error stream 1 FLOW_CONTROL_ERROR"}, small);
    TqirHTTP2Settings big;
    // Above the default of 16384, so this frame passes only if the reader uses the local setting.
    big.MaxFrameSize = 20000;
    Blocks b2;
    add("our MAX_FRAME_SIZE reaches the reader",
        F(HEADERS, EH, 1, b2(Req("POST"))) + F(DATA, ES, 1, std::string(20000, 'x')), {"request 1 POST / 20000"}, big);
    TqirHTTP2Settings table;
    // In the block below, 0x3F starts a table size update whose 5-bit prefix is full, 31, and 0x46
    // adds 70. The new size of 101 is one above the 100 allowed here.
    table.HeaderTableSize = 100;
    add("size update above our SETTINGS_HEADER_TABLE_SIZE", F(HEADERS, EH | ES, 1, std::string("\x3f\x46\x82", 3)),
        {"error connection COMPRESSION_ERROR"}, table);
  }
  // 0x80 is an indexed field with index 0, which HPACK does not allow. Compression errors end the
  // connection because the shared table can no longer be relied on.
  add("HPACK error in a header block", F(HEADERS, EH | ES, 1, std::string("\x80", 1)),
      {"error connection COMPRESSION_ERROR"});
  // 0x40 announces a literal field with a new name, and 0x81 a name of one Huffman-coded octet,
  // which never comes.
  add("header block ends inside a field", F(HEADERS, EH | ES, 1, std::string("\x40\x81", 2)),
      {"error connection COMPRESSION_ERROR"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FeedEverySplit(c.bytes, c.local), c.expect);
  }
}

namespace {

// A client and a server, each a reader with its writer attached, joined by
// two byte queues.
struct Pair {
  // Each reader is attached to the writer of its own side, so acknowledgements and window updates
  // leave through that side's queue.
  TqirHTTP2_Frame creader{Th2FrameRole::h2frClientRead}, cwriter{Th2FrameRole::h2frClientWrite};
  TqirHTTP2_Frame sreader{Th2FrameRole::h2frServerRead}, swriter{Th2FrameRole::h2frServerWrite};
  std::string c2s, s2c;
  // These count calls to OnWriteBytes, so window updates and acknowledgements are included.
  size_t frames_c2s = 0, frames_s2c = 0;

  explicit Pair(uint32_t window, uint32_t maxFrame = 16384) {
    creader.AttachWriter(cwriter);
    sreader.AttachWriter(swriter);
    // The callbacks hold a pointer to this Pair, so it must not be copied or moved. They are set
    // before WriteSettings because the SETTINGS frames already go through them.
    cwriter.OnWriteBytes = [this](std::string_view b) { c2s += b, ++frames_c2s; };
    swriter.OnWriteBytes = [this](std::string_view b) { s2c += b, ++frames_s2c; };
    TqirHTTP2Settings s;
    s.InitialWindowSize = window;
    s.MaxFrameSize = maxFrame;
    // Both SETTINGS frames only wait in the queues here. Until the first Pump each side still
    // sends by the protocol's default limits.
    cwriter.WriteSettings(s);
    swriter.WriteSettings(s);
  }
  // Moves bytes both ways until both queues are empty.
  void Pump() {
    // Each queue is swapped into a local string before it is read, because reading can make the
    // endpoints write again. An error thrown by a reader leaves this loop and reaches the test.
    while (!c2s.empty() || !s2c.empty()) {
      std::string a;
      a.swap(c2s);
      sreader.ReadBytes(a);
      std::string b;
      b.swap(s2c);
      creader.ReadBytes(b);
    }
  }
};

// A repeatable pattern: 7919 % 26 is 15, so the letters run a, p, e and repeat after 26. A full
// frame of 16384 octets is no multiple of 26, so swapped or lost frames change the text.
std::string Body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7919) % 26);
  return s;
}

}  // namespace

TEST(HTTP2Frame, OneMebibyteCrossesBothWaysWithEveryWindow) {
  // The smallest useful window, one of exactly a full default frame, and the largest allowed. The
  // setting covers stream windows only, so the connection window still has to be refilled in each
  // case.
  for (const uint32_t window : {1u, 16384u, 2147483647u}) {
    SCOPED_TRACE(window);
    Pair p(window);
    const std::string body = Body(1 << 20);
    std::string got_request, got_response;
    int responses = 0;
    // The server echoes from inside its read callback, so writing a response while the reader is
    // at work has to be possible.
    p.sreader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) {
      got_request = s.FBody;
      p.swriter.WriteHeaders(s.FStreamIdentifier, {{":status", "200", false}}, false);
      p.swriter.WriteData(s.FStreamIdentifier, s.FBody, true);
    };
    p.creader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) {
      got_response = s.FBody;
      ++responses;
    };
    // Stream 0 asks the writer to open a new stream and return its id; a client's first one is 1.
    const uint32_t id = p.cwriter.WriteHeaders(0, Req("POST", "/echo"), false);
    EXPECT_EQ(id, 1u);
    // The server's SETTINGS have not been read yet, so the first part is sent under the default
    // window. What does not fit stays queued and follows as window updates come in.
    p.cwriter.WriteData(id, body, true);
    p.Pump();
    EXPECT_EQ(responses, 1);
    // With a 1-byte window the body really went out a byte per frame.
    if (window == 1) {
      // The body has 1048576 octets, so one per frame takes over a million writes. The server has
      // read the client's SETTINGS before the request, so the small window holds from its first
      // DATA frame on.
      EXPECT_GT(p.frames_s2c, 1000000u);
    }
    // Compared as a bool, so a failure does not print two texts of a mebibyte.
    EXPECT_TRUE(got_request == body);
    EXPECT_TRUE(got_response == body);
    EXPECT_EQ(p.cwriter.QueuedData(), 0u);
    EXPECT_EQ(p.swriter.QueuedData(), 0u);
    // Every record is freed once both sides ended the stream.
    EXPECT_EQ(p.sreader.Streams().Count(), 0u);
    EXPECT_EQ(p.creader.Streams().Count(), 0u);
  }
}

TEST(HTTP2Frame, ManyRequestsLeaveNoRecordsAndTheWindowsWhole) {
  Pair p(65535);
  int done = 0;
  p.sreader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) {
    p.swriter.WriteHeaders(s.FStreamIdentifier, {{":status", "200", false}}, false);
    p.swriter.WriteData(s.FStreamIdentifier, s.FBody, true);
  };
  p.creader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse&) { ++done; };
  const std::string body = Body(3000);
  // Pump completes each exchange before the next begins, so a record or some window lost in each
  // round would add up over the thousand rounds.
  for (int i = 0; i < 1000; ++i) {
    const uint32_t id = p.cwriter.WriteHeaders(0, Req("POST", "/r"), false);
    p.cwriter.WriteData(id, body, true);
    p.Pump();
  }
  EXPECT_EQ(done, 1000);
  EXPECT_EQ(p.sreader.Streams().Count(), 0u);
  // 3 MB crossed each way through a 64 KiB connection window: it was given back.
  EXPECT_GT(p.cwriter.ConnectionSendWindow(), 0);
  EXPECT_GT(p.swriter.ConnectionSendWindow(), 0);
}

TEST(HTTP2Frame, SendWindowsFollowSettingsAndEarlyWindowUpdates) {
  // The server answers stream 1; the client's frames are built by hand.
  TqirHTTP2_Frame reader(Th2FrameRole::h2frServerRead), writer(Th2FrameRole::h2frServerWrite);
  reader.AttachWriter(writer);
  std::vector<std::pair<uint8_t, size_t>> data;  // (flags, payload length) of DATA written
  writer.OnWriteBytes = [&](std::string_view b) {
    // Type 0 is DATA; the HEADERS frame and the SETTINGS acknowledgements are passed over.
    for (size_t p = 0; p + 9 <= b.size(); p += 9 + BytesToIntBE(b, 3, p))
      if (b[p + 3] == 0) data.emplace_back(static_cast<uint8_t>(b[p + 4]), BytesToIntBE(b, 3, p));
  };
  Blocks blocks;
  // The window of 0 is read before the request, so stream 1 opens with nothing to send on.
  std::string in = F(SETTINGS, 0, 0, std::string("\x00\x04", 2) + Be32(0));
  in += F(HEADERS, EH | ES, 1, blocks(Req()));
  reader.ReadBytes(in);
  // A stream WINDOW_UPDATE before anything is queued is kept.
  reader.ReadBytes(F(WINUP, 0, 1, Be32(100)));
  // Flow control covers DATA only, so the response headers leave whatever the window is.
  writer.WriteHeaders(1, {{":status", "200", false}}, false);
  // Of the 300 octets, 100 fit the window and 200 stay queued, so the first frame has no
  // END_STREAM.
  writer.WriteData(1, Body(300), true);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0], std::make_pair(uint8_t{0}, size_t{100}));
  // A new INITIAL_WINDOW_SIZE moves the open stream's window by the difference.
  reader.ReadBytes(F(SETTINGS, 0, 0, std::string("\x00\x04", 2) + Be32(150)));
  ASSERT_EQ(data.size(), 2u);
  // The window was used up at 0 and moved by 150 - 0, so 150 more octets go out and 50 remain.
  EXPECT_EQ(data[1], std::make_pair(uint8_t{0}, size_t{150}));
  // Lowering it makes the window negative: nothing more until updates
  // cover the debt.
  reader.ReadBytes(F(SETTINGS, 0, 0, std::string("\x00\x04", 2) + Be32(0)));
  // Going from 150 to 0 left the window at -150; this update brings it to -50, which still allows
  // nothing.
  reader.ReadBytes(F(WINUP, 0, 1, Be32(100)));
  EXPECT_EQ(data.size(), 2u);
  // -50 + 100 = 50, exactly what is left, so the last frame carries END_STREAM.
  reader.ReadBytes(F(WINUP, 0, 1, Be32(100)));
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[2], std::make_pair(uint8_t{ES}, size_t{50}));
  EXPECT_EQ(reader.Streams().Count(), 0u);
  // A SETTINGS change that takes a window past 2^31-1 is a connection error.
  TqirHTTP2_Frame r2(Th2FrameRole::h2frServerRead), w2(Th2FrameRole::h2frServerWrite);
  r2.AttachWriter(w2);
  Blocks b2;
  // 65535 plus this increment is exactly 2^31 - 1, which is still allowed.
  r2.ReadBytes(F(HEADERS, EH, 1, b2(Req("POST"))) + F(WINUP, 0, 1, Be32(2147483647 - 65535)));
  try {
    // One more than the default of 65535, so the full window would move one past the limit. An
    // error in a stream's window caused by SETTINGS counts against the connection.
    r2.ReadBytes(F(SETTINGS, 0, 0, std::string("\x00\x04", 2) + Be32(65536)));
    ADD_FAILURE();
  } catch (const TqirHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode, h2erFLOW_CONTROL_ERROR);
    EXPECT_EQ(e.ErrorResponse, Th2ErrorResponse::h2errGO_AWAY);
  }
}

TEST(HTTP2Frame, WriterSplitsLongHeaderBlocksAndPadsEveryPaddedFrame) {
  Pair p(65535);
  p.Pump();  // settings exchanged: the peer's maximum frame size is 16384
  // About 80000 octets of values, far more than one frame can hold, so CONTINUATION frames are
  // needed.
  TqirHTTP2_HeaderList big = Req("GET", "/big");
  for (int i = 0; i < 80; ++i) big.push_back({"x-h" + std::to_string(i), Body(1000), false});
  TqirHTTP2_HeaderList seen;
  // The raised list limit lets the server accept a header list of this size.
  p.sreader.SetLocalSettings([] {
    TqirHTTP2Settings s;
    s.MaxHeaderListSize = 1 << 20;
    return s;
  }());
  p.sreader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) { seen = s.FHeaders; };
  // Ends the stream and asks for 7 octets of padding. The frames are inspected in the queue before
  // Pump takes them away.
  p.cwriter.WriteHeaders(0, big, true, 7);
  std::vector<std::pair<uint8_t, uint8_t>> frames;  // (type, flags)
  for (size_t pos = 0; pos + 9 <= p.c2s.size(); pos += 9 + BytesToIntBE(p.c2s, 3, pos)) {
    frames.emplace_back(static_cast<uint8_t>(p.c2s[pos + 3]), static_cast<uint8_t>(p.c2s[pos + 4]));
    EXPECT_LE(BytesToIntBE(p.c2s, 3, pos), 16384u);
  }
  ASSERT_GE(frames.size(), 3u);
  // The first frame has END_STREAM and padding but not END_HEADERS. Only the last CONTINUATION has
  // END_HEADERS, and it has no other flag.
  EXPECT_EQ(frames.front(), std::make_pair(uint8_t{HEADERS}, uint8_t{ES | PAD}));
  EXPECT_EQ(frames.back(), std::make_pair(uint8_t{CONT}, uint8_t{EH}));
  p.Pump();
  EXPECT_EQ(seen, big);

  // Padded DATA: every frame carries its pad-length byte and padding.
  std::string body_seen;
  p.sreader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) { body_seen = s.FBody; };
  const uint32_t id = p.cwriter.WriteHeaders(0, Req("POST"), false);
  // Empties the queue, so that the loop below meets the frames of the body.
  p.Pump();
  p.cwriter.WriteData(id, Body(40000), true, 5);
  size_t count = 0;
  for (size_t pos = 0; pos + 9 <= p.c2s.size(); pos += 9 + BytesToIntBE(p.c2s, 3, pos)) {
    if (p.c2s[pos + 3] != DATA) continue;
    ++count;
    EXPECT_TRUE(p.c2s[pos + 4] & PAD);
    EXPECT_EQ(static_cast<uint8_t>(p.c2s[pos + 9]), 5);
  }
  // Each frame loses 6 octets to the pad length and the padding, which leaves at most 16378 of
  // 16384. Two frames carry 32756 octets, so 40000 need a third.
  EXPECT_EQ(count, 3u);
  p.Pump();
  EXPECT_EQ(body_seen, Body(40000));
}

TEST(HTTP2Frame, ClientRoleResponses) {
  struct Case {
    const char* name;
    const char* method;
    TqirHTTP2_HeaderList response;
    std::string body;
    bool trailers;
    const char* expect;
  };
  // Responses to HEAD and those with status 304 may declare a length that no body follows, while 3
  // octets against a declared 5 on a GET is an error. The informational block is not reported; the
  // final status comes with the length of "ok", 2.
  const Case cases[] = {
      {"HEAD with content-length and no body",
       "HEAD",
       {{":status", "200", false}, {"content-length", "1234", false}},
       "",
       false,
       "200 0"},
      {"304 with content-length",
       "GET",
       {{":status", "304", false}, {"content-length", "99", false}},
       "",
       false,
       "304 0"},
      {"GET with a wrong content-length",
       "GET",
       {{":status", "200", false}, {"content-length", "5", false}},
       "abc",
       false,
       "error PROTOCOL_ERROR"},
      {"trailers", "GET", {{":status", "200", false}}, "abc", true, "200 3 trailers"},
      {"informational first", "GET", {{":status", "103", false}, {"link", "</a.css>", false}}, "", false, "200 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(65535);
    p.Pump();
    std::string result;
    p.creader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) {
      result =
          s.FHeaders.front().FValue + " " + std::to_string(s.FBodyLength) + (s.FTrailers.empty() ? "" : " trailers");
    };
    p.sreader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) {
      const uint32_t id = s.FStreamIdentifier;
      const bool informational = c.response.front().FValue == "103";
      // END_STREAM goes on the headers only if nothing follows: no body, no trailers and no final
      // response after an informational one.
      p.swriter.WriteHeaders(id, c.response, !informational && c.body.empty() && !c.trailers);
      if (informational) {
        p.swriter.WriteHeaders(id, {{":status", "200", false}}, false);
        p.swriter.WriteData(id, "ok", true);
        return;
      }
      // With trailers to come, the data must leave the stream open, and the trailer block ends it.
      if (!c.body.empty()) p.swriter.WriteData(id, c.body, !c.trailers);
      if (c.trailers) p.swriter.WriteHeaders(id, {{"x-sum", "1", false}}, true);
    };
    p.cwriter.WriteHeaders(0, Req(c.method), true);
    // The client's reader throws out of Pump, and the code then replaces the result. The test does
    // not tell stream and connection errors apart.
    try {
      p.Pump();
    } catch (const TqirHTTP2Exception& e) {
      result = "error " + H2ErrorCodeName(e.ErrorCode);
    }
    EXPECT_EQ(result, c.expect);
  }
}

TEST(HTTP2Frame, PushPromiseReachesTheClient) {
  Pair p(65535);
  p.Pump();
  // Overwritten by each promise, so it ends up with the second one, /app.js.
  TqirHTTP2_HeaderList promised;
  std::vector<uint32_t> responses;
  p.creader.OnReadFramePushPromise = [&](const TqirHTTP2_Frame_PushPromise& f) { promised = f.FHeaders; };
  p.creader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) { responses.push_back(s.FStreamIdentifier); };
  p.sreader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) {
    // Promises go out while stream 1 is still open, before the answer that ends it. Pushed streams
    // take the even ids, starting at 2.
    const uint32_t pushed = p.swriter.WritePushPromise(s.FStreamIdentifier, Req("GET", "/app.css"));
    EXPECT_EQ(pushed, 2u);
    const uint32_t second = p.swriter.WritePushPromise(s.FStreamIdentifier, Req("GET", "/app.js"));
    EXPECT_EQ(second, 4u);
    // The second promise gets no response, so it is cancelled; the checks at the end expect no
    // stream to be left on either side.
    p.swriter.WriteRSTStream(second, h2erCANCEL);
    p.swriter.WriteHeaders(s.FStreamIdentifier, {{":status", "200", false}}, true);
    p.swriter.WriteHeaders(pushed, {{":status", "200", false}}, false);
    p.swriter.WriteData(pushed, "css", true);
  };
  p.cwriter.WriteHeaders(0, Req(), true);
  p.Pump();
  EXPECT_EQ(promised, Req("GET", "/app.js"));
  // The pushed response is reported like any other, after the answer it belongs to; the cancelled
  // stream 4 gives none.
  EXPECT_EQ(responses, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(p.creader.Streams().Count(), 0u);
  EXPECT_EQ(p.sreader.Streams().Count(), 0u);
}

TEST(HTTP2Frame, DataIsCutAtTheFrameSizeWithEndStreamOnTheLast) {
  TqirHTTP2_Frame reader(Th2FrameRole::h2frServerRead), writer(Th2FrameRole::h2frServerWrite);
  reader.AttachWriter(writer);
  std::vector<std::pair<uint8_t, size_t>> data;
  writer.OnWriteBytes = [&](std::string_view b) {
    for (size_t p = 0; p + 9 <= b.size(); p += 9 + BytesToIntBE(b, 3, p))
      if (b[p + 3] == DATA) data.emplace_back(static_cast<uint8_t>(b[p + 4]), BytesToIntBE(b, 3, p));
  };
  Blocks blocks;
  reader.ReadBytes(F(HEADERS, EH | ES, 1, blocks(Req())));
  writer.WriteHeaders(1, {{":status", "200", false}}, false);
  writer.WriteData(1, Body(40000), true);
  using P = std::pair<uint8_t, size_t>;
  // 2 * 16384 + 7232 = 40000, within the default windows, so everything goes out at once.
  EXPECT_EQ(data, (std::vector<P>{{0, 16384}, {0, 16384}, {ES, 7232}}));
}

// Headers and body share one write if the whole body fits both the windows and a single frame;
// otherwise the headers go alone and DATA follows as the windows allow.
TEST(HTTP2Frame, AnAnswersHeadersAndDataGoInOneWriteWhenTheWindowsTakeThem) {
  // Each write as the frames it holds: type, flags and payload length.
  struct Case {
    const char* name;
    uint32_t window;  // the peer's initial window
    size_t body;
    // One string is one write: "HEADERS/4 DATA/1:100" is a single write of two frames, the numbers
    // being the flags and, for DATA, the payload length.
    std::vector<std::string> writes;         // at once
    std::vector<std::string> afterUpdate;    // once the stream's window grows by 100000
  };
  const std::vector<Case> cases = {
      {"fits", 65535, 100, {"HEADERS/4 DATA/1:100"}, {}},
      {"window short", 40, 100, {"HEADERS/4", "DATA/0:40"}, {"DATA/1:60"}},
      {"window shut", 0, 100, {"HEADERS/4"}, {"DATA/1:100"}},
      {"past the frame size", 65535, 20000, {"HEADERS/4", "DATA/0:16384", "DATA/1:3616"}, {}},
      {"no body", 65535, 0, {"HEADERS/5"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqirHTTP2_Frame reader(Th2FrameRole::h2frServerRead), writer(Th2FrameRole::h2frServerWrite);
    reader.AttachWriter(writer);
    std::vector<std::string> writes;
    // The writer may hand over a frame whole or as header and payload apart. Joining the two parts
    // gives the same line either way.
    const auto frames = [&](std::string_view b, std::string_view more) {
      std::string all(b), line;
      all += more;
      for (size_t p = 0; p + 9 <= all.size(); p += 9 + BytesToIntBE(all, 3, p)) {
        if (!line.empty()) line += ' ';
        line += std::string(H2FrameTypeName(static_cast<Th2FrameType>(all[p + 3]))) + "/" +
                std::to_string(static_cast<int>(all[p + 4]));
        if (all[p + 3] == DATA) line += ":" + std::to_string(BytesToIntBE(all, 3, p));
      }
      writes.push_back(line);
    };
    writer.OnWriteBytes = [&](std::string_view b) { frames(b, {}); };
    writer.OnWriteFrame = [&](std::string_view h, std::string_view p) { frames(h, p); };
    Blocks blocks;
    reader.ReadBytes(F(SETTINGS, 0, 0, std::string("\x00\x04", 2) + Be32(c.window)) +
                     F(HEADERS, EH | ES, 1, blocks(Req())));
    writes.clear();  // the SETTINGS acknowledgement
    const std::string body = Body(c.body);
    writer.WriteHeadersAndData(
        1, [](const TqirHTTP2_Frame::FieldSink& put) { put(":status", "200"); }, body, true);
    EXPECT_EQ(writes, c.writes);
    writes.clear();
    // Where the answer was short of window, the rest goes out now. Where it was already complete,
    // the update reaches a finished stream and must cause neither a write nor an error.
    reader.ReadBytes(F(WINUP, 0, 1, Be32(100000)));
    EXPECT_EQ(writes, c.afterUpdate);
    EXPECT_EQ(reader.Streams().Count(), 0u);
  }
  // A stream reset meanwhile takes nothing.
  TqirHTTP2_Frame reader(Th2FrameRole::h2frServerRead), writer(Th2FrameRole::h2frServerWrite);
  reader.AttachWriter(writer);
  Blocks blocks;
  // The client resets the stream after its complete request, so the answer comes too late and not
  // even its HEADERS may be written.
  reader.ReadBytes(F(HEADERS, EH | ES, 1, blocks(Req())) + F(RST, 0, 1, Be32(8)));
  size_t written = 0;
  writer.OnWriteBytes = [&](std::string_view) { ++written; };
  writer.OnWriteFrame = [&](std::string_view, std::string_view) { ++written; };
  writer.WriteHeadersAndData(
      1, [](const TqirHTTP2_Frame::FieldSink& put) { put(":status", "200"); }, Body(10), true);
  EXPECT_EQ(written, 0u);
}

TEST(HTTP2Frame, WithoutAutoConsumeTheWindowReopensOnlyAsDataIsConsumed) {
  TqirHTTP2_Frame reader(Th2FrameRole::h2frServerRead), writer(Th2FrameRole::h2frServerWrite);
  reader.AttachWriter(writer);
  // The reader no longer gives window back by itself; that waits for ConsumeData.
  reader.FAutoConsume = false;
  reader.FFragmentedData = Th2FragmentedData::h2fdOnlyFragmented;
  Lines updates;
  // Looks at the first frame of a write and notes it as stream and increment: "1+40000" gives
  // 40000 octets back to stream 1.
  writer.OnWriteBytes = [&](std::string_view b) {
    if (b[3] == WINUP)
      updates.push_back(std::to_string(BytesToIntBE(b, 4, 5)) + "+" + std::to_string(BytesToIntBE(b, 4, 9)));
  };
  Blocks blocks;
  std::string in = F(HEADERS, EH, 1, blocks(Req("POST")));
  // Four frames of 16000 octets use 64000 of the 65535, and none of it is consumed.
  for (int i = 0; i < 4; ++i) in += F(DATA, 0, 1, Body(16000));
  reader.ReadBytes(in);
  EXPECT_TRUE(updates.empty());
  // The peer has 65535 - 64000 octets left; more is refused.
  try {
    // 2000 octets are more than the 1535 that are left.
    reader.ReadBytes(F(DATA, 0, 1, Body(2000)));
    ADD_FAILURE();
  } catch (const TqirHTTP2Exception& e) {
    EXPECT_EQ(e.ErrorCode, h2erFLOW_CONTROL_ERROR);
  }
  // A new stream: consuming gives the window back.
  TqirHTTP2_Frame r2(Th2FrameRole::h2frServerRead), w2(Th2FrameRole::h2frServerWrite);
  r2.AttachWriter(w2);
  r2.FAutoConsume = false;
  updates.clear();
  // The copied callback still refers to the same list, so the second writer's updates land there
  // too.
  w2.OnWriteBytes = writer.OnWriteBytes;
  Blocks b2;
  r2.ReadBytes(F(HEADERS, EH, 1, b2(Req("POST"))) + F(DATA, 0, 1, Body(16000)) + F(DATA, 0, 1, Body(16000)) +
               F(DATA, 0, 1, Body(8000)));
  EXPECT_TRUE(updates.empty());
  // Consuming all 40000 octets that came in reopens both windows, the connection's (stream 0)
  // first and then the stream's.
  r2.ConsumeData(1, 40000);
  EXPECT_EQ(updates, (Lines{"0+40000", "1+40000"}));
}

// Asks the reader from inside the request callback whether the bytes behind the request already
// make up a complete frame.
TEST(HTTP2Frame, WhileARequestIsDispatchedItSaysWhetherAWholeFrameFollows) {
  Blocks blocks;
  const std::string req = F(HEADERS, EH | ES, 1, blocks(Req()));
  const std::string ping = F(PING, 0, 0, std::string(8, 'p'));
  const std::string empty = F(DATA, 0, 3, "");  // a whole frame of no payload
  struct Case {
    const char* name;
    std::string behind;
    bool whole;
  } cases[] = {
      {"nothing behind", "", false},
      {"a whole PING behind", ping, true},
      {"a PING's header only", ping.substr(0, 9), false},
      {"part of a header", ping.substr(0, 5), false},
      {"a frame without payload", empty, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TqirHTTP2_Frame reader(Th2FrameRole::h2frServerRead), writer(Th2FrameRole::h2frServerWrite);
    reader.AttachWriter(writer);
    std::vector<bool> seen;
    // The answer has to be taken during the callback, because afterwards the reader goes on to the
    // bytes behind the request.
    reader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse&) { seen.push_back(reader.WholeFrameBuffered()); };
    // The SETTINGS frame in front is consumed before the request and must not be taken for a frame
    // that follows.
    const std::string bytes = F(SETTINGS, 0, 0, "") + req + c.behind;
    try {
      reader.ReadBytes(bytes);
    } catch (const TqirHTTP2Exception&) {
      // DATA on an idle stream: what matters was seen before it.
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.whole);
  }
}
