/*
 * Checks negotiation, copying and frame marking of the extension set, for a server and for a
 * client. The tests set a mode and the enabled flags, feed in a header value and compare the lines
 * from WriteHeader, the stored parameters or the exception. DecodeExtensions does not take back an
 * earlier match, so each table case and each bad offer gets a new set. The frame test then shows
 * that header bits and payloads depend on what was negotiated before.
 */
#include "websockets/core/qirWebSocket_Extensions.h"

#include <gtest/gtest.h>

#include "websockets/core/qirBase_Helpers.h"

namespace qir {
namespace {

// SetMode passes the mode to both members; the two flags decide which extension may match an offer
// at all.
void ServerSet(TqirWSExtensions& set, bool perMessage, bool deflateFrame) {
  set.SetMode(TwsApplicationMode::appServer);
  set.PerMessage_Deflate.Enabled = perMessage;
  set.DeflateFrame.Enabled = deflateFrame;
}

// Starts from an empty list, so the result holds exactly the lines that WriteHeader added.
std::vector<std::string> Answer(const TqirWSExtensions& set) {
  std::vector<std::string> lines;
  set.WriteHeader(lines);
  return lines;
}

TEST(TqirWSExtensions, ServerNegotiation) {
  struct Case {
    const char* name;
    bool perMessage, deflateFrame;
    const char* offer;
    std::vector<std::string> answer;
  };
  // The two cases that offer both names show that order counts, because deflate-frame is tried
  // only while permessage-deflate is inactive. With deflate-frame first, both match and give two
  // lines, permessage-deflate in front because WriteHeader fixes that order; the other way round
  // gives one line.
  const Case cases[] = {
      {"bare window parameter answered with the value", true, false, "permessage-deflate; client_max_window_bits",
       {"Sec-WebSocket-Extensions: permessage-deflate;client_max_window_bits=15"}},
      {"RFC spelling of the server window is ignored", true, false,
       "permessage-deflate; server_max_window_bits=10", {"Sec-WebSocket-Extensions: permessage-deflate"}},
      {"library spelling of the server window is taken", true, false,
       "permessage-deflate; serv_max_window_bits=10; client_no_context_takeover",
       {"Sec-WebSocket-Extensions: permessage-deflate;serv_max_window_bits=10;client_no_context_takeover"}},
      {"both offered, deflate-frame first: both active", true, true, "x-webkit-deflate-frame, permessage-deflate",
       {"Sec-WebSocket-Extensions: permessage-deflate", "Sec-WebSocket-Extensions: x-webkit-deflate-frame"}},
      {"permessage first: deflate-frame stays off", true, true, "permessage-deflate, x-webkit-deflate-frame",
       {"Sec-WebSocket-Extensions: permessage-deflate"}},
      {"deflate-frame survives a later unknown item", false, true, "X-WebKit-Deflate-Frame, foo",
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
    // The expected lines also give the expected flags: no answer means that nothing was negotiated
    // and no compression is on.
    EXPECT_EQ(set.ExtensionNegotiated(), !tc.answer.empty());
    EXPECT_EQ(set.Compression(), !tc.answer.empty());
  }
}

TEST(TqirWSExtensions, ParametersAreTakenOver) {
  TqirWSExtensions set;
    ServerSet(set, true, false);
  // Only what the offer names may change: the client window goes from 15 to 9 and one takeover
  // flag is set, while the server window and the client flag keep their defaults.
  set.DecodeExtensions("permessage-deflate; client_max_window_bits=9; server_no_context_takeover");
  EXPECT_EQ(set.PerMessage_Deflate.ClientMaxWindowBits(), 9);
  EXPECT_EQ(set.PerMessage_Deflate.ServerMaxWindowBits(), 15);
  EXPECT_TRUE(set.PerMessage_Deflate.ServerNoContextTakeOver);
  EXPECT_FALSE(set.PerMessage_Deflate.ClientNoContextTakeOver);
  EXPECT_EQ(set.List(), std::vector<std::string>{"permessage-deflate"});
}

TEST(TqirWSExtensions, InvalidParametersRaise) {
  // 16 and 7 are the first values beyond each end of the range 8 to 15, one tried on the client
  // window and one on the server window.
  for (const char* offer : {"permessage-deflate; client_max_window_bits=16", "permessage-deflate; serv_max_window_bits=7"}) {
    TqirWSExtensions set;
    ServerSet(set, true, false);
    try {
      set.DecodeExtensions(offer);
      // Reached only when nothing was thrown; ADD_FAILURE records that and lets the loop go on to
      // the next offer.
      ADD_FAILURE() << offer;
    } catch (const std::runtime_error& e) {
      // With start position 0, rfind can match only at the very beginning, so this tests the
      // prefix and leaves the reported number open.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid Value for WindowBits ", 0), 0u) << e.what();
    }
  }
  TqirWSExtensions set;
    ServerSet(set, true, false);
  // "x" fails in the number conversion, before the range check is reached, hence the other
  // exception type.
  EXPECT_THROW(set.DecodeExtensions("permessage-deflate; client_max_window_bits=x"), EConvertError);
  TqirWSExtension_DeflateFrame df;
  EXPECT_THROW(df.SetWindowBits(16), std::runtime_error);
  EXPECT_NO_THROW(df.SetWindowBits(8));
  EXPECT_EQ(df.WindowBits(), 8);
}

TEST(TqirWSExtensions, ClientOffer) {
  TqirWSExtensions set;
  set.SetMode(TwsApplicationMode::appClient);
  set.PerMessage_Deflate.Enabled = true;
  set.DeflateFrame.Enabled = true;
  // A client offers whatever is enabled, so both lines appear although nothing has been negotiated
  // yet.
  EXPECT_EQ(Answer(set), (std::vector<std::string>{"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
                                                   "Sec-WebSocket-Extensions: x-webkit-deflate-frame"}));
  set.PerMessage_Deflate.SetClientMaxWindowBits(10);
  set.PerMessage_Deflate.SetServerMaxWindowBits(12);
  set.PerMessage_Deflate.ClientNoContextTakeOver = true;
  set.DeflateFrame.Enabled = false;
  // Settings follow the fixed offer text in the order client window, client takeover, server
  // window. The server takeover flag is off and adds nothing.
  EXPECT_EQ(Answer(set), std::vector<std::string>{"Sec-WebSocket-Extensions: permessage-deflate; "
                                                  "client_max_window_bits;client_max_window_bits=10;"
                                                  "client_no_context_takeover;serv_max_window_bits=12"});
  // The server's answer read back on the client.
  set.DecodeExtensions("permessage-deflate;client_max_window_bits=11");
  EXPECT_TRUE(set.PerMessage_Deflate.Active());
  // The 11 from the answer replaces the configured 10, so a client's own setting is only the
  // starting point of the negotiation.
  EXPECT_EQ(set.PerMessage_Deflate.ClientMaxWindowBits(), 11);
}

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
  // conn negotiated on its own copy. If the flag reached the component's set, every later copy
  // would have to be checked for it as well.
  EXPECT_FALSE(component.Compression()) << "the component's set never negotiates";
  TqirWSExtensions other;
  other.Assign(component);
  EXPECT_FALSE(other.Compression());
  // A single extension is not a set, so the type check in Assign fails and the error is raised.
  EXPECT_THROW(other.Assign(TqirWSExtension_DeflateFrame()), EConvertError);
}

TEST(TqirWSExtensions, FrameHeaderBitsAndPassThrough) {
  TqirWSExtensions set;
    ServerSet(set, true, false);
  // 0x81 is a final text frame. Once the extension is active, 0x81 | 0x40 gives 0xC1.
  uint8_t b = 0x81;
  set.EncodeHeader(b);
  EXPECT_EQ(b, 0x81) << "nothing negotiated: no RSV1";
  set.DecodeExtensions("permessage-deflate");
  set.EncodeHeader(b);
  EXPECT_EQ(b, 0xC1);
  set.DecodeHeader(0xC1);
  EXPECT_TRUE(set.PerMessage_Deflate.MessageCompressed());
  // The mark describes the latest header only, so a frame without RSV1 has to clear what the frame
  // before it left.
  set.DecodeHeader(0x81);
  EXPECT_FALSE(set.PerMessage_Deflate.MessageCompressed());
  // Compression is not built yet: payloads pass unchanged.
  plat::MemoryStream s(std::string("payload"));
  set.WriteStream(s);
  // Marks the message as compressed so that ReadStream really reaches the extension; with RSV1
  // clear it would skip the payload and the check would show less.
  set.DecodeHeader(0xC1);
  set.ReadStream(s);
  EXPECT_EQ(s.bytes(), "payload");
}

}  // namespace
}  // namespace qir
