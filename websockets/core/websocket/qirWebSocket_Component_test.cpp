/*
 * Checks where a component sends each event (its own handlers, an API or a sub-protocol), on which
 * thread the handler runs, and that a connection is released once, after its disconnect handlers.
 * The test thread plays the main thread and serves the main-thread queue by hand, while other
 * threads report events. Handlers write short strings to a Log, which is compared in order with
 * the expected list. Counts kept by Owner and by the shared Counters tell whether a connection was
 * handed back, dropped or destroyed.
 */
#include "websockets/core/websocket/qirWebSocket_Component.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/runtime/MainThreadQueue.h"
#include "websockets/core/websocket/qirWebSocket_API.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"
#include "testing/RecordingConnection.h"

namespace qir {
namespace {

using namespace std::chrono_literals;
using testing::Counters;
using testing::RecordingConnection;

// Runs what the main-thread queue holds, as the program's main loop would.
void Pump() {
  // Repeats until a round runs nothing, because an item that runs may queue another one.
  while (plat::MainThreadQueue::main().pump(0ms) > 0) {
  }
}

// Runs fn on a connection thread while this thread serves the main-thread
// queue, until fn has returned.
void OnConnectionThread(const std::function<void()>& fn) {
  // Under neSynchronous the reporting thread waits for its handler to run on the main thread.
  // Simply joining it here would leave both threads waiting for each other, so the queue is served
  // in the meantime.
  auto done = std::async(std::launch::async, fn);
  while (done.wait_for(0ms) != std::future_status::ready) plat::MainThreadQueue::main().pump(5ms);
  // Rethrows here whatever fn threw on its thread.
  done.get();
  // Under neAsynchronous fn can return with its last events still queued, so the rest is run
  // before the caller checks anything.
  Pump();
}

// A thread-safe record of events as "name:detail".
class Log {
 public:
  void Add(std::string s) {
    // Events may be added by a reporting thread and by the main thread within one test.
    std::lock_guard l(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> Items() const {
    std::lock_guard l(mu_);
    return items_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    items_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// Gives each event handler of a component, API or protocol an entry in the log. The prefix tells
// apart several receivers that share one log and is copied into the handlers, so a temporary
// string may be passed.
template <class C>
void Record(C& c, Log& log, const std::string& who) {
  c.SetOnConnect([&log, who](const TqirWSConnectionPtr&) { log.Add(who + "connect"); });
  c.SetOnDisconnect(
      [&log, who](const TqirWSConnectionPtr&, int32_t code) { log.Add(who + "disconnect:" + std::to_string(code)); });
  c.SetOnMessage([&log, who](const TqirWSConnectionPtr&, const std::string& t) { log.Add(who + "message:" + t); });
  c.SetOnBinary(
      [&log, who](const TqirWSConnectionPtr&, plat::MemoryStream& d) { log.Add(who + "binary:" + d.bytes()); });
  c.SetOnFragmented([&log, who](const TqirWSConnectionPtr&, plat::MemoryStream& d, TOpcode op, bool cont) {
    log.Add(who + "fragment:" + d.bytes() + "/" + std::string(EnumName(op)) + "/" + (cont ? "1" : "0"));
  });
  c.SetOnError([&log, who](const TqirWSConnectionPtr&, const std::string& e) { log.Add(who + "error:" + e); });
  c.SetOnException(
      [&log, who](const TqirWSConnectionPtr&, const std::exception& e) { log.Add(who + "exception:" + e.what()); });
}

// Stands in for a server: counts releases (a server would park them).
class Owner : public TqirWSComponent {
 public:
  // Must come first in the most derived class: queued events that would still call its override
  // are withdrawn before its members go.
  ~Owner() override { StopEvents(); }
  std::atomic<int> freed{0};
  std::function<void()> onFree;

 protected:
  // Counts and calls the hook before the base gives up the reference, so the hook sees the state
  // at the moment of release.
  void DoFreeConnection(std::shared_ptr<TqirSocketConnection_Base> c) override {
    ++freed;
    if (onFree) onFree();
    TqirWSComponent::DoFreeConnection(std::move(c));
  }
};

class TestAPI : public TqirWSAPI_server {
 public:
  ~TestAPI() override { StopEvents(); }
  bool DoCustomHTTPRequest(TqirHTTPRequest&, TqirHTTPResponse&) override { return false; }
  // Records the raw text and returns true; the component's own message handler then still gets the
  // message.
  bool DoRawMessage(const std::string& t) override {
    if (log) log->Add("api raw:" + t);
    return true;
  }
  Log* log = nullptr;
};

// The counters are shared with the caller and outlive the connection, so its destruction can still
// be read from them afterwards.
std::shared_ptr<RecordingConnection> NewConnection(std::shared_ptr<Counters> k = nullptr) {
  auto c = std::make_shared<RecordingConnection>(std::move(k));
  c->SetEnabled(true);
  return c;
}

// Reports one of everything on a connection.
void ReportAll(TqirWSComponent& comp, const TqirWSConnectionPtr& c) {
  comp.DoNotifyConnect(c);
  // Apart from fragments, which bring their own stream, the notify calls carry no content. Text,
  // data, error and close code must be on the connection before the matching call.
  c->SetMsgReceived("hi");
  comp.DoNotifyMessage(c);
  c->SetMsgBinaryReceived("bin");
  comp.DoNotifyBinary(c);
  plat::MemoryStream frag(std::string("fr"));
  comp.DoNotifyFragmented(c, frag, TOpcode::opText, true);
  c->SetMsgError("bad");
  comp.DoNotifyError(c);
  c->SetMsgException("boom");
  c->SetRawException(std::make_exception_ptr(TqirWSException("boom")));
  comp.DoNotifyException(c);
  c->CloseCode = 1001;
  comp.DoNotifyDisconnect(c);
}

// In the order in which ReportAll reports them, so a comparison checks the order of delivery as
// well as the contents.
const std::vector<std::string> kAllEvents{"connect",   "message:hi",     "binary:bin",     "fragment:fr/opText/1",
                                          "error:bad", "exception:boom", "disconnect:1001"};

TEST(TqirWSComponent, DeliversInEachMode) {
  for (auto mode : {TwsNotifyEvent::neNoSync, TwsNotifyEvent::neAsynchronous, TwsNotifyEvent::neSynchronous}) {
    SCOPED_TRACE(std::string(EnumName(mode)));
    auto k = std::make_shared<Counters>();
    Owner comp;
    comp.SetNotifyEvents(mode);
    Log log;
    Record(comp, log, "");
    std::vector<std::thread::id> threads;
    // Replaces the message handler set by Record so the thread can be noted too; the logged text
    // stays the same.
    comp.SetOnMessage([&](const TqirWSConnectionPtr&, const std::string& t) {
      threads.push_back(std::this_thread::get_id());
      log.Add("message:" + t);
    });
    std::thread::id reporter;
    {
      auto c = NewConnection(k);
      // This mode is reported from a plain thread with nobody serving the queue, to show that the
      // reporter does not wait and nothing is delivered early. The other two go through
      // OnConnectionThread, which neSynchronous needs in order to finish.
      if (mode == TwsNotifyEvent::neAsynchronous) {
        std::thread([&] {
          reporter = std::this_thread::get_id();
          ReportAll(comp, c);
        }).join();
        EXPECT_TRUE(log.Items().empty()) << "nothing before the main thread runs";
        EXPECT_EQ(comp.freed, 0);
        Pump();
      } else {
        OnConnectionThread([&] {
          reporter = std::this_thread::get_id();
          ReportAll(comp, c);
        });
      }
      // The flag is set in each mode once the disconnect has been delivered.
      EXPECT_TRUE(c->Disconnected());
    }
    EXPECT_EQ(log.Items(), kAllEvents);
    ASSERT_EQ(threads.size(), 1u);
    // Only neNoSync runs the handler on the reporting thread; the other two modes move it to the
    // main thread, which is this one.
    EXPECT_EQ(threads[0], mode == TwsNotifyEvent::neNoSync ? reporter : std::this_thread::get_id());
    EXPECT_EQ(comp.freed, 1);
    // The test's own reference ended with the block, so a count of 1 shows that neither the
    // component nor a queued item still holds the connection.
    EXPECT_EQ(k->destroyed, 1);
  }
}

TEST(TqirWSComponent, ConnectionFlags) {
  auto k = std::make_shared<Counters>();
  Owner comp;
  comp.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  Log log;
  Record(comp, log, "");
  {
    auto c = NewConnection(k);
    c->NotifyConnection = false;
    ReportAll(comp, c);
  }
  auto expected = kAllEvents;
  // Takes out the first entry, the connect, and leaves the other six.
  expected.erase(expected.begin());
  EXPECT_EQ(log.Items(), expected) << "no connect, everything else";
  log.Clear();
  {
    auto c = NewConnection(k);
    c->IsInternal = true;
    ReportAll(comp, c);
    // Assigning the new connection drops the test's reference to the internal one, which has
    // already been released by its disconnect.
    c = NewConnection(k);
    c->NotifyDisconnection = false;
    comp.DoNotifyDisconnect(c);
  }
  EXPECT_TRUE(log.Items().empty()) << "internal: no events at all";
  // One each for the connection without a connect event, the internal one and the one without a
  // disconnect event. The flags silence handlers but never the release.
  EXPECT_EQ(comp.freed, 3) << "released all the same";
  EXPECT_EQ(k->destroyed, 3);
}

TEST(TqirWSComponent, HeldMessagesAreDeliveredOnceInKindOrder) {
  Owner comp;
  comp.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  Log log;
  Record(comp, log, "");
  auto c = NewConnection();
  // From here messages are held back even under neNoSync, until the flag is cleared.
  comp.SetQueueMessages(true);
  for (auto [kind, text] :
       std::vector<std::pair<char, std::string>>{{'B', "b1"}, {'T', "t1"}, {'F', "f1"}, {'T', "t2"}, {'B', "b2"}}) {
    if (kind == 'T') {
      // The same connection is given new text for each message. The component has to take the text
      // during the call, or t1 would later arrive as t2.
      c->SetMsgReceived(text);
      comp.DoNotifyMessage(c);
    } else if (kind == 'B') {
      c->SetMsgBinaryReceived(text);
      comp.DoNotifyBinary(c);
    } else {
      plat::MemoryStream s(text);
      comp.DoNotifyFragmented(c, s, TOpcode::opBinary, false);
    }
  }
  EXPECT_TRUE(log.Items().empty());
  comp.SetQueueMessages(false);
  // The arrival order was b1, t1, f1, t2, b2. Delivery goes by kind, text first, then binary, then
  // fragments, and keeps the arrival order within each kind.
  EXPECT_EQ(log.Items(),
            (std::vector<std::string>{"message:t1", "message:t2", "binary:b1", "binary:b2", "fragment:f1/opBinary/0"}));
  comp.SetQueueMessages(false);
  EXPECT_EQ(log.Items().size(), 5u) << "each once";
  comp.SetQueueMessages(true);
  c->SetMsgReceived("dropped");
  comp.DoNotifyMessage(c);
  // Discards what is held, so clearing the flag afterwards has nothing to deliver.
  comp.QueueClear();
  comp.SetQueueMessages(false);
  EXPECT_EQ(log.Items().size(), 5u);
}

TEST(TqirWSComponent, RaisingHandlerRemovesOnlyItsMessage) {
  Owner comp;
  Log log;
  comp.SetOnMessage([&](const TqirWSConnectionPtr&, const std::string& t) {
    log.Add(t);
    if (t == "2") throw std::runtime_error("handler failed");
  });
  std::vector<std::string> errors;
  // An exception that leaves a queued item ends up in this handler instead of in the call to pump.
  plat::MainThreadQueue::main().set_error_handler(
      [&](std::exception_ptr e) { WithException(e, [&](const std::exception& ex) { errors.push_back(ex.what()); }); });
  auto c = NewConnection();
  for (const char* t : {"1", "2", "3"}) {
    c->SetMsgReceived(t);
    comp.DoNotifyMessage(c);
  }
  // The first drain stops at the raising handler; the next queued drain
  // delivers the rest.
  EXPECT_EQ(plat::MainThreadQueue::main().pump(0ms), 3u);
  // Message 2 was removed although its handler raised, so it is not delivered again. The second
  // drain delivers 3, and the last finds nothing but still counts as an item, which gives the 3
  // above.
  EXPECT_EQ(log.Items(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(errors, std::vector<std::string>{"handler failed"});
  // The handler refers to local variables of this test and must not stay installed after it
  // returns.
  plat::MainThreadQueue::main().set_error_handler(nullptr);
}

TEST(TqirWSComponent, ReleaseHappensOnceOnEveryPath) {
  struct Path {
    const char* name;
    std::function<void(Owner&, TestAPI&, const TqirWSConnectionPtr&)> setUp;
  };
  // Each of the 8 paths is run in each of the 3 modes, 24 runs in all. They differ in who receives
  // the disconnect and in whether that handler raises.
  const std::vector<Path> paths{
      {"plain", [](Owner&, TestAPI&, const TqirWSConnectionPtr&) {}},
      {"disconnect handler raises",
       [](Owner& o, TestAPI&, const TqirWSConnectionPtr&) {
         // Takes the place of the counting handler, so on this path no handler is counted. The
         // release must still follow even though the handler did not end normally.
         o.SetOnDisconnect([](const TqirWSConnectionPtr&, int32_t) { throw std::runtime_error("raised"); });
       }},
      {"api without raw messages", [](Owner& o, TestAPI& a, const TqirWSConnectionPtr&) { a.SetServer(&o); }},
      {"api with raw messages",
       [](Owner& o, TestAPI& a, const TqirWSConnectionPtr&) {
         // With raw messages both the API and the component receive the disconnect, so the release
         // has to wait for two handlers.
         a.RawMessages = true;
         a.SetServer(&o);
       }},
      {"api with raw messages, api handler raises",
       [](Owner& o, TestAPI& a, const TqirWSConnectionPtr&) {
         a.RawMessages = true;
         a.SetOnDisconnect([](const TqirWSConnectionPtr&, int32_t) { throw std::runtime_error("raised"); });
         a.SetServer(&o);
       }},
      {"sub-protocol",
       [](Owner& o, TestAPI&, const TqirWSConnectionPtr& c) {
         o.RegisterProtocol("chat");
         c->SetProtocol("chat");
       }},
      {"unmatched sub-protocol",
       [](Owner& o, TestAPI&, const TqirWSConnectionPtr& c) {
         // No protocol carries this name, and the disconnect falls back to the component.
         o.RegisterProtocol("chat");
         c->SetProtocol("news");
       }},
      {"internal", [](Owner&, TestAPI&, const TqirWSConnectionPtr& c) { c->IsInternal = true; }},
  };
  std::atomic<int> queueErrors{0};
  // Under neAsynchronous a raising handler fails inside the queue and not at the reporter; this
  // keeps its exception away from the test.
  plat::MainThreadQueue::main().set_error_handler([&](std::exception_ptr) { ++queueErrors; });
  for (auto mode : {TwsNotifyEvent::neNoSync, TwsNotifyEvent::neAsynchronous, TwsNotifyEvent::neSynchronous})
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(path.name) + " / " + std::string(EnumName(mode)));
      auto k = std::make_shared<Counters>();
      Owner comp;
      TestAPI api;
      comp.SetNotifyEvents(mode);
      std::atomic<int> handlers{0};
      auto count = [&](const TqirWSConnectionPtr&, int32_t) { ++handlers; };
      comp.SetOnDisconnect(count);
      api.SetOnDisconnect(count);
      // A release must come after every disconnect handler that runs.
      std::atomic<int> handlersAtRelease{-1};
      comp.onFree = [&] { handlersAtRelease = handlers.load(); };
      {
        auto c = NewConnection(k);
        // Runs after the counting handlers are in place, because some paths replace one of them
        // with a handler that raises.
        path.setUp(comp, api, c);
        OnConnectionThread([&] {
          try {
            comp.DoNotifyDisconnect(c);
          } catch (const std::runtime_error&) {
            // a raising handler under neNoSync/neSynchronous reaches the reporter
          }
        });
      }
      EXPECT_EQ(comp.freed, 1);
      EXPECT_EQ(k->destroyed, 1);
      // A handler that ran after the release would raise the final count above the one noted at
      // release. With raw messages and no exception both are 2.
      EXPECT_EQ(handlersAtRelease, handlers.load());
      // Takes the API off the component while both still exist.
      api.SetServer(nullptr);
    }
  plat::MainThreadQueue::main().set_error_handler(nullptr);
}

TEST(TqirWSComponent, RawAPIAndComponentInDifferentModesReleaseAfterBoth) {
  auto k = std::make_shared<Counters>();
  Owner comp;
  TestAPI api;
  comp.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  api.RawMessages = true;
  api.SetServer(&comp);
  // Set after SetServer so that the two differ: the component delivers at once, the API through
  // the main-thread queue.
  api.SetNotifyEvents(TwsNotifyEvent::neAsynchronous);  // changed after registration
  Log log;
  Record(comp, log, "comp ");
  Record(api, log, "api ");
  {
    auto c = NewConnection(k);
    // Nobody serves the queue while this runs, so the API's share of the disconnect is still
    // waiting after the join.
    std::thread([&] { comp.DoNotifyDisconnect(c); }).join();
  }
  EXPECT_EQ(log.Items(), std::vector<std::string>{"comp disconnect:0"});
  EXPECT_EQ(comp.freed, 0) << "the API's disconnect has not run yet";
  EXPECT_EQ(k->destroyed, 0);
  Pump();
  // The later of the two deliveries triggers the release, whichever receiver it belongs to.
  EXPECT_EQ(log.Items(), (std::vector<std::string>{"comp disconnect:0", "api disconnect:0"}));
  EXPECT_EQ(comp.freed, 1);
  EXPECT_EQ(k->destroyed, 1);
}

TEST(TqirWSComponent, RoutesToTheAPI) {
  Owner comp;
  TestAPI api;
  comp.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  api.SetServer(&comp);
  Log log;
  Record(comp, log, "comp ");
  Record(api, log, "api ");
  // Lets the API record raw texts. None appear in the first half, where raw messages are off and
  // the API's ordinary handlers take every event.
  api.log = &log;
  auto c = NewConnection();
  ReportAll(comp, c);
  std::vector<std::string> apiOnly;
  for (const auto& e : kAllEvents) apiOnly.push_back("api " + e);
  EXPECT_EQ(log.Items(), apiOnly);

  log.Clear();
  api.RawMessages = true;
  c = NewConnection();
  ReportAll(comp, c);
  // With raw messages on, connect and disconnect go to the API first and then to the component,
  // and a text goes to DoRawMessage before the component's handler. Binary data, fragments, errors
  // and exceptions reach the component alone.
  EXPECT_EQ(log.Items(),
            (std::vector<std::string>{"api connect", "comp connect", "api raw:hi", "comp message:hi", "comp binary:bin",
                                      "comp fragment:fr/opText/1", "comp error:bad", "comp exception:boom",
                                      "api disconnect:1001", "comp disconnect:1001"}));
  EXPECT_EQ(comp.freed, 2);
}

TEST(TqirWSComponent, RoutesToSubProtocols) {
  Owner comp;
  comp.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  Log log;
  Record(comp, log, "comp ");
  auto chat = std::make_shared<TqirWSProtocol>();
  // One protocol object may answer to several names, separated by commas.
  chat->SetProtocol("chat,news");
  Record(*chat, log, "chat ");
  comp.RegisterProtocol(chat);
  // Registering hands the component's mode to the protocol, which would otherwise deliver through
  // the queue.
  EXPECT_EQ(chat->NotifyEvents(), TwsNotifyEvent::neNoSync);
  // The second and third spellings show that names are matched without regard to case.
  for (const char* name : {"chat", "Chat", "NEWS"}) {
    SCOPED_TRACE(name);
    log.Clear();
    auto c = NewConnection();
    c->SetProtocol(name);
    ReportAll(comp, c);
    std::vector<std::string> expected;
    for (const auto& e : kAllEvents) expected.push_back("chat " + e);
    EXPECT_EQ(log.Items(), expected);
  }
  log.Clear();
  auto other = NewConnection();
  other->SetProtocol("other");
  ReportAll(comp, other);
  EXPECT_EQ(log.Items(), std::vector<std::string>{"comp disconnect:1001"}) << "only the disconnect, to the component";
  // Three connections matched by name and the unmatched one. Messages for an unknown protocol are
  // dropped, but its connection is still released.
  EXPECT_EQ(comp.freed, 4);

  // A protocol registered by name runs the component's own handlers.
  log.Clear();
  comp.RegisterProtocol("json");
  comp.RegisterProtocol("json");
  // The chat object and one entry for json; registering the same name twice adds nothing.
  EXPECT_EQ(comp.Protocols().size(), 2u);
  auto j = NewConnection();
  j->SetProtocol("json");
  j->SetMsgReceived("x");
  comp.DoNotifyMessage(j);
  EXPECT_EQ(log.Items(), std::vector<std::string>{"comp message:x"});
  comp.UnRegisterProtocol("json");
  comp.UnRegisterProtocol(chat.get());
  EXPECT_TRUE(comp.Protocols().empty());
}

TEST(TqirWSComponent, ProtocolMatchingAndOffer) {
  TqirWSProtocol p;
  p.SetProtocol("chat,news");
  p.Guid = "G1";
  struct Case {
    const char* name;
    bool same;
  };
  // A name matches as the whole list or as one item of it, with or without the Guid and a dot in
  // front, in any case. A different Guid, a mere part of a name such as new, and an empty name do
  // not match.
  for (auto tc : {Case{"chat,news", true}, Case{"G1.chat,news", true}, Case{"news", true}, Case{"g1.NEWS", true},
                  Case{"G2.news", false}, Case{"new", false}, Case{"", false}})
    EXPECT_EQ(TqirWSComponent::IsSameProtocol(tc.name, p), tc.same) << tc.name;

  TqirWSComponent comp;
  auto a = std::make_shared<TqirWSProtocol>();
  a->SetProtocol("chat,news");
  a->Guid = "G1";
  auto b = std::make_shared<TqirWSProtocol>();
  b->SetProtocol("json");
  auto broker = std::make_shared<TqirWSProtocol>();
  broker->SetProtocol(kqirBrokerProtocol);
  comp.RegisterProtocol(a);
  comp.RegisterProtocol(b);
  // Every name in a list gets the Guid of its own protocol in front, so G1 appears twice; json has
  // no Guid and stands alone.
  EXPECT_EQ(comp.GetProtocols(), "G1.chat,G1.news,json");
  comp.RegisterProtocol(broker);
  // The broker was registered last but is offered first.
  EXPECT_EQ(comp.GetProtocols(), std::string(kqirBrokerProtocol) + ",G1.chat,G1.news,json");
}

TEST(TqirWSComponent, BrokerTakesDisconnectsOfItsVariants) {
  Owner comp;
  comp.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  Log log;
  Record(comp, log, "comp ");
  auto broker = std::make_shared<TqirWSProtocol>();
  broker->SetProtocol(kqirBrokerProtocol);
  Record(*broker, log, "broker ");
  comp.RegisterProtocol(broker);
  auto c = NewConnection();
  // Neither equal to the registered name nor one of its list items, but it contains it. For a
  // disconnect that is enough to choose the broker over the component.
  c->SetProtocol(std::string("X.") + kqirBrokerProtocol + ".v2");
  comp.DoNotifyDisconnect(c);
  EXPECT_EQ(log.Items(), std::vector<std::string>{"broker disconnect:0"});
  EXPECT_EQ(comp.freed, 1);
}

TEST(TqirWSComponent, PendingWorkGoesWithTheComponent) {
  auto k = std::make_shared<Counters>();
  Log log;
  {
    auto c = NewConnection(k);
    {
      // Lives in a block of its own so it is destroyed while its two events are still queued and
      // the connection is still in use.
      Owner comp;
      Record(comp, log, "");
      c->SetMsgReceived("late");
      comp.DoNotifyMessage(c);
      comp.DoNotifyDisconnect(c);
      // One item for the message and one for the disconnect, as nobody has served the queue yet.
      EXPECT_EQ(plat::MainThreadQueue::main().pending(), 2u);
    }
    EXPECT_EQ(plat::MainThreadQueue::main().pending(), 0u) << "withdrawn";
    Pump();
    // The withdrawn items also gave up their references, leaving only the test's own.
    EXPECT_EQ(c.use_count(), 1) << "no pending item holds the connection";
  }
  EXPECT_TRUE(log.Items().empty());
  EXPECT_EQ(k->destroyed, 1);
}

TEST(TqirWSComponent, HandshakeWaitsOnlyForAHandler) {
  TqirWSComponent comp;  // neAsynchronous
  auto c = NewConnection();
  c->HeadersResponse().push_back("X-A: 1");
  // Without a handler the caller does not wait for the main thread (nobody
  // pumps here).
  auto quick = std::async(std::launch::async, [&] { comp.DoNotifyHandshake(c); });
  // Being ready proves that the call returned by itself, since nothing serves the queue in this
  // time.
  ASSERT_EQ(quick.wait_for(30s), std::future_status::ready);
  quick.get();
  std::thread::id handlerThread;
  comp.SetOnHandshake([&](const TqirWSConnectionPtr& conn, std::vector<std::string>& headers) {
    EXPECT_EQ(conn.get(), c.get());
    handlerThread = std::this_thread::get_id();
    // The handler changes the list of the connection itself, which is why the caller has to wait
    // for it: the added header must be there when the call returns.
    headers.push_back("X-B: 2");
  });
  // Even in the asynchronous mode this call blocks until the handler has run, so the queue has to
  // be served meanwhile.
  OnConnectionThread([&] { comp.DoNotifyHandshake(c); });
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  EXPECT_EQ(c->HeadersResponse(), (std::vector<std::string>{"X-A: 1", "X-B: 2"}));
  comp.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  std::thread([&] { comp.DoNotifyHandshake(c); }).join();
  // The handler ran directly on the reporting thread and added its header a second time, making
  // three.
  EXPECT_EQ(c->HeadersResponse().size(), 3u);
}

TEST(TqirWSComponent, ErrorsAndExceptions) {
  auto k = std::make_shared<Counters>();
  Owner comp;
  comp.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  auto c = NewConnection(k);
  // No handlers: both drop the connection, whatever the flag says.
  comp.DoException(c, "x", false, nullptr);
  // With no handler to decide, the exception above drops the connection although its flag is
  // false, and the error drops it as well.
  comp.DoError(c, "y");
  EXPECT_EQ(k->dropped, 2);

  Log log;
  Record(comp, log, "");
  // The exception passed has an empty text, so the handler gets the message given in the call.
  // With a handler present the false flag is honoured and the connection stays.
  comp.DoException(c, "kept", false, std::make_exception_ptr(std::runtime_error("")));
  EXPECT_EQ(k->dropped, 2);
  // This exception has a text of its own, which wins over the one given in the call; the flag
  // drops the connection.
  comp.DoException(c, "gone", true, std::make_exception_ptr(std::logic_error("original")));
  EXPECT_EQ(k->dropped, 3);
  comp.DoError(c, "protocol");
  EXPECT_EQ(c->MsgError(), "protocol");
  EXPECT_EQ(k->dropped, 4);
  // Without a connection the handlers still run and there is simply nothing to drop.
  comp.DoException(nullptr, "no connection", false, nullptr);
  comp.DoError(nullptr, "no connection either");
  EXPECT_EQ(log.Items(), (std::vector<std::string>{"exception:kept", "exception:original", "error:protocol",
                                                   "exception:no connection", "error:no connection either"}));
  // Raising handlers never escape.
  comp.SetOnError([](const TqirWSConnectionPtr&, const std::string&) { throw std::runtime_error("e"); });
  comp.SetOnException([](const TqirWSConnectionPtr&, const std::exception&) { throw std::runtime_error("e"); });
  // The handlers now throw; a caller reporting an error must not have to deal with a second one.
  EXPECT_NO_THROW(comp.DoError(c, "a"));
  EXPECT_NO_THROW(comp.DoException(c, "b", true, nullptr));
}

TEST(TqirWSComponent, ClientAPIDrivesTheClientsTimers) {
  // Records the order of the timer calls instead of running timers. The attempt count starts at 5
  // so that its reset on connect can be seen.
  struct Client : TqirWSComponent {
    ~Client() override { StopEvents(); }
    void DoStopWatchDog() override { calls.push_back("stop watchdog"); }
    void DoStartWatchDog() override { calls.push_back("start watchdog"); }
    void DoStopHeartBeat() override { calls.push_back("stop heartbeat"); }
    void DoStopHeartBeatTimeout() override { calls.push_back("stop timeout"); }
    void SetWatchDogAttemptCount(int32_t n) override { count = n; }
    int32_t WatchDogAttemptCount() const override { return count; }
    int32_t WatchDogAttempts() const override { return 2; }
    std::vector<std::string> calls;
    int32_t count = 5;
  };
  struct ClientAPI : TqirWSAPI_client {
    ~ClientAPI() override { StopEvents(); }
  };
  Client client;
  client.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  ClientAPI api;
  api.SetClient(&client);
  Log log;
  Record(api, log, "api ");
  auto c = NewConnection();
  client.DoNotifyConnect(c);
  EXPECT_EQ(client.count, 0);
  client.DoNotifyDisconnect(c);
  // Both heartbeat timers are stopped before the watchdog starts, so no ping or time-out check
  // goes on for the closed connection while reconnecting is under way.
  EXPECT_EQ(client.calls,
            (std::vector<std::string>{"stop watchdog", "stop timeout", "stop heartbeat", "start watchdog"}));
  EXPECT_EQ(log.Items(), (std::vector<std::string>{"api connect", "api disconnect:0"}));
}

}  // namespace
}  // namespace qir
