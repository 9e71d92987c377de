/*
 * Drives the Socket.IO component directly, without a socket: requests built by hand go to
 * DoCustomHTTPRequest, and connection events are called on a recording connection whose frames are
 * then compared. Each test makes its own component, so no sid carries over from one test to the
 * next. The polling tests take the sid out of a handshake body and send it back in later requests,
 * which makes the order of the calls part of what is tested. Options are set before the handshake,
 * connect or SetServer call that reads them.
 */
#include "websockets/server/qirWebSocket_Server_API_SocketIO.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/http/HttpRequestInfo.h"

#include "websockets/core/testing/RecordingConnection.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace qir {
namespace {

using testing::RecordingConnection;

// Reaches the connection events the component would deliver.
class ProbeIO : public TqirWSServer_API_SocketIO {
 public:
  using TqirWSServer_API_SocketIO::DoEventConnect;
  using TqirWSServer_API_SocketIO::DoEventMessage;
};

// Tests that count frames from zero, such as the connect test expecting exactly one, need a fresh
// connection from each call.
std::shared_ptr<RecordingConnection> Conn() {
  auto c = std::make_shared<RecordingConnection>();
  c->SetEnabled(true);
  return c;
}

// Keeps the payloads and drops the frame type; the heartbeat test compares whole frames because
// there the type matters too.
std::vector<std::string> Texts(const RecordingConnection& c) {
  std::vector<std::string> out;
  for (auto& f : c.Frames()) out.push_back(f.payload);
  return out;
}

TqirHTTPResponse Get(ProbeIO& io, const std::string& document, const std::string& query, bool* handled = nullptr,
                     const std::string& address = "192.0.2.1") {
  // The request only points at this local, so it has to outlive the DoCustomHTTPRequest call
  // below. Its remote_ip is the client address under which a new sid is counted.
  plat::HttpRequestInfo raw;
  raw.remote_ip = address;
  TqirHTTPRequest rq;
  rq.Raw = &raw;
  rq.Method = "GET";
  rq.Document = document;
  rq.QueryParams = query;
  TqirHTTPResponse rs;
  const bool h = io.DoCustomHTTPRequest(rq, rs);
  if (handled) *handled = h;
  return rs;
}

// The sid of a polling handshake's body "<n>:0{...}2:40".
std::string HandshakeSid(const std::string& body) {
  // The number before the colon counts the packet type "0" plus the JSON. With intervals 25000 and
  // 20000 the JSON has 96 characters, so the body starts "97:0". Two characters are skipped after
  // the number and the four of "2:40" are left off the end.
  const auto colon = body.find(':');
  const auto json = body.substr(colon + 2, body.size() - colon - 2 - 4);
  EXPECT_EQ(std::to_string(json.size() + 1), body.substr(0, colon));
  EXPECT_EQ(body.substr(colon, 2), ":0");
  EXPECT_EQ(body.substr(body.size() - 4), "2:40");
  // The searched key with its opening quote is 7 characters long, and a sid has 20.
  const auto sidAt = json.find("\"sid\":\"");
  return json.substr(sidAt + 7, 20);
}

TEST(SocketIOAPI, PollingHandshakeThenKnownSid) {
  ProbeIO io;
  io.SocketIO.PingInterval = 25000;
  io.SocketIO.PingTimeout = 20000;
  auto r = Get(io, "/socket.io/", "EIO=4&transport=polling&t=Nx1");
  EXPECT_EQ(r.Code, 200);
  EXPECT_EQ(r.ContentType, "text/plain; charset=UTF-8");
  const auto sid = HandshakeSid(r.Content);
  ASSERT_EQ(sid.size(), 20u);
  EXPECT_NE(r.Content.find("{\"sid\":\"" + sid +
                           "\",\"upgrades\":[\"websocket\"],\"pingInterval\":25000,\"pingTimeout\":20000}"),
            std::string::npos);
  // The sid is accepted as the last query parameter and, in the next request, as the first.
  EXPECT_EQ(Get(io, "/socket.io/", "EIO=4&transport=polling&sid=" + sid).Content, "1:6");
  EXPECT_EQ(Get(io, "/socket.io/", "sid=" + sid + "&EIO=4").Content, "1:6");
}

TEST(SocketIOAPI, OtherDocumentsAndUnknownSids) {
  ProbeIO io;
  bool handled = true;
  // Without the closing slash the path is not the Socket.IO one and is left to others.
  Get(io, "/socket.io", "", &handled);
  EXPECT_FALSE(handled);
  Get(io, "/index.html", "", &handled);
  EXPECT_FALSE(handled);
  // An unknown sid is a whole error answer, not a dropped connection.
  const auto unknown = Get(io, "/socket.io/", "EIO=4&sid=NOPE", &handled);
  EXPECT_TRUE(handled);
  EXPECT_EQ(unknown.Code, 400);
  EXPECT_EQ(unknown.Content, "{\"code\":1,\"message\":\"Session ID unknown\"}");
}

// A flood of handshakes from one address never makes others wait: it
// holds its share, and a full list drops its least recently used sid.
TEST(SocketIOAPI, AHandshakeFloodHoldsItsShareOnly) {
  ProbeIO io;
  io.MaxPollingSessions = 10;
  io.MaxPollingSessionsPerAddress = 3;
  const std::string ann = HandshakeSid(Get(io, "/socket.io/", "EIO=4", nullptr, "192.0.2.1").Content);
  // From the fourth handshake on, each one pushes out an older sid of this same address, so ann's
  // sid from another address is untouched.
  for (int i = 0; i < 1000; ++i) {
    auto r = Get(io, "/socket.io/", "EIO=4", nullptr, "198.51.100.7");
    ASSERT_EQ(r.Code, 200);
  }
  EXPECT_EQ(io.PollingSessionCount("198.51.100.7"), 3);
  // Get falls back to ann's address here. The poll also renews the last use of her sid, moving it
  // behind the three flood sids in the order of removal.
  EXPECT_EQ(Get(io, "/socket.io/", "sid=" + ann).Content, "1:6");
  // Many addresses: the total stays at its bound, newcomers are answered and
  // the least recently used sids go; ann's poll above kept hers recent.
  std::vector<std::string> sids;
  // Four sids are held at this point, ann's and three of the flood, so six more fill the list to
  // exactly 10.
  for (int i = 0; i < 6; ++i) {
    auto r = Get(io, "/socket.io/", "EIO=4", nullptr, "10.0.0." + std::to_string(i));
    ASSERT_EQ(r.Code, 200);
    sids.push_back(HandshakeSid(r.Content));
  }
  EXPECT_EQ(io.PollingSessionCount(), 10);
  EXPECT_EQ(Get(io, "/socket.io/", "sid=" + ann).Content, "1:6");
  // The eleventh sid comes from an address that holds none, so the total bound decides: the oldest
  // one, left from the flood, goes. That is why ann and all six newcomers can still poll.
  EXPECT_EQ(Get(io, "/socket.io/", "EIO=4", nullptr, "10.0.1.1").Code, 200);
  EXPECT_EQ(io.PollingSessionCount(), 10);
  for (auto& sid : sids) EXPECT_EQ(Get(io, "/socket.io/", "sid=" + sid).Content, "1:6");
}

TEST(SocketIOAPI, UnusedSidsExpire) {
  ProbeIO io;
  io.SocketIO.PingInterval = 40;
  io.SocketIO.PingTimeout = 40;
  io.MaxPollingSessions = 1;
  const auto sid = HandshakeSid(Get(io, "/socket.io/", "EIO=4").Content);
  // The sids live 40 + 40 = 80 ms unused; 200 ms leaves a wide margin on a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // An expired sid gets the same 400 as one that never existed.
  EXPECT_EQ(Get(io, "/socket.io/", "sid=" + sid).Code, 400);
  EXPECT_EQ(io.PollingSessionCount(), 0);
  // The expired one no longer counts against the cap.
  EXPECT_EQ(Get(io, "/socket.io/", "EIO=4").Code, 200);
}

TEST(SocketIOAPI, MessagesAndTheirAnswers) {
  ProbeIO io;
  std::vector<std::vector<std::string>> events;
  io.SetOnSocketIOJSONMessage([&](void*, const TqirWSConnectionPtr&, const std::string& header, const std::string& json,
                                  const std::string& raw) {
    events.push_back({header, json, raw});
  });
  struct Case {
    std::string in;
    std::vector<std::string> out;
    std::vector<std::vector<std::string>> events;
  };
  // Made before the table, because the expected answer to "40" holds the first 20 characters of
  // this connection's Guid.
  auto c = Conn();
  const std::vector<Case> cases = {
      {"2probe", {"3probe"}, {}},
      {"2", {"3"}, {}},
      {"3", {}, {}},
      {"40", {"40{\"sid\":\"" + c->Guid().substr(0, 20) + "\"}"}, {}},
      {"42[\"chat\",\"hi\"]", {}, {{"42", "[\"chat\",\"hi\"]", "42[\"chat\",\"hi\"]"}}},
      {"42/admin,7[\"x\"]", {}, {{"42/admin,7", "[\"x\"]", "42/admin,7[\"x\"]"}}},
      {"42 no array", {}, {}},
      {"41", {}, {}},
  };
  for (const auto& k : cases) {
    // All cases share one connection, so the frames of earlier cases are counted first and cut off
    // before comparing.
    const auto before = Texts(*c).size();
    events.clear();
    io.DoEventMessage(c, k.in);
    auto texts = Texts(*c);
    texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(texts, k.out) << k.in;
    EXPECT_EQ(events, k.events) << k.in;
  }
}

TEST(SocketIOAPI, ConnectSendsTheOpenPacketUnlessPolling) {
  ProbeIO io;
  io.SocketIO.PingInterval = 1000;
  io.SocketIO.PingTimeout = 2000;
  auto c = Conn();
  io.DoEventConnect(c);
  auto texts = Texts(*c);
  ASSERT_EQ(texts.size(), 1u);
  const auto& open = texts[0];
  // The prefix is 9 characters and the sid 20, so the rest of the packet starts at 29. Its
  // upgrades list is empty, unlike the polling handshake's, which offers "websocket".
  ASSERT_EQ(open.substr(0, 9), "0{\"sid\":\"");
  EXPECT_EQ(open.substr(29), "\",\"upgrades\":[],\"pingInterval\":1000,\"pingTimeout\":2000}");
  // The option is read at each connect, so changing it on the same component is enough for the
  // next connection.
  io.SocketIO.Polling = true;
  auto d = Conn();
  io.DoEventConnect(d);
  EXPECT_TRUE(d->Frames().empty());
}

TEST(SocketIOAPI, ServerHeartbeatFollowsThePingInterval) {
  // Declared outside the block so that the server outlives the component attached to it.
  TqirWebSocketServer server;
  {
    ProbeIO io;
    io.SocketIO.PingInterval = 25000;
    io.SetServer(&server);
    EXPECT_TRUE(server.HeartBeat().Enabled);
    // The option is in milliseconds and the heartbeat in whole seconds: 25000 becomes 25.
    EXPECT_EQ(server.HeartBeat().Interval, 25);
    EXPECT_EQ(server.HeartBeat().Timeout, 0);
    auto c = Conn();
    io.KeepAlive(c, "ignored");
    ASSERT_EQ(c->Frames().size(), 1u);
    EXPECT_EQ(c->Frames()[0], (testing::RecordedFrame{'T', "2"}));
  }
  TqirWebSocketServer other;
  ProbeIO io;
  io.SocketIO.PingInterval = 500;  // below one second: no heartbeat
  io.SetServer(&other);
  EXPECT_FALSE(other.HeartBeat().Enabled);
}

TEST(SocketIOAPI, AssignCopiesTheOptions) {
  TqirWSSocketIO_Options a, b;
  // All three values differ from the defaults, so a field left out of Assign would show.
  a.PingInterval = 1;
  a.PingTimeout = 2;
  a.Polling = true;
  b.Assign(a);
  EXPECT_EQ(b.PingInterval, 1);
  EXPECT_EQ(b.PingTimeout, 2);
  EXPECT_TRUE(b.Polling);
}

}  // namespace
}  // namespace qir
