/*
 * Feeds hand-written wire messages to the load balancer client's receive handlers, without a
 * connection, and compares the events they raise with expected strings. Wire hooks a recorder to
 * the callbacks, and the tests that use it then call a handler or a send method and read the two
 * lists of Seen. A text request is three digits giving the byte length of a JSON header, the
 * header, then the text; a binary one is ten digits giving the length of a guid, the guid, then
 * the data. With a guid the request becomes a write, without one a broadcast.
 */
#include "websockets/core/clients/qirWebSocket_LoadBalancer_Client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qir {
namespace {

// Feeds received messages straight into the link's handlers.
class Link : public TqirWSLoadBalancerClient {
 public:
  using TqirWSLoadBalancerClient::DoEventBinary;
  using TqirWSLoadBalancerClient::DoEventFragmented;
  using TqirWSLoadBalancerClient::DoEventMessage;
};

struct Seen {
  std::vector<std::string> log;
  std::vector<std::string> errors;
};

// The callbacks hold s by reference, so it must outlive any event the link raises.
void Wire(Link& l, Seen& s) {
  l.SetOnError([&](const TqirWSConnectionPtr&, const std::string& e) { s.errors.push_back(e); });
  l.SetOnMessage([&](const TqirWSConnectionPtr&, const std::string& t) { s.log.push_back("onmessage " + t); });
  l.SetOnWriteDataText([&](const std::string& g, const std::string& t) { s.log.push_back("write " + g + " " + t); });
  l.SetOnBroadCastText(
      [&](const std::string& t, const std::string& ch, const std::string& p, const std::string& ex,
          const std::string& in) { s.log.push_back("broadcast " + t + "|" + ch + "|" + p + "|" + ex + "|" + in); });
  l.SetOnWriteDataBinary([&](const std::string& g, plat::MemoryStream& st) {
    s.log.push_back("binwrite " + g + " " + std::string(st.view()) + " @" + std::to_string(st.position()));
  });
  l.SetOnBroadCastBinary([&](plat::MemoryStream& st, const std::string& ch, const std::string&, const std::string&,
                             const std::string&, int32_t size, TwsStreaming mode) {
    // Channel and size are joined without a space, so an empty channel leaves just the size.
    s.log.push_back("binbroadcast " + std::to_string(st.size()) + " @" + std::to_string(st.position()) + " " + ch +
                    std::to_string(size) + (mode == TwsStreaming::stmNone ? " none" : " other"));
  });
}

TEST(LoadBalancerClient, Defaults) {
  Link l;
  EXPECT_EQ(l.Options.Parameters(), "/qir@load_balancer_client");
}

TEST(LoadBalancerClient, ReceivedRequestsRaiseTheirEvent) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"(066{"guid":"g1","channel":"","protocol":"","include":"","exclude":""}hello)", "write g1 hello"},
      {R"(070{"guid":"g1","channel":"news","protocol":"","include":"","exclude":""}hi)", "write g1 hi"},
      {R"(068{"guid":"","channel":"news","protocol":"","include":"","exclude":""}hi)", "broadcast hi|news|||"},
      {R"(064{"guid":"","channel":"","protocol":"","include":"","exclude":""})", "broadcast ||||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Link l;
    Seen s;
    Wire(l, s);
    l.DoEventMessage(nullptr, c.in);
    // Stops here on a wrong count, as s.log[0] needs an entry.
    ASSERT_EQ(s.log.size(), 1u);
    EXPECT_EQ(s.log[0], c.want);
    EXPECT_TRUE(s.errors.empty());
  }
}

TEST(LoadBalancerClient, BinaryRequests) {
  Link l;
  Seen s;
  Wire(l, s);
  plat::MemoryStream w(std::string("0000000002abxyz"));
  l.DoEventBinary(nullptr, w);
  plat::MemoryStream b(std::string("0000000000xyz"));
  l.DoEventBinary(nullptr, b);
  ASSERT_EQ(s.log.size(), 2u);
  EXPECT_EQ(s.log[0], "binwrite ab xyz @0");
  // 13 is the whole stream, ten digits and three data bytes, and @10 is where the data starts; the
  // 0 after it is the size argument.
  EXPECT_EQ(s.log[1], "binbroadcast 13 @10 0 none");
  // The received stream itself is not changed.
  EXPECT_EQ(w.bytes(), "0000000002abxyz");
}

TEST(LoadBalancerClient, MalformedMessagesGoToTheErrorEvent) {
  Link l;
  Seen s;
  Wire(l, s);
  l.DoEventMessage(nullptr, "qir@lb@server@ready");
  l.DoEventMessage(nullptr, "999{}");
  // The header is 11 bytes long, so a length of 10 cuts off its closing brace.
  l.DoEventMessage(nullptr, R"(010{"guid":""})");
  plat::MemoryStream shortBin(std::string("12345"));
  l.DoEventBinary(nullptr, shortBin);
  // The prefix asks for a guid of 99 bytes where two follow.
  plat::MemoryStream pastEnd(std::string("0000000099ab"));
  l.DoEventBinary(nullptr, pastEnd);
  plat::MemoryStream frag(std::string("not a request"));
  l.DoEventFragmented(nullptr, frag, TOpcode::opText, false);
  EXPECT_TRUE(s.log.empty());
  EXPECT_EQ(s.errors.size(), 6u);
}

TEST(LoadBalancerClient, RefusedSends) {
  Link l;
  Seen s;
  Wire(l, s);
  plat::MemoryStream data(std::string("xyz"));
  EXPECT_FALSE(l.Broadcast(data, "news", "", "", ""));
  EXPECT_FALSE(l.Broadcast(data, "", "chat", "", ""));
  EXPECT_FALSE(l.Broadcast(data, "", "", "g1", ""));
  EXPECT_FALSE(l.Broadcast(data, "", "", "", "g2"));
  EXPECT_EQ(s.errors.size(), 4u);
  // The channel alone has 1000 characters, so a header holding it is longer than 999, the most
  // three digits can state.
  EXPECT_FALSE(l.Broadcast("t", std::string(1000, 'c'), "", "", ""));
  EXPECT_EQ(s.errors.size(), 5u);
  // Not connected: nothing is sent, nothing reported, the stream is kept.
  EXPECT_FALSE(l.WriteData("g1", data));
  EXPECT_FALSE(l.WriteData("g1", "text"));
  EXPECT_EQ(s.errors.size(), 5u);
  EXPECT_EQ(data.bytes(), "xyz");
}

}  // namespace
}  // namespace qir
