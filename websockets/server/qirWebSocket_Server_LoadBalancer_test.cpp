// The server's side of the load-balancer link against a balancer made of the
// library's own server: what the server announces and when, what goes
// through the link and what stays local, and the balancer's requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "websockets/core/clients/qirWebSocket_Client.h"
#include "websockets/server/qirWebSocket_Server.h"

namespace qir {
namespace {

using namespace std::chrono_literals;

// Calls f about every 5 ms until it returns true or the limit passes, and returns the last answer.
// f runs many times, so it must bear repeating; some callers also let it store what it found in a
// captured variable.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more try after the deadline: a condition that came true during the last sleep still
  // counts, and f runs at least once even with a limit of 0.
  return f();
}

// Messages received on one side, in order; binary ones as "bin:" + bytes.
class Inbox {
 public:
  void Add(std::string m) {
    std::lock_guard l(mu_);
    got_.push_back(std::move(m));
  }
  // Returns a copy made under the lock, so a test can walk through it while handlers go on adding
  // messages.
  std::vector<std::string> All() {
    std::lock_guard l(mu_);
    return got_;
  }
  size_t Size() {
    std::lock_guard l(mu_);
    return got_.size();
  }
  // Waits until aCount messages came.
  std::vector<std::string> Wait(size_t aCount) {
    // The result of the wait is dropped: after a time-out the list is simply shorter than aCount.
    // It can also be longer, since more messages may come before All() takes the lock again. Tests
    // therefore compare the whole list or check its size.
    Eventually([&] { return Size() >= aCount; });
    return All();
  }
  void Clear() {
    std::lock_guard l(mu_);
    got_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

// A balancer: records what its one link sends and sends requests back.
class Balancer : public TqirWebSocketServer {
 public:
  Balancer() {
    SetNotifyEvents(TwsNotifyEvent::neNoSync);
    // Port 0 here and in the binding lets the system pick a free port; Listen() reads back which
    // one it was.
    SetPort(0);
    Bindings() = {{"127.0.0.1", 0}};
    SetOnConnect([this](const TqirWSConnectionPtr& c) {
      std::lock_guard l(mu_);
      link_ = c;
      ++links;
    });
    SetOnDisconnect([this](const TqirWSConnectionPtr& c, int32_t) {
      std::lock_guard l(mu_);
      // Only the current link is forgotten. If a new link is stored before the old one's
      // disconnect is reported, the late report must not clear the new one.
      if (link_ == c) link_.reset();
    });
    SetOnMessage([this](const TqirWSConnectionPtr&, const std::string& t) { inbox.Add(t); });
    SetOnBinary(
        [this](const TqirWSConnectionPtr&, plat::MemoryStream& d) { inbox.Add("bin:" + std::string(d.view())); });
  }
  // Runs while inbox, mu_ and link_ still exist. The handlers use them, and C++ destroys them
  // before the base class destructor starts.
  ~Balancer() override { DestroyServer(); }
  void Listen() {
    SetActive(true);
    port = ActiveBindings().front().port;
    // Keeps the port of the first start. Tests stop the balancer and start it again, and the
    // server under test goes on dialling the port it was given at construction.
    SetPort(port);
    Bindings() = {{"127.0.0.1", static_cast<uint16_t>(port)}};
  }
  bool Linked() {
    std::lock_guard l(mu_);
    return link_ != nullptr;
  }
  // Needs a link: link_ is used without a null check, so tests call WaitReady first. The lock
  // keeps the disconnect handler from resetting link_ during the write.
  void Send(const std::string& aText) {
    std::lock_guard l(mu_);
    link_->WriteData(aText);
  }
  void SendBinary(const std::string& aBytes) {
    plat::MemoryStream s(aBytes);
    std::lock_guard l(mu_);
    link_->WriteData(s, 0, TwsStreaming::stmNone);
  }

  Inbox inbox;
  int port = 0;
  // Counts every link ever made and is not reduced on disconnect, so a reconnect shows as 2.
  std::atomic<int> links{0};

 private:
  std::mutex mu_;
  TqirWSConnectionPtr link_;
};

// The server under test: "subscribe:CHANNELS" subscribes the sender.
class LBServer : public TqirWebSocketServer {
 public:
  explicit LBServer(int aBalancerPort) {
    SetNotifyEvents(TwsNotifyEvent::neNoSync);
    SetPort(0);
    Bindings() = {{"127.0.0.1", 0}};
    LoadBalancer.Enabled = true;
    LoadBalancer.Host = "127.0.0.1";
    LoadBalancer.Port = aBalancerPort;
    // A fixed Guid lets the tests compare the first announcement as a literal string.
    LoadBalancer.Guid = "srv-1";
    SetOnMessage([](const TqirWSConnectionPtr& c, const std::string& t) {
      // rfind with position 0 matches only at the start, and 10 is the length of "subscribe:".
      // "subscribe:news,sport" thus subscribes to "news,sport".
      if (t.rfind("subscribe:", 0) == 0) c->DoSubscribe(t.substr(10));
    });
    SetOnLoadBalancerConnect([this](const TqirWSConnectionPtr&) { ++lbConnects; });
    SetOnLoadBalancerDisconnect([this](const TqirWSConnectionPtr&, int32_t) { ++lbDisconnects; });
    SetOnLoadBalancerError([this](void*, const std::string& e) { errors.Add(e); });
  }
  ~LBServer() override { DestroyServer(); }
  int BoundPort(size_t i = 0) {
    auto b = ActiveBindings();
    return b.size() > i ? b[i].port : 0;
  }
  // The Guid of the connection that is not in aKnown, once its handshake is done.
  std::string NewGuid(const std::vector<std::string>& aKnown = {}) {
    std::string guid;
    // Callers connect one client at a time and pass the Guids they already have, so that one
    // candidate is left; with several, the last in the list would win. After a time-out the result
    // is empty.
    Eventually([&] {
      for (auto& c : Connections())
        if (c->Enabled() && std::find(aKnown.begin(), aKnown.end(), c->Guid()) == aKnown.end()) guid = c->Guid();
      return !guid.empty();
    });
    return guid;
  }
  std::atomic<int> lbConnects{0}, lbDisconnects{0};
  Inbox errors;
};

struct Client {
  explicit Client(int aPort) {
    c.SetNotifyEvents(TwsNotifyEvent::neNoSync);
    c.Host = "127.0.0.1";
    c.Port = aPort;
    c.SetOnMessage([this](const TqirWSConnectionPtr&, const std::string& t) { inbox.Add(t); });
    c.SetOnBinary(
        [this](const TqirWSConnectionPtr&, plat::MemoryStream& d) { inbox.Add("bin:" + std::string(d.view())); });
  }
  // inbox is declared after c and so is destroyed before it. The client has to stop here, while
  // its handlers still have an inbox to write to.
  ~Client() { c.SetActive(false); }
  TqirWSClient c;
  Inbox inbox;
};

// The exact text expected at the balancer. Tests compare whole strings, so key order and spacing
// matter: active is a bare true or false, and a connection without subscriptions has an empty
// channel.
std::string ConnMsg(bool aActive, const std::string& aGuid, const std::string& aChannel = "") {
  return std::string(R"({"method":"qir@lb@client@connection","active":)") + (aActive ? "true" : "false") +
         R"(,"guid":")" + aGuid + R"(","ip":"127.0.0.1","channel":")" + aChannel + R"(","protocol":""})";
}

std::string Binding(const std::string& aProtocol, const std::string& aHost, int aPort, bool aSSL) {
  return R"({"method":"qir@lb@server@binding","protocol":")" + aProtocol + R"(","host":")" + aHost + R"(","port":)" +
         std::to_string(aPort) + R"(,"ssl":)" + (aSSL ? "true" : "false") + "}";
}

// Plain text, not JSON like the other announcements. It comes last, which is why WaitReady can
// take it as the end.
const std::string kReady = "qir@lb@server@ready";

// Waits for the announcements of one link connect to end.
std::vector<std::string> WaitReady(Inbox& aInbox, size_t aFrom = 0) {
  std::vector<std::string> got;
  Eventually([&] {
    got = aInbox.All();
    // aFrom is cut to the number of messages so far, because the start of the search would
    // otherwise lie past the end of a shorter list.
    return std::find(got.begin() + std::min(aFrom, got.size()), got.end(), kReady) != got.end();
  });
  return got;
}

TEST(ServerLoadBalancer, AnnouncementsOnEveryLinkConnect) {
  Balancer lb;
  lb.Listen();
  // Listen() has already fixed a port, so the server dials an address where nobody answers yet.
  lb.SetActive(false);  // the link starts without a balancer and retries
  LBServer s(lb.port);
  s.Bindings() = {{"127.0.0.1", 0}, {"127.0.0.1", 0}};
  s.LoadBalancer.AutoRegisterBindings = true;
  // One second between attempts, well inside the 10 s that Eventually allows for the link to come
  // up.
  s.LoadBalancer.AutoRestart = 1;
  // Only the first two entries are expected at the balancer. The wss one has no port and is
  // announced with 443; the one without a scheme, the ftp one and the one with a port that is no
  // number are left out.
  s.LoadBalancer.Bindings = {"wss://lb.example", "http://h:8080", "not a url", "ftp://x:21", "ws://h:port"};
  s.SetActive(true);
  Client a(s.BoundPort());
  ASSERT_TRUE(a.c.Connect(5000));
  const auto guid = s.NewGuid();
  ASSERT_FALSE(guid.empty());
  a.c.WriteData("subscribe:news,sport");
  // The subscription must stand before the balancer starts, or the connection would be announced
  // with an empty channel.
  ASSERT_TRUE(Eventually([&] {
    auto c = s.GetConnectionByGuid(guid);  // the look-up may trail the handshake
    return c && c->Subscribed("sport");
  }));

  // Order is part of the check: the server's Guid, its own bindings with the ports really bound,
  // the configured bindings, the open connections, then ready.
  const std::vector<std::string> want = {
      R"({"method":"qir@lb@server@data","guid":"srv-1"})",
      Binding("websocket", "127.0.0.1", s.BoundPort(0), false),
      Binding("websocket", "127.0.0.1", s.BoundPort(1), false),
      Binding("websocket", "lb.example", 443, true),
      Binding("http", "h", 8080, false),
      ConnMsg(true, guid, "news,sport"),
      kReady,
  };
  // The balancer comes, goes and comes back: the same announcements each time.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Cleared while the link is down, so the list holds this round's announcements alone.
    lb.inbox.Clear();
    lb.SetActive(true);
    EXPECT_EQ(lb.inbox.Wait(want.size()), want);
    EXPECT_TRUE(Eventually([&] { return s.lbConnects == round + 1; }));
    lb.SetActive(false);
    // Waiting for the disconnect ends the round cleanly: the next one starts with no link left
    // over from this one.
    EXPECT_TRUE(Eventually([&] { return s.lbDisconnects == round + 1; }));
  }
  EXPECT_EQ(lb.links.load(), 2);
}

TEST(ServerLoadBalancer, LinkFollowsListening) {
  Balancer lb;
  lb.Listen();
  LBServer s(lb.port);
  s.SetActive(true);
  WaitReady(lb.inbox);
  Client a(s.BoundPort());
  ASSERT_TRUE(a.c.Connect(5000));
  const auto guid = s.NewGuid();
  // Without bindings to register, a link connect brings two messages, the Guid and ready. The
  // client's opening is therefore the third, at index 2.
  const auto opened = lb.inbox.Wait(3);
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[2], ConnMsg(true, guid));
  // Stopping closes the connections, tells the balancer, then drops the link.
  s.SetActive(false);
  // Once the balancer sees the link gone nothing more can come through it, so the count of 4 below
  // is final.
  EXPECT_TRUE(Eventually([&] { return !lb.Linked(); }));
  const auto closed = lb.inbox.All();
  ASSERT_EQ(closed.size(), 4u);
  EXPECT_EQ(closed[3], ConnMsg(false, guid));
  EXPECT_EQ(s.lbDisconnects.load(), 1);
  // Listening again brings the link back.
  lb.inbox.Clear();
  s.SetActive(true);
  // No connection is announced this time, since the stop closed the only one.
  EXPECT_EQ(WaitReady(lb.inbox),
            (std::vector<std::string>{R"({"method":"qir@lb@server@data","guid":"srv-1"})", kReady}));
  EXPECT_EQ(lb.links.load(), 2);
}

TEST(ServerLoadBalancer, ConnectionMessagesOncePerOpenAndClose) {
  Balancer lb;
  lb.Listen();
  LBServer s(lb.port);
  s.SetActive(true);
  const size_t base = WaitReady(lb.inbox).size();
  std::vector<std::string> guids, want;
  {
    Client a(s.BoundPort()), b(s.BoundPort());
    ASSERT_TRUE(a.c.Connect(5000));
    guids.push_back(s.NewGuid());
    want.push_back(ConnMsg(true, guids[0]));
    // Each step waits for its message before the next begins. Otherwise the messages of a and b
    // could arrive in either order and the comparison at the end would be unstable.
    ASSERT_EQ(lb.inbox.Wait(base + 1).size(), base + 1);
    ASSERT_TRUE(b.c.Connect(5000));
    guids.push_back(s.NewGuid(guids));
    want.push_back(ConnMsg(true, guids[1]));
    ASSERT_EQ(lb.inbox.Wait(base + 2).size(), base + 2);
    a.c.SetActive(false);
    want.push_back(ConnMsg(false, guids[0]));
    ASSERT_EQ(lb.inbox.Wait(base + 3).size(), base + 3);
  }
  // b is closed by its destructor at the end of the block. a's destructor stops a client that is
  // already stopped, which must not bring a second closing message.
  want.push_back(ConnMsg(false, guids[1]));
  auto got = lb.inbox.Wait(base + 4);
  // Wait returns as soon as the expected number is there; the pause gives a surplus message time
  // to show up.
  std::this_thread::sleep_for(200ms);
  got = lb.inbox.All();
  EXPECT_EQ(std::vector<std::string>(got.begin() + base, got.end()), want);
}

TEST(ServerLoadBalancer, SendsGoThroughTheLink) {
  Balancer lb;
  lb.Listen();
  LBServer s(lb.port);
  s.SetActive(true);
  const size_t base = WaitReady(lb.inbox).size();
  Client a(s.BoundPort());
  ASSERT_TRUE(a.c.Connect(5000));
  const auto local = s.NewGuid();
  // The opening message has to arrive before Clear, or it would be counted as the result of the
  // first case.
  lb.inbox.Wait(base + 1);
  lb.inbox.Clear();

  plat::MemoryStream xyz(std::string("xyz"));
  // Expected forms: text is a three-digit length, a JSON header of that length, then the payload.
  // With "news" as channel the header has 68 characters, hence 068. Binary is a ten-digit Guid
  // length, the Guid, then the bytes: "ab" and "xyz" give 0000000002abxyz, and a broadcast has
  // length 0.
  struct Case {
    const char* name;
    std::function<bool()> send;
    std::string atBalancer;  // empty: nothing
  } cases[] = {
      {"text broadcast", [&] { return s.Broadcast("hi", "news"), true; },
       R"(068{"guid":"","channel":"news","protocol":"","include":"","exclude":""}hi)"},
      {"text write elsewhere", [&] { return s.WriteData("g1", "hello"); },
       R"(066{"guid":"g1","channel":"","protocol":"","include":"","exclude":""}hello)"},
      {"binary write elsewhere", [&] { return s.WriteData("ab", xyz); }, "bin:0000000002abxyz"},
      {"binary broadcast", [&] { return s.Broadcast(xyz), true; }, "bin:0000000000xyz"},
      {"text write local", [&] { return s.WriteData(local, "direct"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = lb.inbox.Size();
    EXPECT_TRUE(c.send());
    if (!c.atBalancer.empty()) {
      const auto got = lb.inbox.Wait(before + 1);
      ASSERT_EQ(got.size(), before + 1);
      EXPECT_EQ(got.back(), c.atBalancer);
    }
  }
  // The caller's stream is left as it was.
  EXPECT_EQ(xyz.bytes(), "xyz");
  // Nothing but the local write reached the local connection (the balancer
  // here sends nothing back).
  ASSERT_TRUE(s.WriteData(local, "marker"));
  // The marker is written last, so a broadcast that had also been delivered locally would stand
  // before it. "hi" and the binary "xyz" are missing because they went to the link instead.
  EXPECT_EQ(a.inbox.Wait(2), (std::vector<std::string>{"direct", "marker"}));
  // Four of the five cases go to the balancer; the write to a local Guid does not.
  EXPECT_EQ(lb.inbox.Size(), 4u);
  EXPECT_EQ(s.errors.Size(), 0u);
}

TEST(ServerLoadBalancer, RefusedRequestsStayLocal) {
  Balancer lb;
  lb.Listen();
  LBServer s(lb.port);
  s.SetActive(true);
  const size_t base = WaitReady(lb.inbox).size();
  Client a(s.BoundPort());
  ASSERT_TRUE(a.c.Connect(5000));
  const auto local = s.NewGuid();
  lb.inbox.Wait(base + 1);
  plat::MemoryStream xyz(std::string("xyz"));
  // Only the Guid of a binary request travels: a limited broadcast cannot go.
  s.Broadcast(xyz, "", "", "somebody-else", "");
  // A header of 1000 characters or more cannot go either.
  s.Broadcast("long", "", "", std::string(1000, 'g'), "");
  ASSERT_TRUE(s.WriteData(local, "marker"));
  // The client is not the excluded one, so it gets both broadcasts directly. The second header
  // would have 64 characters plus the 1000 of the Guid, too many for a three-digit length.
  EXPECT_EQ(a.inbox.Wait(3), (std::vector<std::string>{"bin:xyz", "long", "marker"}));
  // One error for each refused broadcast, although both were delivered locally.
  EXPECT_EQ(s.errors.Size(), 2u);
  EXPECT_EQ(lb.inbox.Size(), base + 1);
  EXPECT_EQ(xyz.bytes(), "xyz");
}

TEST(ServerLoadBalancer, WithoutTheLinkSendsStayLocal) {
  Balancer gone;
  gone.Listen();
  gone.SetActive(false);
  LBServer s(gone.port);
  s.SetActive(true);
  Client a(s.BoundPort());
  ASSERT_TRUE(a.c.Connect(5000));
  const auto local = s.NewGuid();
  plat::MemoryStream data(std::string("pq"));
  s.Broadcast("to all");
  s.Broadcast(data);
  // With no link to hand it on to, a write to an unknown Guid reports failure. With the link up
  // the same kind of write returns true, as SendsGoThroughTheLink shows.
  EXPECT_FALSE(s.WriteData("not-here", "x"));
  EXPECT_FALSE(s.WriteData("not-here", data));
  EXPECT_TRUE(s.WriteData(local, "direct"));
  EXPECT_EQ(a.inbox.Wait(3), (std::vector<std::string>{"to all", "bin:pq", "direct"}));
  EXPECT_EQ(data.bytes(), "pq");
}

TEST(ServerLoadBalancer, BalancerRequestsRunLocally) {
  Balancer lb;
  lb.Listen();
  LBServer s(lb.port);
  s.SetActive(true);
  const size_t base = WaitReady(lb.inbox).size();
  Client a(s.BoundPort()), b(s.BoundPort());
  ASSERT_TRUE(a.c.Connect(5000));
  // Read before b connects, so this Guid can only be a's.
  const auto ga = s.NewGuid();
  ASSERT_TRUE(b.c.Connect(5000));
  const auto gb = s.NewGuid({ga});
  a.c.WriteData("subscribe:news");
  ASSERT_FALSE(ga.empty());
  ASSERT_TRUE(Eventually([&] {
    auto c = s.GetConnectionByGuid(ga);
    return c && c->Subscribed("news");
  }));
  lb.inbox.Wait(base + 2);
  const size_t announced = lb.inbox.Size();

  auto text = [](const std::string& guid, const std::string& channel, const std::string& exclude,
                 const std::string& payload) {
    const std::string json = R"({"guid":")" + guid + R"(","channel":")" + channel +
                             R"(","protocol":"","include":"","exclude":")" + exclude + R"("})";
    char len[8];
    // At least three digits, filled with zeros: an empty header of 64 characters gives "064".
    std::snprintf(len, sizeof len, "%.3zu", json.size());
    return len + json + payload;
  };
  char gbLen[16];
  std::snprintf(gbLen, sizeof gbLen, "%.10zu", gb.size());
  lb.Send(text(ga, "", "", "to-a"));
  lb.Send(text("unknown", "", "", "lost"));
  lb.Send(text("", "news", "", "n1"));
  // Excludes a, so only b gets "e1", while "n1" above reaches only a, the one subscriber of news.
  lb.Send(text("", "", ga, "e1"));
  lb.SendBinary(gbLen + gb + "xyz");
  lb.SendBinary("0000000000pq");
  // Each connection's own marker comes after whatever the requests gave it.
  ASSERT_TRUE(Eventually([&] { return a.inbox.Size() >= 3 && b.inbox.Size() >= 3; }));
  // These writes start on the test's thread and could overtake requests still being read from the
  // link, so both clients must have their three messages first.
  ASSERT_TRUE(s.WriteData(ga, "marker"));
  ASSERT_TRUE(s.WriteData(gb, "marker"));
  EXPECT_EQ(a.inbox.Wait(4), (std::vector<std::string>{"to-a", "n1", "bin:pq", "marker"}));
  EXPECT_EQ(b.inbox.Wait(4), (std::vector<std::string>{"e1", "bin:xyz", "bin:pq", "marker"}));
  // Nothing went back to the balancer, the unknown Guid included.
  EXPECT_EQ(lb.inbox.Size(), announced);
}

TEST(ServerLoadBalancer, MalformedRequestsAreDroppedWithAnError) {
  Balancer lb;
  lb.Listen();
  LBServer s(lb.port);
  s.SetActive(true);
  WaitReady(lb.inbox);
  Client a(s.BoundPort());
  ASSERT_TRUE(a.c.Connect(5000));
  ASSERT_FALSE(s.NewGuid().empty());
  // Each text breaks a different step of reading a request. 999 points far beyond the two
  // characters that follow, and the 064 header is one character short because its closing brace is
  // missing.
  const char* texts[] = {
      "not a request",                                                          // no length
      "999{}",                                                                  // past the end
      "010{\"guid\":1}",                                                        // not the request object
      R"(064{"guid":"","channel":"","protocol":"","include":"","exclude":"")",  // cut short
      "007[1,2,3]x",                                                            // not an object
  };
  for (const char* t : texts) lb.Send(t);
  lb.SendBinary("12345");         // shorter than the length field
  lb.SendBinary("0000000099ab");  // Guid past the end
  ASSERT_TRUE(Eventually([&] { return s.errors.Size() >= 7; }));
  // The link stays and serves the next request.
  lb.Send(R"(064{"guid":"","channel":"","protocol":"","include":"","exclude":""}after)");
  EXPECT_EQ(a.inbox.Wait(1), (std::vector<std::string>{"after"}));
  // Five texts and two binary messages make seven errors; the valid request after them adds none.
  EXPECT_EQ(s.errors.Size(), 7u);
  EXPECT_TRUE(lb.Linked());
}

// Composing a connection's message with the connection list free.
class ListWatcher : public LBServer {
 public:
  using LBServer::LBServer;
  // composed counts the messages built, listFree those during which another thread could read the
  // connection list. Equal counts mean the list was free each time.
  std::atomic<int> composed{0}, listFree{0};

 protected:
  std::string GetLoadBalancerConnectionMessage(const TqirWSConnectionServerPtr& c, bool aActive) override {
    // Asked from another thread, because a lock held by the calling thread might let that same
    // thread in again and hide the problem.
    auto other = std::async(std::launch::async, [this] { return Connections().size(); });
    if (other.wait_for(2s) == std::future_status::ready) ++listFree;
    ++composed;
    return LBServer::GetLoadBalancerConnectionMessage(c, aActive);
  }
};

TEST(ServerLoadBalancer, AnnouncementsLeaveTheConnectionListFree) {
  Balancer lb;
  lb.Listen();
  // The balancer stays down while the clients connect, so their messages are built together when
  // the link comes up, not one by one as they open.
  lb.SetActive(false);
  ListWatcher s(lb.port);
  s.LoadBalancer.AutoRestart = 1;
  s.SetActive(true);
  // Held by pointer: a client's handlers capture its address, so it must not move when the vector
  // grows.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Client>(s.BoundPort()));
    ASSERT_TRUE(clients.back()->c.Connect(5000));
  }
  ASSERT_TRUE(Eventually([&] { return s.Count() == 3; }));
  lb.SetActive(true);
  const auto got = WaitReady(lb.inbox);
  // The server's Guid, three connections and ready.
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(s.composed.load(), 3);
  EXPECT_EQ(s.listFree.load(), 3);
}

}  // namespace
}  // namespace qir
