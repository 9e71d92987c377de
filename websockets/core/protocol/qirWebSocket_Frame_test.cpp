/*
 * Exercises the WebSocket framing layer from both ends, along with its older Hixie-76 framing, the
 * raw TCP cutter, the UTF-8 check and the shared memory bound. Most reader tests build wire bytes
 * with Frame or write them as hex and pass them to ReadAll, which drives a fresh reader through
 * Feed and turns each event into a string with Describe, so a whole run is compared as a list of
 * strings. RunPeer supplies a second opinion from a separate implementation, in both directions
 * and for UTF-8. A reader keeps a half-read frame between calls, which is why the same stream is
 * replayed cut at many points and must give the same list.
 */
#include "websockets/core/protocol/qirWebSocket_Frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <atomic>
#include <vector>
#include <unistd.h>

#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirWebSocket_Handshake.h"
#include "testing/FrameTestKit.h"

namespace qir {
namespace {

using namespace qir::testkit;

using wsframe::TqirWSFrameReader;
using wsframe::TqirWSReaderOptions;
using wsframe::TqirWSReadEvent;

// One event as text: "text:HEX", "binary:HEX", "ping:HEX", "pong:HEX",
// "close:CODE:REASONHEX", "fragment:OP:MORE:HEX", "error:CODE:TEXT", "drop".
std::string Describe(const TqirWSReadEvent& ev) {
  switch (ev.Kind) {
    case TqirWSReadEvent::Message: {
      const auto op = ev.Msg->OpCode;
      // A close arrives as a Message event, but its code and reason are taken from the event and
      // not from the message stream, so it has to be picked out before the general line below. A
      // close without payload comes out as "close:0:".
      if (op == TOpcode::opClose) return "close:" + std::to_string(ev.Code) + ":" + Hex(ev.Text);
      return std::string(OpcodeLogName(op)) + ":" + Hex(ev.Msg->Stream().bytes());
    }
    case TqirWSReadEvent::Fragment:
      return "fragment:" + std::string(OpcodeLogName(ev.Msg->OpCode)) + ":" + (ev.More ? "1" : "0") + ":" +
             Hex(ev.Msg->Stream().bytes());
    case TqirWSReadEvent::Error:
      return "error:" + std::to_string(ev.Code) + ":" + ev.Text;
    case TqirWSReadEvent::Drop:
      return "drop";
    default:
      return "none";
  }
}

// Feeds the bytes in pieces cut at the given points (ascending), reading
// every event; stops at the first error.
// With whole, each step first tries the whole-frame path (as the
// connection's read step does), counting the frames it took.
std::vector<std::string> Feed(TqirWSFrameReader& r, std::string_view bytes, const std::vector<size_t>& cuts = {},
                              size_t* whole = nullptr) {
  std::vector<std::string> out;
  size_t start = 0;
  // Returns false once the reader has reported an error or a drop, which tells the caller to feed
  // nothing more, and true when the piece is used up.
  auto piece = [&](std::string_view p) {
    for (;;) {
      // A new event for each turn, so that a Kind left over from the previous read can't be taken
      // for a result of this one.
      TqirWSReadEvent ev;
      size_t used = 0;
      if (whole) {
        // A result of 0 means the whole-frame path left the bytes alone, and the same bytes then
        // go to Read below. Any other result is the size of the one frame it took, which must have
        // produced a message.
        used = r.ReadWholeFrame(reinterpret_cast<const uint8_t*>(p.data()), p.size(), ev);
        if (used) {
          ++*whole;
          EXPECT_EQ(ev.Kind, TqirWSReadEvent::Message);
        }
      }
      if (!used) used = r.Read(p, ev);
      // The used bytes go before the event is looked at, because a read can stop at an event with
      // more frames still waiting in the same piece.
      p.remove_prefix(used);
      if (ev.Kind != TqirWSReadEvent::None) {
        out.push_back(Describe(ev));
        if (ev.Kind == TqirWSReadEvent::Error || ev.Kind == TqirWSReadEvent::Drop) return false;
        continue;
      }
      // No event means the reader wants more input, so it must have taken everything it was given.
      // An unfinished frame is now held in the reader and not in p.
      EXPECT_TRUE(p.empty());
      return true;
    }
  };
  for (size_t c : cuts) {
    // The cuts must ascend and stay within the input: a cut below start would make c - start wrap
    // around to a huge length.
    if (!piece(bytes.substr(start, c - start))) return out;
    start = c;
  }
  // The rest after the last cut, or the whole input when there are no cuts. The result is not
  // needed, since out is returned either way.
  piece(bytes.substr(start));
  return out;
}

std::vector<std::string> ReadAll(std::string_view bytes, TqirWSReaderOptions opt = {}, std::vector<size_t> cuts = {},
                                 size_t* whole = nullptr) {
  // One reader per call, so that neither an open message nor an earlier error carries over from
  // one run to the next.
  TqirWSFrameReader r(opt);
  return Feed(r, bytes, cuts, whole);
}

// Builds one frame. With fragmented set the FIN bit stays clear, which leaves the message open for
// continuation frames: text with fragmented and rsv1 starts with 0x41, that is 0x40 for RSV1 plus
// opcode 1, without 0x80.
std::string Frame(TOpcode op, std::string_view payload, bool masked, bool fragmented = false, bool rsv1 = false) {
  std::string out;
  BuildFrame(out, op, fragmented, rsv1, masked, payload);
  return out;
}

// ---- Handshake keys ---------------------------------------------------------

TEST(TqirWSHandshake, AcceptKeyAndHixie76Answer) {
  EXPECT_EQ(TqirWSHandshake::GetAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const TBytes answer =
      TqirWSHandshake::GetHixie76Answer("4 @1  46546xW%0l 1 5", "12998 5 Y3 1  .P00", BytesToHex(AsBytes("^n:ds[4U")));
  EXPECT_EQ(std::string(answer.begin(), answer.end()), "8jKS'y:G*Co,Wxa-");
  uint32_t number = 0, spaces = 0;
  TqirWSHandshake::DecodeHixie76Key("4 @1  46546xW%0l 1 5", number, spaces);
  // The digits of the key read in order, 4 1 4 6 5 4 6 0 1 5, with the other characters passed
  // over. The result is not yet divided by the number of spaces, and it still fits in 32 bits,
  // whose largest value is 4294967295.
  EXPECT_EQ(number, 4146546015u);
  EXPECT_EQ(spaces, 5u);
  // A key without spaces is refused, because the Hixie-76 answer divides the number by the count
  // of spaces.
  EXPECT_THROW(TqirWSHandshake::DecodeHixie76Key("12345", number, spaces), TqirWSException);
  // A number beyond 32 bits is refused, not wrapped.
  EXPECT_THROW(TqirWSHandshake::DecodeHixie76Key("9 9999999999", number, spaces), TqirWSException);
}

// ---- Frames from the independent peer --------------------------------------

TEST(TqirWSFrameReader, ReadsEveryStreamThePeerWritesAtEverySplit) {
  // Each line holds four fields separated by tabs: a name, "1" for masked frames, the stream in
  // hex, and the expected events in the notation of Describe.
  const auto lines = Lines(RunPeer("gen"));
  // Without this check a peer that printed nothing would leave the loop empty and the test would
  // pass.
  ASSERT_GT(lines.size(), 40u);
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string name, masked, hex, expect_text;
    std::getline(in, name, '\t');
    std::getline(in, masked, '\t');
    std::getline(in, hex, '\t');
    std::getline(in, expect_text);
    std::vector<std::string> expect;
    std::istringstream ex(expect_text);
    // The events are split at whitespace, so an expected event can't contain a space itself.
    for (std::string e; ex >> e;) expect.push_back(e);
    const std::string bytes = Unhex(hex);
    TqirWSReaderOptions opt;
    opt.RequireMasked = masked == "1";
    opt.ValidateUTF8 = true;
    SCOPED_TRACE(name);
    ASSERT_EQ(ReadAll(bytes, opt), expect);
    // Byte by byte.
    std::vector<size_t> all;
    for (size_t i = 1; i < bytes.size(); ++i) all.push_back(i);
    ASSERT_EQ(ReadAll(bytes, opt, all), expect);
    // Two pieces, cut at every point (near the frame edges for the large ones).
    for (size_t c = 1; c < bytes.size(); ++c) {
      // Trying each cut of a large stream would take a full read per byte. Above 2048 bytes the
      // cuts tried are the first 200, those from 200 bytes before the end onwards, and the
      // multiples of 4093 in between.
      if (bytes.size() > 2048 && c > 200 && c + 200 < bytes.size() && c % 4093 != 0) continue;
      ASSERT_EQ(ReadAll(bytes, opt, {c}), expect) << "cut at " << c;
    }
  }
}

// ---- Frames we write, read by the peer ---------------------------------------

TEST(TqirWSFrameWriter, PeerAcceptsWhatWeWrite) {
  struct Case {
    std::string bytes;
    std::string expect;  // the peer's frames: "opcode,fin,hex" joined by ";"
  };
  std::vector<Case> cases;
  for (bool masked : {true, false}) {
    // The sizes lie on both sides of each change in the length field: 125 is the last 7-bit
    // length, 126 and 65535 are the ends of the 16-bit range, and 65536 is the first that needs 64
    // bits. Zero covers a frame with no payload.
    for (size_t n : {0, 1, 125, 126, 65535, 65536}) {
      std::string payload(n, '\0');
      // A pattern that runs through all 256 byte values before it repeats, so bytes that are
      // shifted, or masked with the wrong key byte, show up in the comparison.
      for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 13 + 1);
      cases.push_back({Frame(TOpcode::opBinary, payload, masked), "2,1," + Hex(payload)});
    }
    // A text message in two fragments with a ping in between. The peer has to report the ping in
    // its place, while the continuation still belongs to the text: first fin 0, then the ping,
    // then opcode 1 again with fin 1.
    cases.push_back({Frame(TOpcode::opText, "Hello ", masked, true) + Frame(TOpcode::opPing, "p", masked) +
                         Frame(TOpcode::opContinuation, "wörld", masked),
                     "1,0," + Hex("Hello ") + ";9,1," + Hex("p") + ";1,1," + Hex("wörld")});
    cases.push_back(
        {Frame(TOpcode::opClose, ClosePayload(1000, "done"), masked), "8,1," + Hex(ClosePayload(1000, "done"))});
    cases.push_back({Frame(TOpcode::opPong, std::string(125, 'x'), masked), "10,1," + Hex(std::string(125, 'x'))});
  }
  // The peer is told once per run whether to expect masked frames, so the cases go to it in two
  // batches.
  for (bool masked : {true, false}) {
    std::string input, expect;
    std::vector<const Case*> mine;
    // The index test relies on the loop above adding the same number of cases for masked as for
    // unmasked, nine each. A case added for one direction alone would shift the halves and put
    // frames in the wrong batch.
    for (size_t i = 0; i < cases.size(); ++i) {
      // The first half of the cases are masked, the second half not.
      if ((i < cases.size() / 2) != masked) continue;
      input += Hex(cases[i].bytes) + "\n";
      mine.push_back(&cases[i]);
    }
    const auto got = Lines(RunPeer(masked ? "parse 1" : "parse 0", input));
    ASSERT_EQ(got.size(), mine.size());
    for (size_t i = 0; i < mine.size(); ++i) {
      // The peer reports fragments' payloads of text as text: compare the bytes.
      EXPECT_EQ(got[i], mine[i]->expect) << i;
    }
  }
}

TEST(TqirWSFrameWriter, ClientFrameHeaderAndMask) {
  const std::string payload(200, 'a');
  const std::string f = Frame(TOpcode::opText, payload, true);
  // Two header bytes, two for the 16-bit length, four for the mask key, then the payload.
  ASSERT_EQ(f.size(), 2 + 2 + 4 + 200u);
  EXPECT_EQ(static_cast<uint8_t>(f[0]), 0x81);
  // The mask bit 0x80 plus 126, which says that a 16-bit length follows. The next two bytes hold
  // it with the high byte first: 0x00C8 is 200.
  EXPECT_EQ(static_cast<uint8_t>(f[1]), 0xFE);
  EXPECT_EQ(static_cast<uint8_t>(f[2]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>(f[3]), 0xC8);
  for (int round = 0; round < 2000; ++round) {
    const auto key = GetMaskKey();
    // A key byte of 0xFF must not come out. The 2000 rounds look at 8000 bytes, and a byte drawn
    // evenly from all 256 values would be 0xFF about 31 times in that many, so a lost exclusion
    // would be noticed.
    for (uint8_t b : key) ASSERT_NE(b, 0xFF);
  }
  // Lengths: 7-bit, 16-bit and 64-bit fields; unmasked frames carry no key.
  EXPECT_EQ(Frame(TOpcode::opBinary, std::string(125, 'x'), false).size(), 127u);
  // 82 is FIN with opcode 2, 7e is the marker 126 without the mask bit, and 007e is the length 126
  // itself.
  EXPECT_EQ(Frame(TOpcode::opBinary, std::string(126, 'x'), false).substr(0, 4), Unhex("827e007e"));
  // The marker is now 127 and the length takes eight bytes: 0x10000 is 65536.
  EXPECT_EQ(Frame(TOpcode::opBinary, std::string(65536, 'x'), false).substr(0, 10), Unhex("827f0000000000010000"));
  EXPECT_EQ(Frame(TOpcode::opText, "x", false, true, true).substr(0, 1), Unhex("41"));
  // Control frames above 125 bytes are never written.
  EXPECT_THROW(Frame(TOpcode::opPing, std::string(126, 'x'), true), TqirWSException);
  // The euro sign takes three bytes, so the string has five. A cut at 4 would fall inside it and
  // goes back to the last whole character, leaving two bytes; a cut at 5 keeps everything.
  EXPECT_EQ(CutUTF8("ab€", 4), "ab");
  EXPECT_EQ(CutUTF8("ab€", 5), "ab€");
}

// The offset is the position in the payload at which the data starts, and it turns the key: with
// offset 3 the first byte is combined with key[3], 0xF7, and the second with key[0], 0x12. A
// payload that arrives in pieces needs this to go on where the last piece ended.
TEST(TqirWSFrameWriter, MaskingMatchesTheBytewiseDefinition) {
  const std::array<uint8_t, 4> key{0x12, 0x9A, 0x00, 0xF7};
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t n = 0; n < 80; ++n) {
      // Three extra bytes stand in front of the masked range. They are part of the comparison, so
      // a write ahead of the start is caught as well.
      std::vector<uint8_t> data(n + 3);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
      std::vector<uint8_t> want = data;
      for (size_t i = 0; i < n; ++i) want[i + 3] ^= key[(offset + i) % 4];
      MaskPayload(data.data() + 3, n, key, offset);  // unaligned on purpose
      ASSERT_EQ(data, want) << offset << " " << n;
    }
  }
}

// ---- Protocol violations -------------------------------------------------------

TEST(TqirWSFrameReader, ViolationsCloseWithTheirCodes) {
  struct Case {
    const char* name;
    std::string bytes;
    int code;
    bool peer_agrees;  // wsproto refuses it with the same code
  };
  // The first fragment of a text message. Put before another frame, it makes that frame arrive
  // while the message is still open.
  const std::string text_open = Frame(TOpcode::opText, "a", true, true);
  // The hex rows spell out headers bit by bit: in 8380aabbccdd the 83 is FIN with opcode 3, 80 is
  // the mask bit with length 0, and the last four bytes are the key. Some rows stop early, such as
  // 8100 and 89fe007e, so the refusal has to come from the header without waiting for a key or
  // payload. Malformed frames give 1002, while bytes that are not UTF-8, including a sequence cut
  // off by the end of the message, give 1007.
  const std::vector<Case> cases = {
      {"continuation without message", Frame(TOpcode::opContinuation, "a", true), 1002, true},
      {"text while a message is open", text_open + Frame(TOpcode::opText, "b", true), 1002, true},
      {"text after open message and ping",
       text_open + Frame(TOpcode::opPing, "", true) + Frame(TOpcode::opText, "b", true), 1002, true},
      {"binary while a message is open", text_open + Frame(TOpcode::opBinary, "b", true), 1002, true},
      {"opcode 3", Unhex("8380aabbccdd"), 1002, true},
      {"opcode 11", Unhex("8b80aabbccdd"), 1002, true},
      {"rsv1 without extension", Unhex("c180aabbccdd"), 1002, true},
      {"rsv2", Unhex("a180aabbccdd"), 1002, true},
      {"rsv3", Unhex("9180aabbccdd"), 1002, true},
      {"fragmented ping", Unhex("0980aabbccdd"), 1002, true},
      {"unmasked", Unhex("8100"), 1002, true},
      {"ping with 16-bit length", Unhex("89fe007e"), 1002, true},
      {"close with one byte", Frame(TOpcode::opClose, "\x03", true), 1002, true},
      {"close 1005", Frame(TOpcode::opClose, ClosePayload(1005), true), 1002, true},
      {"close 999", Frame(TOpcode::opClose, ClosePayload(999), true), 1002, true},
      {"close 2999 with reason", Frame(TOpcode::opClose, ClosePayload(2999, "why"), true), 1002, true},
      {"close 5000 with reason", Frame(TOpcode::opClose, ClosePayload(5000, "x"), true), 1002, true},
      {"close reason not UTF-8", Frame(TOpcode::opClose, ClosePayload(1000) + "\xff", true), 1007, true},
      {"text not UTF-8", Frame(TOpcode::opText, "\xed\xa0\x80", true), 1007, true},
      {"text ending in a lone F4", Frame(TOpcode::opText, "ab\xf4", true), 1007, true},
      {"64-bit length with the top bit", Unhex("82ff8000000000000000aabbccdd"), 1002, false},
  };
  std::string input;
  // One line per case in a single run of the peer, so answer i belongs to case i. The size check
  // below keeps that pairing honest before the answers are indexed.
  for (const auto& c : cases) input += Hex(c.bytes) + "\n";
  const auto peer = Lines(RunPeer("parse 1", input));
  ASSERT_EQ(peer.size(), cases.size());
  TqirWSReaderOptions opt;
  // Needed for the text rows with code 1007: without the check such a message is delivered as it
  // is.
  opt.ValidateUTF8 = true;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto ev = ReadAll(cases[i].bytes, opt);
    ASSERT_FALSE(ev.empty());
    // The last event is the one that counts, because frames before the bad one may have given
    // events of their own, such as the ping. Eleven characters cover "error:1002:" with its colon,
    // which leaves the wording open.
    EXPECT_EQ(ev.back().substr(0, 11), "error:" + std::to_string(cases[i].code) + ":");
    if (cases[i].peer_agrees) {
      EXPECT_NE(peer[i].find("error," + std::to_string(cases[i].code)), std::string::npos) << peer[i];
    }
  }
  // The texts of the message table.
  EXPECT_EQ(ReadAll(text_open + Frame(TOpcode::opText, "b", true)).back(),
            "error:1002:OpCode error, received opText after Continuation not finished");
  EXPECT_EQ(ReadAll(Frame(TOpcode::opContinuation, "a", true)).back(),
            "error:1002:Unfragmented message after continuation frame with FIN");
  EXPECT_EQ(ReadAll(Frame(TOpcode::opClose, ClosePayload(1005), true)).back(), "error:1002:Invalid close code");
}

// An extension that claims 0x40 makes RSV1 legal, but just on the first frame of a data message;
// the other reserved bit tried here stays refused.
TEST(TqirWSFrameReader, RsvBitsFollowTheNegotiatedExtension) {
  struct Deflate : wsframe::TqirWSFrameExtensions {
    bool ExtensionNegotiated() const override { return true; }
    uint8_t ClaimedRSV() const override { return 0x40; }
    bool Compression() const override { return true; }
  } deflate;
  TqirWSReaderOptions opt;
  // The options hold a pointer, so the extension object must outlive every reader made from them.
  opt.Extensions = &deflate;
  const std::string first = Frame(TOpcode::opBinary, "ab", true, true, true);
  TqirWSFrameReader r(opt);
  TqirWSReadEvent ev;
  // One call reads both frames: in the default mode the first fragment gives no event, so the
  // reader goes on until the continuation completes the message.
  r.Read(first + Frame(TOpcode::opContinuation, "c", true), ev);
  ASSERT_EQ(ev.Kind, TqirWSReadEvent::Message);
  // The mark comes from RSV1 on the first frame and holds for the whole message, although the
  // continuation doesn't carry the bit.
  EXPECT_TRUE(ev.Msg->Compressed);
  // RSV1 on a continuation, on a control frame, RSV2 at all: refused.
  EXPECT_EQ(ReadAll(first + Frame(TOpcode::opContinuation, "c", true, false, true), opt).back().substr(0, 10),
            "error:1002");
  EXPECT_EQ(ReadAll(Frame(TOpcode::opPing, "", true, false, true), opt).back().substr(0, 10), "error:1002");
  EXPECT_EQ(ReadAll(Unhex("a180aabbccdd"), opt).back().substr(0, 10), "error:1002");
}

// ---- Lengths and limits -----------------------------------------------------------

TEST(TqirWSFrameReader, LengthsAreBoundedBeforeAllocation) {
  TqirWSReaderOptions opt;
  opt.MaxMessageSize = 1000;
  // A frame above the bound: refused at its header, nothing gathered.
  TqirWSFrameReader r(opt);
  // 0x03e9 is 1001, one above the bound. Neither the key nor any payload is fed, so the refusal
  // can't depend on them.
  EXPECT_EQ(Feed(r, Unhex("82fe03e9")).back(), "error:1009:Message too big");
  EXPECT_EQ(r.DataMessage().Stream().size(), 0u);
  // 2^32 + 1 is not taken for 1.
  EXPECT_EQ(ReadAll(Unhex("82ff0000000100000001aabbccdd"), opt).back(), "error:1009:Message too big");
  // Fragments that add up beyond the bound.
  const std::string part(600, 'x');
  // Each fragment of 600 bytes would pass alone; together they make 1200, so the check has to
  // count what was already gathered.
  EXPECT_EQ(
      ReadAll(Frame(TOpcode::opBinary, part, true, true) + Frame(TOpcode::opContinuation, part, true), opt).back(),
      "error:1009:Message too big");
  // Exactly the bound passes.
  EXPECT_EQ(ReadAll(Frame(TOpcode::opBinary, std::string(1000, 'y'), true), opt).size(), 1u);
  // After an error the reader is spent.
  TqirWSReadEvent ev;
  // r still carries the error from the first Feed. It reports the new bytes as used and gives no
  // event, so a caller that loops until its input is empty comes to an end.
  EXPECT_EQ(r.Read(Frame(TOpcode::opText, "a", true), ev), Frame(TOpcode::opText, "a", true).size());
  EXPECT_EQ(ev.Kind, TqirWSReadEvent::None);
}

TEST(TqirWSFrameReader, UnmaskedZeroLengths) {
  TqirWSReaderOptions opt;
  opt.RequireMasked = false;
  // The frame is complete with its second byte: no key and no payload follow, so the message has
  // to be given without waiting for more input.
  EXPECT_EQ(ReadAll(Unhex("8100"), opt), std::vector<std::string>{"text:"});
  EXPECT_EQ(ReadAll(Unhex("8800"), opt), std::vector<std::string>{"close:0:"});
  // A zero length in the 16-bit field of an unmasked frame gives up the connection.
  EXPECT_EQ(ReadAll(Unhex("827e0000"), opt), std::vector<std::string>{"drop"});
  // Masked, the same frame is an empty message.
  EXPECT_EQ(ReadAll(Unhex("82fe0000aabbccdd")), std::vector<std::string>{"binary:"});
}

// ---- Delivery modes -------------------------------------------------------------------

TEST(TqirWSFrameReader, FragmentDeliveryModes) {
  // A text message "abcde" in three fragments with a ping after the first, then a binary message
  // in a single frame. All three modes read this same stream.
  const std::string stream = Frame(TOpcode::opText, "ab", true, true) + Frame(TOpcode::opPing, "p", true) +
                             Frame(TOpcode::opContinuation, "cd", true, true) +
                             Frame(TOpcode::opContinuation, "e", true) + Frame(TOpcode::opBinary, "z", true);
  TqirWSReaderOptions opt;
  // By default the text waits for its last fragment, so the ping that was sent inside it comes out
  // first.
  EXPECT_EQ(ReadAll(stream, opt),
            (std::vector<std::string>{"ping:" + Hex("p"), "text:" + Hex("abcde"), "binary:" + Hex("z")}));
  // Here each fragment carries just its own bytes and no joined message follows. The unfragmented
  // binary also arrives as a fragment, with More at 0.
  opt.FragmentedMessages = TwsFragmentedMessages::frgOnlyFragmented;
  EXPECT_EQ(
      ReadAll(stream, opt),
      (std::vector<std::string>{"fragment:text:1:" + Hex("ab"), "ping:" + Hex("p"), "fragment:text:1:" + Hex("cd"),
                                "fragment:text:0:" + Hex("e"), "fragment:binary:0:" + Hex("z")}));
  // Here a fragment event shows everything gathered so far, "ab", then "abcd", then "abcde", and
  // the complete message follows the last one.
  opt.FragmentedMessages = TwsFragmentedMessages::frgAll;
  const std::vector<std::string> all{"fragment:text:1:" + Hex("ab"),
                                     "ping:" + Hex("p"),
                                     "fragment:text:1:" + Hex("abcd"),
                                     "fragment:text:0:" + Hex("abcde"),
                                     "text:" + Hex("abcde"),
                                     "fragment:binary:0:" + Hex("z"),
                                     "binary:" + Hex("z")};
  EXPECT_EQ(ReadAll(stream, opt), all);
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  // Fed byte by byte the list must stay the same: a fragment event stands for a whole frame on the
  // wire, not for a piece that happened to arrive.
  EXPECT_EQ(ReadAll(stream, opt, every), all);
}

TEST(TqirWSFrameReader, TheWholeFramePathReadsWhatReadReads) {
  // Every stream read with the whole-frame path first gives what Read alone
  // gives: the same messages, the same refusals with the same codes.
  struct Deflate : wsframe::TqirWSFrameExtensions {
    bool ExtensionNegotiated() const override { return true; }
    uint8_t ClaimedRSV() const override { return 0x40; }
    bool Compression() const override { return true; }
    void DecodeHeader(uint8_t b) override { compressed = (b & 0x40) != 0; }
    bool compressed = true;
  } deflate;
  // A budget of 100 bytes shared by the cases that use it. The case with two messages of 100 bytes
  // passes because the first is given back before the second is taken.
  TqirMessageMemory small(100);
  TqirWSReaderOptions server;
  server.ValidateUTF8 = true;
  TqirWSReaderOptions client;
  client.RequireMasked = false;
  // With RequireMasked off a masked frame would still be accepted, as the lax options below do;
  // this setting is what refuses it.
  client.RejectMasked = true;
  TqirWSReaderOptions lax = client;
  lax.RejectMasked = false;
  TqirWSReaderOptions bounded = server;
  bounded.MaxMessageSize = 1000;
  TqirWSReaderOptions memory = server;
  memory.Memory = &small;
  TqirWSReaderOptions noCheck = server;
  noCheck.ValidateUTF8 = false;
  TqirWSReaderOptions extension = server;
  extension.Extensions = &deflate;
  TqirWSReaderOptions fragments = server;
  fragments.FragmentedMessages = TwsFragmentedMessages::frgOnlyFragmented;
  TqirWSReaderOptions all = server;
  all.FragmentedMessages = TwsFragmentedMessages::frgAll;
  const std::string big(70000, 'q');
  const std::string text_open = Frame(TOpcode::opText, "a", true, true);
  struct Case {
    const char* name;
    std::string bytes;
    TqirWSReaderOptions opt;
    bool whole;  // the whole-frame path takes at least one frame
  };
  // A true in the last column asks for at least one frame by the whole-frame path, not for all of
  // them. After a good text, an invalid one is left to Read, as the row with the invalid text
  // alone shows with false. The rows with false are streams that Read must handle entirely, either
  // to report the error or because fragments are to be delivered.
  const std::vector<Case> cases = {
      {"masked binary", Frame(TOpcode::opBinary, "\x01\x02\xff", true), server, true},
      {"masked text, 16-bit length", Frame(TOpcode::opText, std::string(300, 'x'), true), server, true},
      {"masked binary, 64-bit length", Frame(TOpcode::opBinary, big, true), server, true},
      {"empty masked binary", Frame(TOpcode::opBinary, "", true), server, true},
      {"empty masked text, 16-bit length", Unhex("81fe0000aabbccdd"), server, true},
      {"unmasked to a client", Frame(TOpcode::opText, "hi", false), client, true},
      {"masked to a client", Frame(TOpcode::opText, "hi", true), client, false},
      {"either to a lax side", Frame(TOpcode::opText, "a", true) + Frame(TOpcode::opText, "b", false), lax, true},
      {"unmasked to a server", Frame(TOpcode::opBinary, "a", false), server, false},
      {"unmasked empty 16-bit length", Unhex("827e0000"), client, false},
      {"unmasked empty 64-bit length", Unhex("827f0000000000000000"), client, false},
      {"64-bit length with the top bit", Unhex("82ff8000000000000000aabbccdd"), server, false},
      {"invalid UTF-8", Frame(TOpcode::opText, "ab\xed\xa0\x80", true), server, false},
      {"invalid UTF-8 unchecked", Frame(TOpcode::opText, "ab\xed\xa0\x80", true), noCheck, true},
      {"invalid UTF-8 after a good text",
       Frame(TOpcode::opText, "ok", true) + Frame(TOpcode::opText, "\xff", true), server, true},
      {"binary not UTF-8", Frame(TOpcode::opBinary, "\xff", true), server, true},
      {"above the bound", Frame(TOpcode::opBinary, std::string(1001, 'b'), true), bounded, false},
      {"at the bound", Frame(TOpcode::opBinary, std::string(1000, 'b'), true), bounded, true},
      {"above the shared memory", Frame(TOpcode::opBinary, std::string(101, 'm'), true), memory, false},
      {"within the shared memory, twice",
       Frame(TOpcode::opBinary, std::string(100, 'm'), true) + Frame(TOpcode::opBinary, std::string(100, 'n'), true),
       memory, true},
      {"rsv1 without extension", Unhex("c180aabbccdd"), server, false},
      {"rsv2", Unhex("a180aabbccdd"), server, false},
      {"rsv3", Unhex("9180aabbccdd"), server, false},
      {"compressed", Frame(TOpcode::opBinary, "xy", true, false, true), extension, false},
      {"uncompressed with an extension", Frame(TOpcode::opBinary, "xy", true), extension, true},
      {"opcode 3", Unhex("8380aabbccdd"), server, false},
      {"continuation without message", Frame(TOpcode::opContinuation, "a", true), server, false},
      {"text while a message is open", text_open + Frame(TOpcode::opText, "b", true), server, false},
      {"ping between fragments, then text",
       text_open + Frame(TOpcode::opPing, "p", true) + Frame(TOpcode::opContinuation, "b", true) +
           Frame(TOpcode::opText, "c", true),
       server, true},
      {"control frames around a message",
       Frame(TOpcode::opPing, "p", true) + Frame(TOpcode::opBinary, "z", true) +
           Frame(TOpcode::opClose, ClosePayload(1000), true),
       server, true},
      {"a whole frame to each fragment mode",
       Frame(TOpcode::opText, "a", true) + Frame(TOpcode::opBinary, "b", true), fragments, false},
      {"frgAll", text_open + Frame(TOpcode::opContinuation, "b", true) + Frame(TOpcode::opText, "c", true), all,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read alone sets the standard, so this test checks that the two paths agree and needs no list
    // of expected events.
    const auto expect = ReadAll(c.bytes, c.opt);
    size_t whole = 0;
    EXPECT_EQ(ReadAll(c.bytes, c.opt, {}, &whole), expect);
    // Equal events would also result if the whole-frame path took nothing at all, so the count is
    // checked too.
    EXPECT_EQ(whole > 0, c.whole);
    // The reader is gone by now and must have returned its bytes, on refusal as well. Anything
    // left over would shrink the budget for the cases that follow.
    EXPECT_EQ(small.Used(), 0u);
    // Cut anywhere: a frame not yet whole waits for Read, which goes on.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      if (c.bytes.size() > 2048 && cut > 40 && cut + 40 < c.bytes.size()) continue;
      // When the cut falls inside a frame, Read holds the first part and the second piece is again
      // offered to the whole-frame path first. That path has to decline there, or it would take
      // the middle of a payload for a header. The counter is passed to switch the path on and is
      // not checked again.
      ASSERT_EQ(ReadAll(c.bytes, c.opt, {cut}, &whole), expect) << "cut at " << cut;
    }
  }
  // The independent peer's streams, whole and byte by byte.
  size_t whole = 0;
  for (const auto& line : Lines(RunPeer("gen"))) {
    std::istringstream in(line);
    std::string name, masked, hex;
    std::getline(in, name, '\t');
    std::getline(in, masked, '\t');
    std::getline(in, hex, '\t');
    const std::string bytes = Unhex(hex);
    TqirWSReaderOptions opt = server;
    opt.RequireMasked = masked == "1";
    SCOPED_TRACE(name);
    const auto expect = ReadAll(bytes, opt);
    ASSERT_EQ(ReadAll(bytes, opt, {}, &whole), expect);
    std::vector<size_t> every;
    // The size test in the loop condition leaves the list empty for streams of 4096 bytes or more,
    // and the run below then repeats the uncut read.
    for (size_t i = 1; i < bytes.size() && bytes.size() < 4096; ++i) every.push_back(i);
    ASSERT_EQ(ReadAll(bytes, opt, every, &whole), expect);
  }
  EXPECT_GT(whole, 10u);
}

TEST(TqirWSFrameReader, CloseFrames) {
  EXPECT_EQ(ReadAll(Frame(TOpcode::opClose, ClosePayload(1001), true)), std::vector<std::string>{"close:1001:"});
  EXPECT_EQ(ReadAll(Frame(TOpcode::opClose, ClosePayload(4999, "bye"), true)),
            std::vector<std::string>{"close:4999:" + Hex("bye")});
  // An empty close is valid and carries no code, which is reported as 0.
  EXPECT_EQ(ReadAll(Frame(TOpcode::opClose, "", true)), std::vector<std::string>{"close:0:"});
  // The pairs 999 and 1000, 2999 and 3000, 4999 and 5000 mark the ends of the accepted ranges.
  // 1004 and 1006 are refused although their neighbours pass, so a plain range check would not do.
  struct {
    int code;
    bool valid;
  } codes[] = {{999, false}, {1000, true},  {1003, true},  {1004, false}, {1006, false}, {1007, true},
               {1011, true}, {1012, false}, {2999, false}, {3000, true},  {4999, true},  {5000, false}};
  for (auto c : codes) EXPECT_EQ(IsValidCloseCode(c.code), c.valid) << c.code;
}

// ---- UTF-8 ------------------------------------------------------------------------------

TEST(IsValidUTF8, AgreesWithPythonsStrictDecoder) {
  // Mostly the edges of the encoding: e0 9f bf is an overlong form while e0 a0 80 is the first
  // valid one, ed a0 80 is a surrogate, and f4 8f bf bf is U+10FFFF with f4 90 80 80 just beyond.
  // Others stop in the middle of a character. The literal split in two keeps the digits that
  // follow \xa9 from being read as part of the hex escape.
  std::vector<std::string> cases = {"",
                                    "a",
                                    "hello world, plain ASCII longer than sixteen bytes",
                                    "\x7f",
                                    "\xc2\x80",
                                    "\xdf\xbf",
                                    "\xc1\xbf",
                                    "\xc0\x80",
                                    "\xe0\xa0\x80",
                                    "\xe0\x9f\xbf",
                                    "\xed\x9f\xbf",
                                    "\xed\xa0\x80",
                                    "\xed\xbf\xbf",
                                    "\xee\x80\x80",
                                    "\xef\xbf\xbf",
                                    "\xf0\x90\x80\x80",
                                    "\xf0\x8f\xbf\xbf",
                                    "\xf4\x8f\xbf\xbf",
                                    "\xf4\x90\x80\x80",
                                    "\xf5\x80\x80\x80",
                                    "\xff",
                                    "\x80",
                                    "\xbf",
                                    "\xc2",
                                    "\xe1\x80",
                                    "\xf1\x80\x80",
                                    "\xf4",
                                    "ab\xf4",
                                    "\xce\xba\xe1\xbd\xb9\xcf\x83",
                                    "0123456789abcdef\xc3\xa9"
                                    "0123456789abcdef",
                                    "0123456789abcdef0123456789\xc3",
                                    "\xe2\x82\xac\xf0\x9d\x84\x9e",
                                    "\xc3\x28",
                                    "\xe2\x28\xa1",
                                    "\xf0\x28\x8c\x28",
                                    "\xf8\x88\x80\x80\x80",
                                    "\xfc\x84\x80\x80\x80\x80"};
  // Taken before anything is added, so the padding loop further down covers the fixed cases alone
  // and its bound stays put while the list grows.
  const size_t fixed = cases.size();
  // Random sequences biased towards the interesting bytes.
  std::mt19937 rng(20261212);
  const uint8_t picks[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                           0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  for (int i = 0; i < 4000; ++i) {
    std::string s(rng() % 24, '\0');
    // About two bytes in three come from the list above and the rest are lower-case letters.
    // Evenly random bytes would seldom get past the first check of a longer sequence.
    for (auto& c : s) c = static_cast<char>(rng() % 3 ? picks[rng() % sizeof(picks)] : 'a' + rng() % 26);
    cases.push_back(s);
  }
  // Each fixed case also across the 16-byte blocks of the vector check.
  for (size_t i = 0; i < fixed; ++i) {
    // The padding moves a sequence to different places in a block: after 15 bytes a two-byte
    // character has its first byte at the end of one block and its second at the start of the
    // next. The trailing letters, pad % 7 of them, put ASCII after a cut-off sequence instead of
    // the end of the input.
    for (size_t pad : {1, 13, 15, 16, 31, 62})
      cases.push_back(std::string(pad, 'x') + cases[i] + std::string(pad % 7, 'y'));
  }
  std::string input;
  for (const auto& c : cases) input += Hex(c) + "\n";
  const auto verdicts = Lines(RunPeer("utf8", input));
  // The empty case is sent as a blank line and must get an answer as well, otherwise all later
  // verdicts would be shifted by one.
  ASSERT_EQ(verdicts.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(cases[i].data());
    ASSERT_EQ(IsValidUTF8(p, cases[i].size()), verdicts[i] == "1") << Hex(cases[i]);
    // The scalar check is held to the same verdicts, so the two implementations can't drift apart.
    ASSERT_EQ(IsValidUTF8Scalar(p, cases[i].size()), verdicts[i] == "1") << Hex(cases[i]);
  }
}

// ---- Hixie-76 and raw TCP ------------------------------------------------------------------

TEST(TqirHixie76Reader, FramesAndClose) {
  // The lengths are given because the strings contain zero bytes, at which a plain conversion from
  // a literal would stop. The word "junk" stands between two frames and must give no event.
  const std::string wire = std::string("\x00hello\xff", 7) + "junk" + std::string("\x00\xff", 2) +
                           std::string("\x00w\xc3\xb6rld\xff", 8) + std::string("\xff\x00", 2);
  // Cuts 0 and wire.size() leave one part empty, which the inner loop skips, so they feed the
  // stream in one piece. The others include the cut between the two bytes of the closing ff 00.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    wsframe::TqirHixie76Reader r;
    std::vector<std::string> got;
    for (std::string_view part : {std::string_view(wire).substr(0, cut), std::string_view(wire).substr(cut)}) {
      while (!part.empty()) {
        wsframe::TqirHixie76Event ev;
        part.remove_prefix(r.Read(reinterpret_cast<const uint8_t*>(part.data()), part.size(), ev));
        if (ev.Kind == ev.Message) got.push_back("m:" + ev.Text);
        if (ev.Kind == ev.Close) got.push_back("close");
      }
    }
    ASSERT_EQ(got, (std::vector<std::string>{"m:hello", "m:", "m:wörld", "close"})) << cut;
  }
  wsframe::TqirHixie76Reader small(4);
  wsframe::TqirHixie76Event ev;
  const std::string big = std::string("\x00", 1) + "12345";
  // Five characters against a limit of 4, and no ff at the end: the error has to come while the
  // text is still being gathered, not once it is complete.
  small.Read(reinterpret_cast<const uint8_t*>(big.data()), big.size(), ev);
  EXPECT_EQ(ev.Kind, ev.Error);
  EXPECT_EQ(ev.Code, 1009);
  EXPECT_EQ(wsframe::Hixie76Frame(TOpcode::opText, "hi"), std::string("\x00hi\xff", 4));
  EXPECT_EQ(wsframe::Hixie76Frame(TOpcode::opClose), std::string("\xff\x00", 2));
  // This framing yields no bytes for a binary message, so the result is empty.
  EXPECT_EQ(wsframe::Hixie76Frame(TOpcode::opBinary, "x"), "");
}

TEST(TqirTCPFrameCutter, Modes) {
  // Feeds the reads one by one and takes out every message that is ready after each, so the list
  // shows what each mode delivers. Bytes still waiting for their end mark at the finish do not
  // appear.
  auto run = [](TtcpEOFScanBuffer mode, std::vector<std::string> reads, uint64_t max = 1000) {
    wsframe::TqirTCPFrameCutter c(mode, "\r\n", max);
    std::vector<std::string> out;
    for (const auto& r : reads) {
      if (!c.Feed(r)) out.push_back("<too big>");
      for (std::string m; c.Next(m);) out.push_back(m);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(run(TtcpEOFScanBuffer::eofScanNone, {"ab", "c\r\n"}), (V{"ab", "c\r\n"}));
  // The mark counts only at the end of what has been gathered: "ab" waits for "c\r\n", while
  // "d\r\ne" has it in the middle and stays waiting.
  EXPECT_EQ(run(TtcpEOFScanBuffer::eofScanLatestBytes, {"ab", "c\r\n", "d\r\ne"}), (V{"abc\r\n"}));
  // The mark counts anywhere, even split over two reads as "\r" and "\n". One read can complete
  // several messages, and two marks in a row give a message that is just the mark.
  EXPECT_EQ(run(TtcpEOFScanBuffer::eofScanAllBytes, {"ab\r", "\ncd\r\nef", "\r\n\r\n"}),
            (V{"ab\r\n", "cd\r\n", "ef\r\n", "\r\n"}));
  // Neither read is too large alone, but no mark comes and the 1200 gathered bytes pass the limit
  // of 1000.
  EXPECT_EQ(run(TtcpEOFScanBuffer::eofScanAllBytes, {std::string(600, 'x'), std::string(600, 'y')}), (V{"<too big>"}));
}

// ---- the shared bound of messages being read ----

TEST(TqirMessageMemory, TheBoundIsExactFromOneThread) {
  // Whatever a thread's credit holds, a take passes exactly when the bytes
  // held stay within the limit, and Used() reports only the bytes held.
  struct Case {
    uint64_t limit;
    std::vector<int64_t> steps;  // > 0 take, < 0 give back
    std::vector<bool> taken;     // per take, in order
  };
  const uint64_t M = 1 << 20;
  // In the first row 60 and 40 fill the limit, so 1 is refused; after 40 are given back, 60 are
  // held, so 41 is refused and 40 passes. The 64 MiB rows first take and return a few bytes, which
  // may leave credit with the thread, and then ask for the full limit. In the last row a refused
  // take must leave nothing counted, or the next one would fail.
  const Case cases[] = {
      {100, {60, 40, 1, -40, 41, 40}, {true, true, false, false, true}},
      {100, {100, -100, 100, 1}, {true, true, false}},
      {64 * M, {10, -10, static_cast<int64_t>(64 * M), 1, -static_cast<int64_t>(64 * M), 1}, {true, true, false, true}},
      {64 * M, {5, -5, 5, -5, static_cast<int64_t>(64 * M) - 5, 5, 1}, {true, true, true, true, false}},
      {8 * M, {static_cast<int64_t>(8 * M) + 1, static_cast<int64_t>(8 * M)}, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    TqirMessageMemory m(c.limit);
    // The test's own tally of successful takes less returns, against which Used() is compared
    // after each step.
    uint64_t held = 0;
    size_t take = 0;
    for (int64_t step : c.steps) {
      if (step > 0) {
        const bool ok = m.Take(static_cast<uint64_t>(step));
        ASSERT_LT(take, c.taken.size());
        EXPECT_EQ(ok, c.taken[take]) << "take " << take << " of " << step;
        ++take;
        if (ok) held += static_cast<uint64_t>(step);
      } else {
        m.Give(static_cast<uint64_t>(-step));
        held -= static_cast<uint64_t>(-step);
      }
      EXPECT_EQ(m.Used(), held);
    }
  }
}

TEST(TqirMessageMemory, CreditsOfOtherThreadsAreTakenBackBeforeARefusal) {
  // Threads that took and gave back small messages keep credit; the whole
  // limit is still there for one message once they are idle.
  const uint64_t limit = 64 << 20;
  TqirMessageMemory m(limit);
  std::vector<std::thread> threads;
  // Twice kSlots threads, so there are more threads than slots. Each holds one message at a time,
  // of at most 200000 bytes.
  for (int t = 0; t < 2 * TqirMessageMemory::kSlots; ++t)
    threads.emplace_back([&m] {
      for (uint64_t n : {10u, 70000u, 1u, 200000u}) {
        // A failed assertion here leaves the lambda of this thread and not the test itself.
        ASSERT_TRUE(m.Take(n));
        m.Give(n);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Used(), 0u);
  // The full limit fits in one take and then not a single byte more: credit left by the finished
  // threads has to be collected, but must not be counted twice.
  EXPECT_TRUE(m.Take(limit));
  EXPECT_FALSE(m.Take(1));
  m.Give(limit);
  EXPECT_EQ(m.Used(), 0u);
}

TEST(TqirMessageMemory, ManyThreadsNeverHoldMoreThanTheLimit) {
  // Threads take and give messages of mixed sizes at once; the bytes they
  // hold together (counted outside the bound, after a take and before a
  // give) never pass the limit, and once all are idle the whole limit is
  // there again.
  const uint64_t limit = 4 << 20;
  TqirMessageMemory m(limit);
  std::atomic<uint64_t> held{0};
  std::atomic<uint64_t> peak{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread gets its own fixed seed, so the threads draw different sequences. How they
      // interleave still varies from run to run.
      std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
      std::vector<uint64_t> mine;
      for (int i = 0; i < 20000; ++i) {
        // Gives back the newest message on about half of the turns, and in any case once seven are
        // held, so no thread can hoard the budget.
        if (!mine.empty() && (mine.size() > 6 || rng() % 2)) {
          const uint64_t n = mine.back();
          mine.pop_back();
          // Subtracted before the bytes are given back. The other way round, another thread could
          // take the freed bytes while they were still counted here, and the tally would pass the
          // limit although the bound had held.
          held.fetch_sub(n);
          m.Give(n);
          continue;
        }
        // A quarter of the messages have up to 1 MiB, enough for a few of them to reach the limit
        // of 4 MiB; the rest have at most 512 bytes and mix small takes in between.
        const uint64_t n = rng() % 4 == 0 ? 1 + rng() % (1 << 20) : 1 + rng() % 512;
        if (!m.Take(n)) {
          refused.fetch_add(1);
          continue;
        }
        // fetch_add returns the value before the addition, so n is added again to get the total
        // that includes this message.
        const uint64_t now = held.fetch_add(n) + n;
        uint64_t p = peak.load();
        // Raises the peak without a lock. When another thread changed it first, the failed
        // exchange loads the new value into p, and the loop ends as soon as that is no smaller
        // than now.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        mine.push_back(n);
      }
      // Returns what the thread still holds, without which the checks for zero use and a free
      // limit after the join could not pass.
      for (uint64_t n : mine) {
        held.fetch_sub(n);
        m.Give(n);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), limit);
  // Without a refusal the limit was not put to the test, and the check on the peak would say
  // little.
  EXPECT_GT(refused.load(), 0);  // the bound was reached
  EXPECT_EQ(m.Used(), 0u);
  EXPECT_TRUE(m.Take(limit));
}

}  // namespace
}  // namespace qir
