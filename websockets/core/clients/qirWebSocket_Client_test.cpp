/*
 * Checks the client without a network: how a URL is taken apart, the values a new client starts
 * with, the random handshake key, the refusal of control characters, and the lines of the upgrade
 * request. The tests build their own client or connection objects and share no state, so they can
 * run in any order.
 */
#include "websockets/core/clients/qirWebSocket_Client.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/runtime/Crypto.h"
#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {
namespace {

// Each row gives a URL and what SetURL must make of it. Only "wss" and "tcps" turn TLS on and
// bring port 443; the other schemes here, "https" included, default to 80. The "tcp" schemes clear
// RFC6455, and a missing path becomes "/".
TEST(WSClientURL, SchemesPortsAndParameters) {
  struct Case {
    const char* url;
    bool tls;
    int port;
    bool rfc6455;
    const char* host;
    const char* parameters;
  };
  const Case cases[] = {
      {"https://example.org", false, 80, true, "example.org", "/"},
      {"wss://example.org", true, 443, true, "example.org", "/"},
      {"ws://h:8080/chat", false, 8080, true, "h", "/chat"},
      {"tcp://h:5000/x?y=1", false, 5000, false, "h", "/x?y=1"},
      {"tcps://h/x", true, 443, false, "h", "/x"},
      {"WSS://h", false, 80, true, "h", "/"},  // schemes compare case-sensitively
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TqirWSClient client;
    client.SetURL(c.url);
    EXPECT_EQ(client.TLS, c.tls);
    EXPECT_EQ(client.Port, c.port);
    EXPECT_EQ(client.Specifications().RFC6455, c.rfc6455);
    EXPECT_EQ(client.Host, c.host);
    EXPECT_EQ(client.Options.Parameters(), c.parameters);
  }
  TqirWSClient client;
  // A port with trailing letters must raise an error and not be read as 8.
  EXPECT_THROW(client.SetURL("ws://h:8x/"), EConvertError);
}

TEST(WSClientDefaults, AsConstructed) {
  TqirWSClient c;
  EXPECT_EQ(c.Port, 80);
  EXPECT_FALSE(c.TLS);
  EXPECT_EQ(c.WatchDog.Interval, 10);
  EXPECT_EQ(c.Proxy.Port, 8080);
  EXPECT_EQ(c.ReadTimeout, -1);
  EXPECT_FALSE(c.Options.CleanDisconnect);
  EXPECT_TRUE(c.Options.RaiseDisconnectExceptions);
  EXPECT_TRUE(c.Authentication.URL.Enabled);
  EXPECT_FALSE(c.Authentication.Enabled);
  EXPECT_EQ(c.Authentication.Token.AuthName, "Bearer");
  EXPECT_EQ(c.Extensions().Mode(), TwsApplicationMode::appClient);
  EXPECT_FALSE(c.GetSpecifications().Drafts.Hixie76);
  // Connecting without a host set must report false, not throw.
  EXPECT_FALSE(c.Connect(0));
  EXPECT_FALSE(c.GetActive());
}

// 2000 keys of 16 bytes give 32000 bytes, about 125 for each of the 256 values, so a value missing
// by chance is practically impossible. The same holds for two equal keys of 128 random bits.
TEST(WSClientKey, SixteenRandomBytesOfEveryValue) {
  std::set<std::string> keys;
  std::set<int> values;
  for (int i = 0; i < 2000; ++i) {
    const std::string key = NewWebSocketKey();
    const TBytes bytes = DecodeBase64Bytes(key);
    ASSERT_EQ(bytes.size(), 16u) << key;
    for (unsigned char b : bytes) values.insert(b);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 2000u);
  // 32000 bytes: every value turns up, 255 too.
  EXPECT_EQ(values.size(), 256u);
  EXPECT_TRUE(values.count(255));
}

TEST(WSClientRequest, ControlCharactersAreRefused) {
  // The string with the NUL needs its length of 3; without it the constructor would stop after
  // "a".
  for (const std::string& bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\tb"), std::string("a\0b", 3),
                                 std::string("a\x7f"), std::string("\x1b[0m")}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(CheckRequestText(bad, "Origin"), TqirWSException);
  }
  // Percent-encoded line breaks are plain printable text and must pass, as must UTF-8 bytes above
  // 0x7f.
  for (const char* good : {"", "https://app.example", "/path?a=%0D%0A", "caf\xc3\xa9", "Bearer x.y-z"})
    EXPECT_NO_THROW(CheckRequestText(good, "Origin"));
}

TEST(WSClientRequest, HeaderLinesInOrder) {
  TqirWSConnectionClient c;
  c.Host = "example.org";
  c.Port = 8080;
  // Given without a leading slash, which the request line below must show added.
  c.Options.SetParameters("chat?x=1");
  c.SetProtocol("a,b");
  c.Authentication.Enabled = true;
  c.Authentication.Basic.Enabled = true;
  c.Authentication.User = "u";
  c.Authentication.Password = "p";
  const auto h = c.BuildRequest();
  // An assertion that ends the test, because the indexes below would otherwise run past the end.
  ASSERT_GE(h.size(), 9u);
  EXPECT_EQ(h[0], "GET /chat?x=1 HTTP/1.1");
  EXPECT_EQ(h[1], "Host: example.org:8080");
  EXPECT_EQ(h[2], "Upgrade: websocket");
  EXPECT_EQ(h[3], "Connection: Upgrade");
  // Key() returns the key of the latest BuildRequest, so this has to be compared before the second
  // call at the end.
  EXPECT_EQ(h[4], "Sec-WebSocket-Key: " + c.Key());
  EXPECT_EQ(h[5], "Origin: example.org");
  EXPECT_EQ(h[6], "Sec-WebSocket-Protocol: a,b");
  // "dTpw" is the Base64 form of "u:p".
  EXPECT_EQ(h[7], "Authorization: Basic dTpw");
  // Checked from the back, since extension lines may stand between the authorization and the
  // version.
  EXPECT_EQ(h.back(), "Sec-WebSocket-Version: 13");
  c.Port = 443;
  EXPECT_EQ(c.BuildRequest()[1], "Host: example.org");
}

}  // namespace
}  // namespace qir
