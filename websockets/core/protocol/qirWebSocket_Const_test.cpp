/*
 * Checks the message tables from the caller's side: placeholders filled, no identifier without a
 * text, and the text intact inside the exception. Expected texts are spelled out in full, so an
 * entry that slipped to a neighbouring identifier shows up as a wrong text.
 */
#include "websockets/core/protocol/qirWebSocket_Const.h"

#include <gtest/gtest.h>

#include "websockets/core/protocol/qirHTTP2_Const.h"

namespace qir {
namespace {

// The cases are spread from the first identifier to the last, so a text added or dropped between
// two of them shifts the later one and fails.
TEST(MessageTable, TextsWithArguments) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {WSMessage(TqirWSMsg::ControlMessageFragmented), "Control Message must not be fragmented"},
      {WSMessage(TqirWSMsg::InvalidControlOpCode), "Invalid Control OptCode"},
      {WSMessage(TqirWSMsg::ControlFrameTooLong),
       "Control frames are only allowed to have payload up to and including 125 octets"},
      {WSMessage(TqirWSMsg::WriteMessageError, "Broken pipe"), "Error writing message Broken pipe."},
      {WSMessage(TqirWSMsg::DeflatingFrameError, "data error"), "Error Deflating Frame: data error"},
      {WSMessage(TqirWSMsg::InflatingFrameError, "stream end"), "Error Inflating Frame: stream end"},
      {WSMessage(TqirWSMsg::InvalidWindowBits, 16), "Invalid Value for WindowBits 16"},
      {WSMessage(TqirWSMsg::APINotSupported, "webauthn"), "Error API: webauthn not supported."},
      {WSMessage(TqirWSMsg::OriginNotAllowed, "https://evil.example"), "Origin https://evil.example not allowed"},
      {WSMessage(TqirWSMsg::ProtocolNotSupported, "mqtt"), "Error Protocol: mqtt not supported."},
      {WSMessage(TqirWSMsg::ClientProtocolNotSupported, "wamp"), "Protocol not supported wamp."},
      {WSMessage(TqirWSMsg::IOHandlerNotAvailable, "iohIOCP"), "The IOHandler iohIOCP is not available."},
      {WSMessage(TqirWSMsg::HeaderWebSocketVersion), "Error Decoding Header: WebSocket Version"},
      {WSMessage(TqirWSMsg::HTTP2StatusNot200), "Error reading Frame Headers: status <> 200"},
      {WSMessage(TqirWSMsg::AuthenticationDenied), "Authentication Denied"},
      {HTTP2Message(TqirHTTP2Msg::FirstFrameNotSettings), "First frame received must be settings."},
      {HTTP2Message(TqirHTTP2Msg::ALPNNotSupported), "ALPN h2 is not supported."},
      {HTTP2Message(TqirHTTP2Msg::CannotConnect), "Cannot connect to server."},
  };
  // EXPECT_EQ goes on after a mismatch, so one run lists every wrong text.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(MessageTable, EveryEntryHasText) {
  // Printing i on failure tells which identifier lacks its text.
  for (int i = 0; i < static_cast<int>(TqirWSMsg::Count_); ++i)
    EXPECT_FALSE(WSMessageText(static_cast<TqirWSMsg>(i)).empty()) << i;
  // Count_ is one past the last text and takes the out-of-range branch.
  EXPECT_TRUE(WSMessageText(TqirWSMsg::Count_).empty());
}

// Caught as std::exception, so handlers that do not know TqirWSException still get the formatted
// text.
TEST(MessageTable, ExceptionCarriesText) {
  try {
    throw TqirWSException(WSMessage(TqirWSMsg::OriginNotAllowed, "x"));
  } catch (const std::exception& e) {
    // what() returns a char pointer; EXPECT_STREQ compares the characters, where EXPECT_EQ would
    // compare addresses.
    EXPECT_STREQ(e.what(), "Origin x not allowed");
  }
}

}  // namespace
}  // namespace qir
