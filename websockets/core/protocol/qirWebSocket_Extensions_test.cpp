/*
 * Checks how a TqirWSExtensions set agrees on compression from a Sec-WebSocket-Extensions text and
 * then compresses and inflates messages, with plain zlib standing in as the other peer. The
 * negotiation tests set mode, Enabled flags and window limits first, call DecodeExtensions, and
 * compare the answer with the resulting state. The compression tests get a ready set from
 * Negotiated and pass messages through Compress and Inflate. A set may carry its sliding window
 * from one message to the next, so the order of calls on one set matters, and tests build new sets
 * where an earlier message would disturb the result.
 */
#include "websockets/core/protocol/qirWebSocket_Extensions.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <limits>
#include <memory>

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {
namespace {

// Nothing is negotiated here: mode and Enabled flags are the starting point that DecodeExtensions
// works from, so callers run this first and adjust windows or context flags between the two calls.
void ServerSet(TqirWSExtensions& set, bool perMessage, bool deflateFrame) {
  set.SetMode(TwsApplicationMode::appServer);
  set.PerMessage_Deflate.Enabled = perMessage;
  set.DeflateFrame.Enabled = deflateFrame;
}

std::vector<std::string> Answer(const TqirWSExtensions& set) {
  std::vector<std::string> lines;
  set.WriteHeader(lines);
  return lines;
}

// Each row runs on a new set, so what one offer negotiated cannot carry over to the next row.
TEST(TqirWSExtensions, ServerNegotiation) {
  struct Case {
    const char* name;
    bool perMessage, deflateFrame;
    const char* offer;
    std::vector<std::string> answer;
  };
  // An empty answer list means that the offer was declined. Expected answers join parameters with
  // a bare semicolon, although the offers put a space after it.
  const Case cases[] = {
      {"bare window parameter answered with the value",
       true,
       false,
       "permessage-deflate; client_max_window_bits",
       {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15"}},
      {"RFC spelling of the server window is honoured and answered in that spelling",
       true,
       false,
       "permessage-deflate; server_max_window_bits=10",
       {"Sec-WebSocket-Extensions: permessage-deflate;server_max_window_bits=10"}},
      {"a window of 8 is accepted as offered, never widened",
       true,
       false,
       "permessage-deflate; client_max_window_bits=8; server_max_window_bits=8",
       {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=8;server_max_window_bits=8"}},
      {"a parameter named twice declines the offer",
       true,
       false,
       "permessage-deflate; client_max_window_bits;client_max_window_bits=10",
       {}},
      {"a declined offer, then one that is taken",
       true,
       false,
       "permessage-deflate; foo, permessage-deflate; client_max_window_bits",
       {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15"}},
      {"library spelling of the server window is taken",
       true,
       false,
       "permessage-deflate; serv_max_window_bits=10; client_no_context_takeover",
       {"Sec-WebSocket-Extensions: permessage-deflate;serv_max_window_bits=10;client_no_context_takeover"}},
      {"both offered, deflate-frame first: only permessage-deflate",
       true,
       true,
       "x-webkit-deflate-frame, permessage-deflate",
       {"Sec-WebSocket-Extensions: permessage-deflate"}},
      {"deflate-frame alone",
       true,
       true,
       "x-webkit-deflate-frame",
       {"Sec-WebSocket-Extensions: x-webkit-deflate-frame"}},
      {"permessage first: deflate-frame stays off",
       true,
       true,
       "permessage-deflate, x-webkit-deflate-frame",
       {"Sec-WebSocket-Extensions: permessage-deflate"}},
      {"deflate-frame survives a later unknown item",
       false,
       true,
       "X-WebKit-Deflate-Frame, foo",
       {"Sec-WebSocket-Extensions: x-webkit-deflate-frame"}},
      {"disabled extensions are not negotiated", false, false, "permessage-deflate", {}},
      {"unknown offer", true, true, "foo-bar", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TqirWSExtensions set;
    ServerSet(set, tc.perMessage, tc.deflateFrame);
    set.DecodeExtensions(tc.offer);
    EXPECT_EQ(Answer(set), tc.answer);
    // The expected header doubles as the expected state: a row with an answer must report a
    // negotiated, compressing set, and a row without one must report neither.
    EXPECT_EQ(set.ExtensionNegotiated(), !tc.answer.empty());
    EXPECT_EQ(set.Compression(), !tc.answer.empty());
    // Both extensions mark compressed frames with the same header bit, so at most one of them may
    // be active, even when both were enabled and offered.
    EXPECT_FALSE(set.PerMessage_Deflate.Active() && set.DeflateFrame.Active());
  }
}

// From the server's side, deflateBits is the window it compresses with and inflateBits the one it
// expects from the client. The smaller of local setting and offer wins: a setting of 12 against an
// offer of 9 gives 9, and 10 against 12 gives 10.
TEST(TqirWSExtensions, WindowsStayWithinBothLimits) {
  struct Case {
    int serverSetting, clientSetting;
    const char* offer;
    const char* answer;
    int deflateBits, inflateBits;
  };
  const Case cases[] = {
      {12, 15, "permessage-deflate; server_max_window_bits=9", "permessage-deflate;server_max_window_bits=9", 9, 15},
      {10, 15, "permessage-deflate; serv_max_window_bits=12", "permessage-deflate;serv_max_window_bits=10", 10, 15},
      {15, 10, "permessage-deflate; client_max_window_bits=12", "permessage-deflate;client_max_window_bits=10", 15, 10},
      {15, 10, "permessage-deflate; client_max_window_bits", "permessage-deflate;client_max_window_bits=10", 15, 10},
      // A client that cannot be limited may use a window of 15.
      {15, 10, "permessage-deflate", "permessage-deflate", 15, 15},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.offer);
    TqirWSExtensions set;
    ServerSet(set, true, false);
    // The limits have to be in place before DecodeExtensions, which narrows them by the offer and
    // builds the answer from the result.
    set.PerMessage_Deflate.SetServerMaxWindowBits(tc.serverSetting);
    set.PerMessage_Deflate.SetClientMaxWindowBits(tc.clientSetting);
    set.DecodeExtensions(tc.offer);
    EXPECT_EQ(set.PerMessage_Deflate.HeaderText(), tc.answer);
    EXPECT_EQ(set.PerMessage_Deflate.ServerMaxWindowBits(), tc.deflateBits);
    EXPECT_EQ(set.PerMessage_Deflate.ClientMaxWindowBits(), tc.inflateBits);
  }
}

// The client did not offer client_no_context_takeover, yet the answer carries it: the server's own
// setting alone is enough to add the parameter.
TEST(TqirWSExtensions, ServerWithoutInflateContextTellsTheClient) {
  TqirWSExtensions set;
  ServerSet(set, true, false);
  set.PerMessage_Deflate.ClientNoContextTakeOver = true;
  set.DecodeExtensions("permessage-deflate; client_max_window_bits");
  EXPECT_EQ(set.PerMessage_Deflate.HeaderText(),
            "permessage-deflate;client_max_window_bits=15;client_no_context_takeover");
}

TEST(TqirWSExtensions, ParametersAreTakenOver) {
  TqirWSExtensions set;
  ServerSet(set, true, false);
  set.DecodeExtensions("permessage-deflate; client_max_window_bits=9; server_no_context_takeover");
  EXPECT_EQ(set.PerMessage_Deflate.ClientMaxWindowBits(), 9);
  // The offer names no server window, so that side stays at 15, while the client window drops to
  // the 9 that was named.
  EXPECT_EQ(set.PerMessage_Deflate.ServerMaxWindowBits(), 15);
  EXPECT_TRUE(set.PerMessage_Deflate.ServerNoContextTakeOver);
  EXPECT_FALSE(set.PerMessage_Deflate.ClientNoContextTakeOver);
  EXPECT_EQ(set.List(), std::vector<std::string>{"permessage-deflate"});
}

// One list of bad items serves both roles. In the list, 16 and 7 are well-formed numbers outside 8
// to 15 and get a message of their own, while x and 010 fail as spellings, the latter for its
// leading zero.
TEST(TqirWSExtensions, InvalidOffersAreDeclinedInvalidAnswersRaise) {
  // A server declines the offer; a client fails on such an answer.
  const std::pair<const char*, const char*> cases[] = {
      {"permessage-deflate; client_max_window_bits=16", "Invalid Value for WindowBits 16"},
      {"permessage-deflate; serv_max_window_bits=7", "Invalid Value for WindowBits 7"},
      {"permessage-deflate; client_max_window_bits=x", "Invalid permessage-deflate answer"},
      {"permessage-deflate; server_max_window_bits=010", "Invalid permessage-deflate answer"},
      {"permessage-deflate; foo=1", "Invalid permessage-deflate answer"},
      {"permessage-deflate; server_no_context_takeover; server_no_context_takeover",
       "Invalid permessage-deflate answer"},
      {"permessage-deflate; client_no_context_takeover=1", "Invalid permessage-deflate answer"},
  };
  for (const auto& [item, message] : cases) {
    SCOPED_TRACE(item);
    TqirWSExtensions server;
    ServerSet(server, true, false);
    // A declined offer is no error for the server: the connection can go on without compression,
    // so neither flag checked next may be set.
    EXPECT_NO_THROW(server.DecodeExtensions(item));
    EXPECT_FALSE(server.PerMessage_Deflate.Active());
    EXPECT_FALSE(server.ExtensionNegotiated());
    TqirWSExtensions client;
    client.SetMode(TwsApplicationMode::appClient);
    client.PerMessage_Deflate.Enabled = true;
    try {
      client.DecodeExtensions(item);
      // Reached only if the client took the answer without raising. An exception of a type not
      // derived from std::runtime_error passes the handler below and fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // rfind with position 0 can match only at the very start, so this is a prefix test: what()
      // may continue after the expected words.
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
  TqirWSExtension_DeflateFrame df;
  EXPECT_THROW(df.SetWindowBits(16), std::runtime_error);
  EXPECT_NO_THROW(df.SetWindowBits(8));
  EXPECT_EQ(df.WindowBits(), 8);
}

// The three answers are an unknown name, the offered extension given twice, and a known extension
// that this client had not enabled. The last set enables nothing, so even a well-formed
// permessage-deflate answers no offer of its own.
TEST(TqirWSExtensions, ClientRefusesWhatItDidNotOffer) {
  for (const char* answer : {"x-foo", "permessage-deflate, permessage-deflate", "x-webkit-deflate-frame"}) {
    SCOPED_TRACE(answer);
    TqirWSExtensions client;
    client.SetMode(TwsApplicationMode::appClient);
    client.PerMessage_Deflate.Enabled = true;
    EXPECT_THROW(client.DecodeExtensions(answer), std::runtime_error);
  }
  TqirWSExtensions none;
  none.SetMode(TwsApplicationMode::appClient);
  EXPECT_THROW(none.DecodeExtensions("permessage-deflate"), std::runtime_error);
}

// The offer is one header line per enabled extension. With the windows untouched,
// client_max_window_bits goes out without a value, which tells the server that it may choose one.
TEST(TqirWSExtensions, ClientOffer) {
  TqirWSExtensions set;
  set.SetMode(TwsApplicationMode::appClient);
  set.PerMessage_Deflate.Enabled = true;
  set.DeflateFrame.Enabled = true;
  EXPECT_EQ(Answer(set),
            (std::vector<std::string>{"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
                                      "Sec-WebSocket-Extensions: x-webkit-deflate-frame"}));
  set.PerMessage_Deflate.SetClientMaxWindowBits(10);
  set.PerMessage_Deflate.SetServerMaxWindowBits(12);
  set.PerMessage_Deflate.ClientNoContextTakeOver = true;
  set.DeflateFrame.Enabled = false;
  // Each parameter once: a client_max_window_bits with a value stands alone.
  EXPECT_EQ(Answer(set), std::vector<std::string>{"Sec-WebSocket-Extensions: permessage-deflate; "
                                                  "client_max_window_bits=10;"
                                                  "client_no_context_takeover;serv_max_window_bits=12"});
  // The server's answer read back on the client: a smaller window is taken,
  // a larger one than offered is not.
  set.DecodeExtensions("permessage-deflate;client_max_window_bits=9");
  EXPECT_TRUE(set.PerMessage_Deflate.Active());
  EXPECT_EQ(set.PerMessage_Deflate.ClientMaxWindowBits(), 9);
  // A second set is used because the first has already narrowed its client window to 9. Here the
  // limit is 10 and the answer says 11: nothing is raised, and the window stays at 10.
  TqirWSExtensions other;
  other.SetMode(TwsApplicationMode::appClient);
  other.PerMessage_Deflate.Enabled = true;
  other.PerMessage_Deflate.SetClientMaxWindowBits(10);
  other.DecodeExtensions("permessage-deflate;client_max_window_bits=11");
  EXPECT_EQ(other.PerMessage_Deflate.ClientMaxWindowBits(), 10);
}

// Models one configured set whose settings are copied to a set per connection. Negotiating on a
// copy must leave the source untouched, or the next connection would start with compression
// already on.
TEST(TqirWSExtensions, AssignCopiesSettingsNotNegotiation) {
  TqirWSExtensions component;
  ServerSet(component, true, true);
  component.PerMessage_Deflate.SetServerMaxWindowBits(9);
  component.PerMessage_Deflate.MemLevel = 5;
  component.DeflateFrame.SetWindowBits(10);
  TqirWSExtensions conn;
  conn.Assign(component);
  EXPECT_EQ(conn.Mode(), TwsApplicationMode::appServer);
  EXPECT_EQ(conn.PerMessage_Deflate.Mode, TwsApplicationMode::appServer);
  EXPECT_TRUE(conn.PerMessage_Deflate.Enabled);
  EXPECT_EQ(conn.PerMessage_Deflate.ServerMaxWindowBits(), 9);
  EXPECT_EQ(conn.PerMessage_Deflate.MemLevel, 5);
  EXPECT_EQ(conn.DeflateFrame.WindowBits(), 10);
  conn.DecodeExtensions("permessage-deflate");
  EXPECT_TRUE(conn.Compression());
  EXPECT_FALSE(component.Compression()) << "the component's set never negotiates";
  // Copied after conn has negotiated, so this would show any state that had leaked back into
  // component.
  TqirWSExtensions other;
  other.Assign(component);
  EXPECT_FALSE(other.Compression());
  // The argument is a single extension instead of a whole set; such a mismatch has to raise
  // instead of copying a part.
  EXPECT_THROW(other.Assign(TqirWSExtension_DeflateFrame()), EConvertError);
}

TEST(TqirWSExtensions, FrameHeaderBits) {
  TqirWSExtensions set;
  ServerSet(set, true, false);
  // 0x81 is FIN plus the text opcode. Once permessage-deflate is agreed, EncodeHeader adds RSV1,
  // 0x40, which gives 0xC1.
  uint8_t b = 0x81;
  set.EncodeHeader(b);
  EXPECT_EQ(b, 0x81) << "nothing negotiated: no RSV1";
  set.DecodeExtensions("permessage-deflate");
  set.EncodeHeader(b);
  EXPECT_EQ(b, 0xC1);
  set.DecodeHeader(0xC1);
  EXPECT_TRUE(set.PerMessage_Deflate.MessageCompressed());
  // The compressed state follows the latest header: 0x81 clears what 0xC1 set, and the ReadStream
  // below depends on that to leave its bytes alone.
  set.DecodeHeader(0x81);
  EXPECT_FALSE(set.PerMessage_Deflate.MessageCompressed());
  // An uncompressed message passes as it is.
  plat::MemoryStream s(std::string("payload"));
  EXPECT_TRUE(set.ReadStream(s));
  EXPECT_EQ(s.bytes(), "payload");
}

// ---- compression ----

std::string Hex(std::string_view hex) {
  std::string out;
  // Takes two digits and skips one separator: for "f2 48", of length 5, the loop reads at 0 and 3
  // and then stops. The digits must be parted by exactly one character.
  for (size_t i = 0; i + 1 < hex.size(); i += 3)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// zlib's own raw inflate of one message, as a peer does it: the payload with
// 00 00 FF FF appended, inflated with the given window. A dictionary stands
// for the peer's context.
std::string ZlibInflate(const std::string& payload, int windowBits, const std::string& dictionary = {}) {
  z_stream z{};
  // A negative window size tells zlib to expect raw deflate data, without the zlib header and
  // checksum that WebSocket payloads do not carry.
  EXPECT_EQ(inflateInit2(&z, -windowBits), Z_OK);
  if (!dictionary.empty())
    inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()), static_cast<uInt>(dictionary.size()));
  // The explicit length of 4 is needed because the literal starts with a zero byte; taken as a C
  // string it would be empty.
  std::string in = payload + std::string("\x00\x00\xff\xff", 4);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc;
  // Goes on while input is left or the last buffer was filled to the end, since more output may
  // then be waiting. If nothing was waiting after all, zlib reports Z_BUF_ERROR, which the check
  // below accepts.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK && (z.avail_in > 0 || z.avail_out == 0));
  EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << "zlib: " << rc << " " << (z.msg ? z.msg : "");
  inflateEnd(&z);
  return out;
}

// zlib's raw deflate of one message as a peer sends it (flush tail removed).
std::string ZlibDeflate(const std::string& data, int windowBits = 15) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -windowBits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus 16 bytes leaves room for the flush marker too, so one deflate call can
  // finish the whole message.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  // avail_out is the unused part of the buffer, and the further 4 bytes are the 00 00 ff ff that a
  // sync flush ends with. An output of 11 bytes therefore leaves a payload of 7.
  out.resize(out.size() - z.avail_out - 4);
  deflateEnd(&z);
  return out;
}

// A server-side set with permessage-deflate negotiated from the offer.
std::unique_ptr<TqirWSExtensions> Negotiated(const std::string& offer, const char* mode = "server") {
  auto set = std::make_unique<TqirWSExtensions>();
  // Any mode text other than "client" gives a server. For a client the offer argument is read as
  // the server's answer.
  set->SetMode(std::string(mode) == "client" ? TwsApplicationMode::appClient : TwsApplicationMode::appServer);
  set->PerMessage_Deflate.Enabled = true;
  // With both extensions enabled, the text passed in alone decides which one becomes active.
  set->DeflateFrame.Enabled = true;
  set->DecodeExtensions(offer);
  EXPECT_TRUE(set->Compression()) << offer;
  return set;
}

// Compresses one message in place: WriteStream replaces the stream's content and leaves the
// position at 0. With context kept, the result depends on the messages compressed before on the
// same set.
std::string Compress(TqirWSExtensions& set, const std::string& message) {
  plat::MemoryStream s(message);
  set.WriteStream(s);
  EXPECT_EQ(s.position(), 0u);
  return s.bytes();
}

// DecodeHeader(0xC1) has to come first, since it marks the coming message as compressed; without
// it ReadStream could pass the payload through unchanged. The default limit is the largest
// uint64_t, so a message is bounded only when a test asks for it.
std::string Inflate(TqirWSExtensions& set, const std::string& payload, bool* fits = nullptr,
                    uint64_t limit = std::numeric_limits<uint64_t>::max()) {
  set.DecodeHeader(0xC1);
  plat::MemoryStream s(payload);
  const bool ok = set.ReadStream(s, limit);
  if (fits) *fits = ok;
  EXPECT_EQ(s.position(), 0u);
  return s.bytes();
}

TEST(TqirWSCompression, RFC7692ExamplesInflate) {
  struct Case {
    const char* name;
    std::vector<const char*> payloads;  // one message each, in order
    std::vector<std::string> messages;
  };
  // "f2 00 11 00 00" points back into the Hello before it, so it reads only if the window was
  // kept. The first bytes f2 and f3 differ in their lowest bit, BFINAL, which ends a deflate
  // stream but must not end the message's context.
  const Case cases[] = {
      {"one compressed block", {"f2 48 cd c9 c9 07 00"}, {"Hello"}},
      {"sharing the sliding window", {"f2 48 cd c9 c9 07 00", "f2 00 11 00 00"}, {"Hello", "Hello"}},
      {"a block with no compression", {"00 05 00 fa ff 48 65 6c 6c 6f 00"}, {"Hello"}},
      {"a block with BFINAL set", {"f3 48 cd c9 c9 07 00 00"}, {"Hello"}},
      {"the window outlives a BFINAL block",
       {"f3 48 cd c9 c9 07 00 00", "f2 00 11 00 00", "f2 48 cd c9 c9 07 00"},
       {"Hello", "Hello", "Hello"}},
      {"two blocks in one message", {"f2 48 05 00 00 00 ff ff ca c9 c9 07 00"}, {"Hello"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // One set per row and not per payload: later payloads in a row need the window left by earlier
    // ones.
    auto set = Negotiated("permessage-deflate");
    for (size_t i = 0; i < tc.payloads.size(); ++i) EXPECT_EQ(Inflate(*set, Hex(tc.payloads[i])), tc.messages[i]);
  }
}

TEST(TqirWSCompression, RFC7692ExampleCompressesAlike) {
  // Our bytes may differ from the RFC's; what counts is that zlib reads them.
  auto set = Negotiated("permessage-deflate");
  const std::string first = Compress(*set, "Hello");
  const std::string second = Compress(*set, "Hello");
  EXPECT_EQ(ZlibInflate(first, 15), "Hello");
  EXPECT_EQ(ZlibInflate(second, 15, "Hello"), "Hello");
  EXPECT_LT(second.size(), first.size()) << "the second refers to the first";
}

// Text: JSON records that repeat with small changes. Binary: noise with runs.
std::string Sample(size_t n, bool text, unsigned seed) {
  std::string s;
  // The last record may run past n before the final resize; 64 spare bytes cover the longest
  // record, so the string does not reallocate while it grows.
  s.reserve(n + 64);
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < n) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the same n, kind and seed give the
    // same bytes on each run.
    x = x * 1103515245u + 12345u;
    if (text) {
      s += "{\"id\":" + std::to_string(x % 1000) + ",\"name\":\"user" + std::to_string((x >> 10) % 50) +
           "\",\"active\":true},";
    } else {
      // x >> 28 lies in 0 to 15, so a run has 1 to 16 equal bytes, followed by one other byte.
      s.append(1 + (x >> 28), static_cast<char>(x >> 8));
      s += static_cast<char>(x >> 16);
    }
  }
  s.resize(n);
  return s;
}

TEST(TqirWSCompression, OutputInflatesWithZlibWithinTheAgreedWindow) {
  const size_t sizes[] = {1, 125, 65535, 65536, 1 << 20};
  for (int bits = 8; bits <= 15; ++bits) {
    for (bool context : {true, false}) {
      SCOPED_TRACE("window " + std::to_string(bits) + (context ? " with context" : " without context"));
      std::string offer = "permessage-deflate; server_max_window_bits=" + std::to_string(bits);
      if (!context) offer += "; server_no_context_takeover";
      auto set = Negotiated(offer);
      // Kept in full and cut to its last 32768 bytes before use, the largest window deflate knows.
      // It grows without context as well, but is then not passed to zlib.
      std::string history;  // what a peer keeping context has seen
      for (size_t n : sizes) {
        for (bool text : {true, false}) {
          const std::string message = Sample(n, text, static_cast<unsigned>(n + bits));
          const std::string payload = Compress(*set, message);
          // A peer inflating with exactly the agreed window reads it.
          const std::string window = history.size() > 32768 ? history.substr(history.size() - 32768) : history;
          // An assertion, not an expectation: after one wrong message the rest of the shared
          // context would fail for the same cause.
          ASSERT_EQ(ZlibInflate(payload, bits, context ? window : std::string()), message) << n;
          // A window of 8 is kept by coding literals only.
          if (text && n >= 65535) {
            // For 65536 bytes of text the payload must stay under 16384 bytes with windows of 9 to
            // 15, but only under 49152 with a window of 8, where no back-references help.
            EXPECT_LT(payload.size(), bits > 8 ? message.size() / 4 : message.size() * 3 / 4);
          }
          history += message;
        }
      }
    }
  }
}

TEST(TqirWSCompression, DeflateFromAViewMatchesTheStreamAcrossOutputSteps) {
  // Noise does not compress: its output passes the 1 MiB steps it grows by.
  std::string noise(3 * (1 << 20) + 7, '\0');
  uint32_t x = 7;
  // Takes bits 23 to 30 of the generator, because the low bits of such a generator repeat after
  // short periods and would compress.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
  auto viewed = Negotiated("permessage-deflate");
  auto streamed = Negotiated("permessage-deflate");
  std::string history;
  for (const std::string& message : {noise, Sample(4 << 20, true, 3), std::string("x"), noise.substr(0, 1 << 20)}) {
    SCOPED_TRACE(message.size());
    // The old content must be replaced and not appended to; otherwise the comparison below would
    // fail at once.
    std::string out = "left over";
    viewed->Deflate(message, out);
    // Two sets are fed the same messages in the same order, so their contexts match and the bytes
    // must be identical.
    EXPECT_EQ(out, Compress(*streamed, message));
    const std::string window = history.size() > 32768 ? history.substr(history.size() - 32768) : history;
    ASSERT_EQ(ZlibInflate(out, 15, window), message);
    history += message;
  }
}

TEST(TqirWSCompression, ContextTakeOverPerDirection) {
  const std::string message = Sample(2000, true, 7);
  struct Case {
    const char* offer;
    bool deflateKeeps, inflateKeeps;
  };
  // Seen from the server: server_no_context_takeover governs what it deflates,
  // client_no_context_takeover what it inflates, and the two are independent.
  const Case cases[] = {
      {"permessage-deflate", true, true},
      {"permessage-deflate; server_no_context_takeover", false, true},
      {"permessage-deflate; client_no_context_takeover", true, false},
      {"permessage-deflate; server_no_context_takeover; client_no_context_takeover", false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.offer);
    auto set = Negotiated(tc.offer);
    const std::string first = Compress(*set, message);
    for (int i = 0; i < 100; ++i) {
      const std::string again = Compress(*set, message);
      if (tc.deflateKeeps) {
        // With context, a repeat of the message is little more than references to the previous
        // copy, hence far below the first size.
        EXPECT_LT(again.size(), first.size() / 4);
      } else {
        ASSERT_EQ(again, first) << "no context: each message alone";
      }
    }
    // The inflating side: a message that refers to the one before it reads
    // only when the peer keeps context, and a context-free one always does.
    auto reader = Negotiated(tc.offer);
    const std::string alone = ZlibDeflate(message);
    EXPECT_EQ(Inflate(*reader, alone), message);
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    // Priming the stream with the message itself imitates a peer that has already sent it, so the
    // output refers back to bytes that the reader saw only in the preceding message.
    deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(message.data()), static_cast<uInt>(message.size()));
    std::string out(4096, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    z.avail_in = static_cast<uInt>(message.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out - 4);
    deflateEnd(&z);
    if (tc.inflateKeeps) {
      EXPECT_EQ(Inflate(*reader, out), message);
    } else {
      EXPECT_THROW(Inflate(*reader, out), EZDecompressionError) << "no context is kept for this direction";
      // After the failure the same reader must still take a self-contained message, as no state is
      // carried between messages in this direction.
      EXPECT_EQ(Inflate(*reader, alone), message);
    }
  }
}

TEST(TqirWSCompression, InflateStopsAtTheLimit) {
  const std::string zeros(16u << 20, '\0');
  const std::string bomb = ZlibDeflate(zeros);
  // Confirms that the input really is small: under 20000 bytes unfold to 16 MiB.
  ASSERT_LT(bomb.size(), 20000u);
  struct Case {
    uint64_t limit;
    bool fits;
  };
  // The limit is inclusive: 16777215 refuses the 16777216 zeros and 16777216 lets them through. A
  // limit of 0 means nothing is allowed, not that no limit applies.
  const Case cases[] = {{1u << 20, false}, {zeros.size() - 1, false}, {zeros.size(), true}, {0, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.limit);
    for (const char* offer : {"permessage-deflate", "x-webkit-deflate-frame"}) {
      auto set = Negotiated(offer);
      bool fits = false;
      const std::string out = Inflate(*set, bomb, &fits, tc.limit);
      EXPECT_EQ(fits, tc.fits);
      // A refused message leaves an empty stream behind, not the part inflated so far.
      EXPECT_EQ(out.size(), tc.fits ? zeros.size() : 0u);
    }
  }
}

TEST(TqirWSCompression, LimitHoldsAtEverySizeOfTheOutput) {
  // Messages ending in the first buffer, in the output held in passing, at
  // its end and beyond it: one byte over the limit is refused, at the limit
  // the message comes out whole; the context stays right either way.
  auto writer = Negotiated("permessage-deflate", "client");
  auto reader = Negotiated("permessage-deflate");
  for (const size_t n : {size_t{5000}, size_t{8192 + 100}, size_t{8192 + 16384}, size_t{8192 + 65536},
                         size_t{8192 + 65537}, size_t{300000}}) {
    for (const bool fits : {false, true}) {
      SCOPED_TRACE(testing::Message() << n << (fits ? " at the limit" : " one over"));
      const std::string message = Sample(n, false, static_cast<unsigned>(n));
      plat::MemoryStream s(Compress(*writer, message));
      reader->DecodeHeader(0xC1);
      int asked = 0;
      // The callback hears the final inflated size and may still refuse it. Over the limit it must
      // not be called at all, which the count of 0 checks.
      const bool ok = reader->ReadStream(s, fits ? n : n - 1, [&](uint64_t b) {
        ++asked;
        EXPECT_EQ(b, n);
        return true;
      });
      EXPECT_EQ(ok, fits);
      EXPECT_EQ(asked, fits ? 1 : 0);
      EXPECT_EQ(s.bytes(), fits ? message : std::string());
      // A refused message breaks the shared context: start both sides anew.
      writer = Negotiated("permessage-deflate", "client");
      reader = Negotiated("permessage-deflate");
    }
  }
}

TEST(TqirWSCompression, InflatedBufferIsAskedForOnceAtItsSize) {
  // Sizes around the first (stack) buffer and beyond it; every message
  // refers back to the one before, so the context must stay right whichever
  // way a message was inflated.
  auto writer = Negotiated("permessage-deflate", "client");
  auto reader = Negotiated("permessage-deflate");
  for (const size_t n : {size_t{1}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{70000}, size_t{1} << 20}) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(n);
      const std::string message = Sample(n, round == 0, static_cast<unsigned>(n));
      plat::MemoryStream s(Compress(*writer, message));
      std::vector<uint64_t> asked;
      reader->DecodeHeader(0xC1);
      ASSERT_TRUE(reader->ReadStream(s, n, [&](uint64_t b) {
        asked.push_back(b);
        return true;
      }));
      EXPECT_EQ(s.bytes(), message);
      // A capacity of at most n + 1 shows that the string did not grow in steps. The floor of 30
      // allows for the space a short std::string holds within itself, which matters for n = 1.
      EXPECT_LE(s.bytes().capacity(), std::max<size_t>(n + 1, 30)) << "made once at its size";
      EXPECT_EQ(asked, std::vector<uint64_t>{n});
    }
  }
  // Refused: nothing kept.
  const std::string message = Sample(100000, true, 3);
  plat::MemoryStream s(Compress(*writer, message));
  reader->DecodeHeader(0xC1);
  // The limit would admit this message; the refusal comes from the callback alone and must empty
  // the stream just the same.
  EXPECT_FALSE(reader->ReadStream(s, message.size(), [](uint64_t) { return false; }));
  EXPECT_EQ(s.size(), 0u);
}

TEST(TqirWSCompression, CorruptPayloadRaises) {
  for (const char* offer : {"permessage-deflate", "x-webkit-deflate-frame"}) {
    auto set = Negotiated(offer);
    // The low three bits of ff announce a final block of the reserved type 3, so inflating fails
    // at the very first block.
    EXPECT_THROW(Inflate(*set, Hex("ff ff ff ff")), EZDecompressionError) << offer;
  }
}

TEST(TqirWSCompression, DeflateFrameAtChunkBoundaries) {
  // A frame inflating to exactly 64 KiB (and its neighbours) is no error.
  auto sender = Negotiated("x-webkit-deflate-frame");
  auto receiver = Negotiated("x-webkit-deflate-frame");
  // Makes sure that the loop really runs through deflate-frame and not through permessage-deflate,
  // which Negotiated enables as well.
  ASSERT_TRUE(sender->DeflateFrame.Active());
  for (size_t n : {size_t{65535}, size_t{65536}, size_t{65537}, size_t{131072}, size_t{1}}) {
    for (bool text : {true, false}) {
      const std::string message = Sample(n, text, static_cast<unsigned>(n));
      const std::string payload = Compress(*sender, message);
      ASSERT_EQ(Inflate(*receiver, payload), message) << n;
    }
  }
}

TEST(TqirWSCompression, ClientUsesTheServersAnswer) {
  // Read as a server's answer: the client compresses with a window of 9 and must inflate what the
  // server made with 10. Each direction is checked against zlib using exactly that window.
  auto client = Negotiated("permessage-deflate;client_max_window_bits=9;server_max_window_bits=10", "client");
  EXPECT_EQ(client->PerMessage_Deflate.ClientMaxWindowBits(), 9);
  EXPECT_EQ(client->PerMessage_Deflate.ServerMaxWindowBits(), 10);
  const std::string message = Sample(100000, true, 3);
  EXPECT_EQ(ZlibInflate(Compress(*client, message), 9), message);
  EXPECT_EQ(Inflate(*client, ZlibDeflate(message, 10)), message);
  // A server answer without a window lets the server use 15.
  auto plain = Negotiated("permessage-deflate", "client");
  EXPECT_EQ(Inflate(*plain, ZlibDeflate(message, 15)), message);
}

}  // namespace
}  // namespace qir
