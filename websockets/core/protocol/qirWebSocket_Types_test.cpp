/*
 * Pins the text names and ordinals of the protocol enums and checks that each listed enum's name
 * table agrees with its lookup functions. The first test fixes chosen names and numbers by hand,
 * including lookups that must fail. The second sends whole tables through one template, name to
 * value and back, so a name listed twice shows up there, while a consistent renumbering can show
 * up only in the hand-written values.
 */
#include "websockets/core/protocol/qirWebSocket_Types.h"

#include <gtest/gtest.h>

namespace qir {
namespace {

// Stored settings name values; fields store ordinals. Both must stay put.
TEST(WebSocketTypes, NamesAndOrdinalsAreStable) {
  EXPECT_EQ(EnumFromName<TwsNotifyEvent>("neNoSync"), TwsNotifyEvent::neNoSync);
  EXPECT_EQ(EnumFromName<TwsQueueMsgLevels>("qmNone"), TwsQueueMsgLevels::qmNone);
  // Lookup ignores letter case, so the all-capitals spelling finds the value; the next check shows
  // that a name one letter short is not accepted as a prefix.
  EXPECT_EQ(EnumFromName<TwsFragmentedMessages>("FRGONLYBUFFER"), TwsFragmentedMessages::frgOnlyBuffer);
  EXPECT_EQ(EnumFromName<TwsFragmentedMessages>("frgOnlyBuffe"), std::nullopt);
  EXPECT_EQ(EnumFromName<TwsTLSVersions>(""), std::nullopt);

  EXPECT_EQ(EnumOrdinal(TOpcode::opContinuation), 0);
  EXPECT_EQ(EnumOrdinal(TOpcode::opClose), 3);
  EXPECT_EQ(EnumOrdinal(TOpcode::opNone), 6);
  EXPECT_EQ(EnumOrdinal(TwsTransport::trpHTTP3), 11);
  EXPECT_EQ(EnumOrdinal(TwsTLSVersions::tls1_3), 4);
  EXPECT_EQ(EnumOrdinal(TqirSChannelVerifyError::ecCertChainPolicySSLRole), 19);
  EXPECT_EQ(EnumName(TwsNotifyEvent::neSynchronous), "neSynchronous");
  // 7 is one past opNone (6); a value without a name must give empty text.
  EXPECT_EQ(EnumName(static_cast<TOpcode>(7)), "");
  EXPECT_EQ(EnumFromOrdinal<TwsStreaming>(4), TwsStreaming::stmContinueAndLast);
  // 4 is the last streaming ordinal, so 5 and -1 probe both sides of the range.
  EXPECT_EQ(EnumFromOrdinal<TwsStreaming>(5), std::nullopt);
  EXPECT_EQ(EnumFromOrdinal<TwsStreaming>(-1), std::nullopt);
}

template <class E>
void ExpectRoundTrip() {
  const auto& names = EnumNames<E>::names;
  for (size_t i = 0; i < names.size(); ++i) {
    auto v = EnumFromName<E>(names[i]);
    // ASSERT, because the next lines dereference the optional. It leaves only this helper call, so
    // the enums after it are still checked.
    ASSERT_TRUE(v.has_value()) << names[i];
    EXPECT_EQ(static_cast<size_t>(EnumOrdinal(*v)), i) << names[i];
    EXPECT_EQ(EnumName(*v), names[i]);
  }
}

TEST(WebSocketTypes, EveryNameRoundTrips) {
  ExpectRoundTrip<TOpcode>();
  ExpectRoundTrip<TwsSpecification>();
  ExpectRoundTrip<TwsServerType>();
  ExpectRoundTrip<TwsNotifyEvent>();
  ExpectRoundTrip<TwsTransport>();
  ExpectRoundTrip<TwsApplicationMode>();
  ExpectRoundTrip<TwsFragmentedMessages>();
  ExpectRoundTrip<TwsStreaming>();
  ExpectRoundTrip<TwsSSLHandler>();
  ExpectRoundTrip<TwsProxy>();
  ExpectRoundTrip<TwsQueueMsgLevels>();
  ExpectRoundTrip<TwsProtocolMessage>();
  ExpectRoundTrip<TwsIPVersion>();
  ExpectRoundTrip<TwsAuthentication>();
  ExpectRoundTrip<TwsTLSVersions>();
  ExpectRoundTrip<TwsTLSIOHandler>();
  ExpectRoundTrip<TwsOpenSSLAPI>();
  ExpectRoundTrip<TtcpEOFScanBuffer>();
  ExpectRoundTrip<TwsIOHandler>();
  ExpectRoundTrip<TqirSChannelCertStorePath>();
  ExpectRoundTrip<TqirSChannelCertStoreName>();
  ExpectRoundTrip<TwsPostStreamType>();
  ExpectRoundTrip<TwsOpenSSLLibPath>();
  ExpectRoundTrip<TwsOpenSSLSymLinks>();
  ExpectRoundTrip<TqirHeartBeatType>();
  ExpectRoundTrip<TqirHTTPCommandOption>();
  ExpectRoundTrip<TqirSChannelVerifyError>();
}

}  // namespace
}  // namespace qir
