/*
 * Drives a connection whose writes are recorded as frames, and checks its events, direct and
 * queued writes, subscriptions and waits for an answer. On an enabled connection a write either
 * becomes a frame at once or goes into one of three lists, by the queue level of its kind, and
 * DoFlushQueue turns the lists into frames. Incoming traffic is simulated by calls such as
 * DoEventMessage and SetPong. Where a test expects an answer, a second thread holds it back until
 * the request has gone out, as anything received earlier does not count.
 */
#include "websockets/core/websocket/qirWebSocket_Classes.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "websockets/core/websocket/qirWebSocket_Component.h"
#include "testing/RecordingConnection.h"

namespace qir {
namespace {

using testing::Counters;
using testing::RecordedFrame;
using testing::RecordingConnection;

std::shared_ptr<RecordingConnection> OpenConnection(std::shared_ptr<Counters> k = nullptr) {
  auto c = std::make_shared<RecordingConnection>(std::move(k));
  c->SetEnabled(true);
  return c;
}

// Frames recorded so far, for a thread that polls while another one is in
// the middle of writing a frame (a torn frame counts as not there yet).
template <class Conn>
size_t WholeFrames(const Conn& c) {
  try {
    return c.Frames().size();
  } catch (const std::runtime_error&) {
    return 0;
  }
}

// A handler replaced or cleared from inside itself finishes on its own
// captures; the next message goes to the replacement, none after clearing.
TEST(TqirWSConnection, MessageHandlerReplacedWhileItRuns) {
  auto c = OpenConnection();
  std::vector<std::string> got;
  auto tag = std::make_shared<std::string>("first");
  c->SetOnMessage([&, tag](const TqirWSConnectionPtr&, const std::string& text) {
    c->SetOnMessage([&](const TqirWSConnectionPtr&, const std::string& t) {
      got.push_back("second:" + t);
      c->SetOnMessage([&](const TqirWSConnectionPtr&, const std::string& u) { got.push_back("third:" + u); });
    });
    got.push_back(*tag + ":" + text);  // the captures of the running handler are still there
  });
  // From here only the handler's captures own the string, so a handler destroyed by its own
  // replacement would leave *tag dangling in the push_back.
  tag.reset();
  // "a" runs the first handler, which installs the second; "b" runs that one, which installs the
  // third; "c" and "d" stay with the third.
  for (const char* m : {"a", "b", "c", "d"}) c->DoEventMessage(m);
  c->SetOnMessage(nullptr);
  c->DoEventMessage("e");
  EXPECT_EQ(got, (std::vector<std::string>{"first:a", "second:b", "third:c", "third:d"}));

  plat::MemoryStream data(std::string("xy"));
  int binaries = 0;
  c->SetOnBinary([&](const TqirWSConnectionPtr&, plat::MemoryStream& d) {
    binaries += static_cast<int>(d.size());
    c->SetOnBinary(nullptr);
  });
  c->DoEventBinary(data);
  c->DoEventBinary(data);
  EXPECT_EQ(binaries, 2);
}

// Message events hand over the reference of a scope on this thread for the
// same connection; another connection's scope, an emptied one, or one on
// another thread leaves them to take their own.
TEST(TqirWSConnection, MessageEventsUseTheCallersReferenceInItsScope) {
  auto c = OpenConnection();
  auto other = OpenConnection();
  const TqirWSConnectionPtr* seen = nullptr;
  TqirWSConnection* target = nullptr;
  c->SetOnMessage([&](const TqirWSConnectionPtr& self, const std::string&) {
    // The address tells whether the event passed the very shared_ptr of the scope or one of its
    // own; target tells that either way it points to c.
    seen = &self;
    target = self.get();
  });
  c->SetOnBinary([&](const TqirWSConnectionPtr& self, plat::MemoryStream&) {
    seen = &self;
    target = self.get();
  });
  plat::MemoryStream data(std::string("b"));
  TqirWSConnectionPtr held = c;
  TqirWSConnectionPtr otherHeld = other;
  TqirWSConnectionPtr emptied = c;
  struct Case {
    const char* name;
    const TqirWSConnectionPtr* scope;  // null: no scope
    bool sameThread;
    bool own;  // the event hands over the scope's reference
  } cases[] = {
      {"no scope", nullptr, true, false},        {"own scope", &held, true, true},
      {"another connection's", &otherHeld, true, false}, {"emptied", &emptied, true, false},
      {"on another thread", &held, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (int binary = 0; binary < 2; ++binary) {
      seen = nullptr;
      target = nullptr;
      auto raise = [&] {
        if (binary) c->DoEventBinary(data);
        else c->DoEventMessage("t");
      };
      // Emptied before the scope is made, so the scope refers to a null pointer and the event
      // cannot use it; refilled below for the binary round.
      if (k.scope == &emptied) emptied.reset();
      std::optional<TqirWSConnection::TSelfScope> scope;
      if (k.scope && k.sameThread) scope.emplace(*k.scope);
      if (k.scope && !k.sameThread) {
        // The scope stays open on this thread while the event runs on another; join returns before
        // s is destroyed.
        TqirWSConnection::TSelfScope s(*k.scope);
        std::thread(raise).join();
      } else {
        raise();
      }
      EXPECT_EQ(target, c.get());
      EXPECT_EQ(seen == k.scope, k.own);
      if (k.scope == &emptied) emptied = c;
    }
  }
}

TEST(TqirWSConnection, Defaults) {
  auto c = std::make_shared<RecordingConnection>();
  EXPECT_FALSE(c->Enabled());
  EXPECT_FALSE(c->Disconnected());
  EXPECT_FALSE(c->ValidateUTF8);
  EXPECT_TRUE(c->RaiseDisconnectExceptions);
  EXPECT_TRUE(c->CleanDisconnect);
  EXPECT_TRUE(c->NotifyConnection);
  EXPECT_TRUE(c->NotifyDisconnection);
  EXPECT_EQ(c->FragmentedMessages, TwsFragmentedMessages::frgOnlyBuffer);
  EXPECT_EQ(c->Transport, TwsTransport::trpUndefined);
  EXPECT_EQ(c->TCPEndOfFrameScanBuffer, TtcpEOFScanBuffer::eofScanNone);
  EXPECT_EQ(c->QueueOptions().Text.Level, TwsQueueMsgLevels::qmNone);
  EXPECT_EQ(c->QueueOptions().Binary.Level, TwsQueueMsgLevels::qmNone);
  EXPECT_EQ(c->QueueOptions().Ping.Level, TwsQueueMsgLevels::qmNone);
  EXPECT_EQ(c->Software(), "qirWebSockets 2025.5.0");
  EXPECT_EQ(c->URL(), "/test");
  EXPECT_EQ(c->APIData(), nullptr);
  EXPECT_EQ(c->FirstPing(), TDateTime{});
  const std::string g = c->Guid();
  EXPECT_EQ(g.size(), 32u);
  EXPECT_EQ(g.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(c->Guid(), g);
  EXPECT_EQ(c->Self().get(), c.get());
}

TEST(TqirWSConnection, WriteDataGoesOutAtOnceOnlyWhenEnabled) {
  auto c = std::make_shared<RecordingConnection>();
  // The length is given because the first byte is zero: read as a C string this would be empty.
  plat::MemoryStream bin(std::string("\x00\x01\xff", 3));
  // Not enabled yet: dropped silently.
  EXPECT_NO_THROW(c->WriteData("early"));
  EXPECT_NO_THROW(c->WriteData(bin));
  EXPECT_TRUE(c->Frames().empty());
  c->SetEnabled(true);
  c->WriteData("hello");
  c->WriteData(bin);
  c->Ping("p1");
  EXPECT_EQ(c->Frames(),
            (std::vector<RecordedFrame>{{'T', "hello"}, {'B', std::string("\x00\x01\xff", 3)}, {'P', "p1"}}));
  // Payloads of 5, 3 and 2 bytes plus 5 for each of the three frames make 25; the two dropped
  // writes count for nothing.
  EXPECT_EQ(c->SendBytes, 3 * 5 + 5 + 3 + 2);
  EXPECT_NE(c->FirstPing(), TDateTime{});
  EXPECT_EQ(c->FirstPing(), c->LastPing());
}

TEST(TqirWSConnection, QueueLevelsAreFlushedListByList) {
  auto c = OpenConnection();
  // Each kind gets its own list: binary 0, ping 1, text 2. The flush goes through the lists from 0
  // to 2 and in order inside each, so "abc" leaves before "text-1" although it was written later.
  c->QueueOptions().Text.Level = TwsQueueMsgLevels::qmLevel2;
  c->QueueOptions().Binary.Level = TwsQueueMsgLevels::qmLevel0;
  c->QueueOptions().Ping.Level = TwsQueueMsgLevels::qmLevel1;
  plat::MemoryStream bin(std::string("abc"));
  c->WriteData("text-1");
  c->WriteData(bin);
  bin.assign("changed");  // the queued item kept its own copy
  c->Ping("ping");
  c->WriteData("text-2");
  EXPECT_TRUE(c->Frames().empty()) << "queued, not sent";
  EXPECT_EQ(c->QueueList(0).Count(), 1);
  EXPECT_EQ(c->QueueList(1).Count(), 1);
  EXPECT_EQ(c->QueueList(2).Count(), 2);

  TqirWSComponent component;
  component.DoFlushQueue(c);
  EXPECT_EQ(c->Frames(), (std::vector<RecordedFrame>{{'B', "abc"}, {'P', "ping"}, {'T', "text-1"}, {'T', "text-2"}}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c->QueueList(i).Count(), 0);
}

TEST(TqirWSConnection, FlushWaitsForEnabledAndStopsAtAFailedSend) {
  auto c = std::make_shared<RecordingConnection>();
  c->QueueOptions().Text.Level = TwsQueueMsgLevels::qmLevel0;
  c->WriteData("a");
  c->WriteData("b");
  TqirWSComponent component;
  component.DoFlushQueue(c);  // not enabled: the items wait
  EXPECT_EQ(c->QueueList(0).Count(), 2);
  c->SetEnabled(true);
  // One failure: the send of "a" throws and "b" is not tried. It is used up by then, so "c" goes
  // out below.
  c->FailWrites = 1;
  EXPECT_THROW(component.DoFlushQueue(c), std::runtime_error);
  // The failed flush took both items out; the rest of that list is dropped.
  EXPECT_EQ(c->QueueList(0).Count(), 0);
  EXPECT_TRUE(c->Frames().empty());
  c->WriteData("c");
  component.DoFlushQueue(c);
  EXPECT_EQ(c->Frames(), (std::vector<RecordedFrame>{{'T', "c"}}));
}

TEST(TqirWSConnection, MarkingDisconnectedDropsQueuedWritesOnlyTheFirstTime) {
  auto c = OpenConnection();
  c->QueueOptions().Text.Level = TwsQueueMsgLevels::qmLevel1;
  c->WriteData("x");
  c->WriteData("y");
  // The drop hangs on the change from false to true. "x" and "y" go here; "z" outlives the
  // repeated marking and goes once the flag has been cleared and set again.
  c->SetDisconnected(true);
  EXPECT_EQ(c->QueueList(1).Count(), 0);
  c->WriteData("z");  // WriteData does not look at Disconnected
  c->SetDisconnected(true);
  EXPECT_EQ(c->QueueList(1).Count(), 1) << "second marking frees nothing";
  c->SetDisconnected(false);
  EXPECT_EQ(c->QueueList(1).Count(), 1) << "clearing the flag frees nothing";
  c->SetDisconnected(true);
  EXPECT_EQ(c->QueueList(1).Count(), 0);
  // Every closing operation of the base marks the connection.
  for (auto close : std::vector<std::function<void(TqirWSConnection&)>>{
           [](auto& x) { x.Disconnect(); }, [](auto& x) { x.Disconnect(1001); }, [](auto& x) { x.Close(); },
           [](auto& x) { x.Close(1000); }, [](auto& x) { x.WriteClose(1000); }}) {
    // A new connection for each operation, since the flag set by one would hide a failure of the
    // next.
    auto d = OpenConnection();
    close(*d);
    EXPECT_TRUE(d->Disconnected());
  }
}

TEST(TqirWSConnection, Subscriptions) {
  auto c = OpenConnection();
  std::vector<std::string> added, removed;
  c->SetOnSubscription([&](const TqirWSConnectionPtr& conn, const std::string& s) {
    EXPECT_EQ(conn.get(), c.get());
    added.push_back(s);
  });
  c->SetOnUnSubscription([&](const TqirWSConnectionPtr&, const std::string& s) { removed.push_back(s); });
  EXPECT_TRUE(c->Subscribed(""));
  EXPECT_FALSE(c->Subscribed("a"));
  // The list is split at commas and a name already held is skipped without an event: "a,a" reports
  // one "a", and "b,a" below only "b".
  c->DoSubscribe("a,a");
  EXPECT_EQ(added, std::vector<std::string>{"a"});
  c->DoSubscribe("b,a");
  EXPECT_EQ(added, (std::vector<std::string>{"a", "b"}));
  c->DoUnSubscribe("a,zz");
  EXPECT_EQ(removed, std::vector<std::string>{"a"});
  EXPECT_TRUE(c->Subscribed("a,b")) << "only b subscribed";
  EXPECT_FALSE(c->Subscribed("a,B")) << "exact names";
  EXPECT_EQ(c->Subscriptions(), std::vector<std::string>{"b"});
}

TEST(TqirWSConnection, PingWaitsForItsOwnPong) {
  auto c = OpenConnection();
  EXPECT_FALSE(c->Ping("now", 0));
  EXPECT_EQ(c->Frames().size(), 1u) << "sent even without a wait";

  // A pong left over from an earlier ping does not answer a new one.
  c->SetPong("stale");
  // The text equals the pong already stored, so the wait can fail only if Ping discards the old
  // one; the empty Pong() below shows that it did.
  EXPECT_FALSE(c->Ping("stale", 30));
  EXPECT_EQ(c->Pong(), "");

  // The peer answers from its own thread.
  std::vector<std::thread> peers;
  // The thread copies c and text, because the reference passed to the callback may end before the
  // thread runs. The threads are joined at the end, after the last ping has timed out.
  c->OnPingSent = [&](const std::string& text) { peers.emplace_back([c, text] { c->SetPong(text); }); };
  EXPECT_TRUE(c->Ping("hello", 10000));
  EXPECT_NE(c->LastPong(), TDateTime{});
  // An answer with another text is no answer.
  c->OnPingSent = [&](const std::string&) { peers.emplace_back([c] { c->SetPong("other"); }); };
  EXPECT_FALSE(c->Ping("mine", 50));
  for (auto& t : peers) t.join();
}

TEST(TqirWSConnection, PingWaitEndsWhenTheConnectionCloses) {
  auto c = OpenConnection();
  std::thread closer;
  // The disconnect may come before Ping begins to wait or during the wait; both must end it.
  c->OnPingSent = [&](const std::string&) { closer = std::thread([c] { c->Disconnect(); }); };
  EXPECT_FALSE(c->Ping("x", 60000));  // returns at the disconnect, not after a minute
  closer.join();
}

TEST(TqirWSConnection, WriteAndWaitDataReturnsTheNextTextAsACopy) {
  auto c = OpenConnection();
  // A wait of 0 sends and returns an empty string. The frame still counts, which is why the peer
  // below waits for two.
  EXPECT_EQ(c->WriteAndWaitData("nowait", 0), "");
  c->SetMsgReceived("old answer");  // earlier traffic is no answer

  std::thread peer([&] {
    while (WholeFrames(*c) < 2) std::this_thread::yield();  // "nowait", "request"
    // Set only once the request is recorded: a reply that came before it would be taken for
    // earlier traffic, and the call would run into its time-out.
    c->SetMsgReceived("reply 1");
    c->DoEventMessage("reply 1");  // reported both ways by the transport: one message
  });
  const std::string answer = c->WriteAndWaitData("request", 10000);
  peer.join();
  EXPECT_EQ(answer, "reply 1");
  c->SetMsgReceived("reply 2");
  EXPECT_EQ(answer, "reply 1");
  EXPECT_EQ(c->MsgReceived(), "reply 2");
  // Nobody answers: empty after the time-out.
  EXPECT_EQ(c->WriteAndWaitData("again", 20), "");
}

TEST(TqirWSConnection, WriteAndWaitDataOnlyThroughTheMessageEvent) {
  // A transport that reports messages only through DoEventMessage, and the
  // same text twice in a row: each one counts.
  auto c = OpenConnection();
  // Equal to the later answer, so a wait that looked for a change of text would see none and
  // return empty after 10 s.
  c->DoEventMessage("same");
  std::thread peer([&] {
    while (WholeFrames(*c) < 1) std::this_thread::yield();
    c->DoEventMessage("same");
  });
  EXPECT_EQ(c->WriteAndWaitData("q", 10000), "same");
  peer.join();
}

TEST(TqirWSConnection, WriteAndWaitBinaryReturnsAnOwnedCopy) {
  auto c = OpenConnection();
  plat::MemoryStream req(std::string("req"));
  // Null stands for no answer, here because the wait is 0. This request is frame 1; the next two
  // are frames 2 and 3, which the threads below wait for.
  EXPECT_EQ(c->WriteAndWaitData(req, 0, 0), nullptr);
  std::thread peer([&] {
    while (WholeFrames(*c) < 2) std::this_thread::yield();
    c->SetMsgBinaryReceived(std::string("\x01\x02\x03", 3));
  });
  auto got = c->WriteAndWaitData(req, 0, 10000);
  peer.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->bytes(), std::string("\x01\x02\x03", 3));
  EXPECT_EQ(got->position(), 0u);
  plat::MemoryStream next(std::string("next"));
  c->DoEventBinary(next);
  EXPECT_EQ(got->bytes(), std::string("\x01\x02\x03", 3)) << "not changed by the next message";

  // The wait ends at a disconnect.
  std::thread closer([&] {
    while (WholeFrames(*c) < 3) std::this_thread::yield();
    c->Disconnect();
  });
  EXPECT_EQ(c->WriteAndWaitData(req, 0, 60000), nullptr);
  closer.join();
}

TEST(TqirWSConnection, ConcurrentWritersProduceWholeOrderedMessages) {
  auto c = OpenConnection();
  constexpr int kThreads = 8, kPerThread = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string msg = "thread " + std::to_string(t) + " message " + std::to_string(i) + " ";
        // Pads with i % 50 copies of a letter of the thread's own, so bytes of another thread
        // show: thread 2, message 7 gives "thread 2 message 7 ccccccc".
        msg.append(static_cast<size_t>(i % 50), static_cast<char>('a' + t));
        if (i % 3 == 0) {
          plat::MemoryStream s(msg);
          c->WriteData(s);
        } else {
          c->WriteData(msg);
        }
      }
    });
  for (auto& w : writers) w.join();
  const auto frames = c->Frames();  // throws on a torn frame
  ASSERT_EQ(frames.size(), static_cast<size_t>(kThreads * kPerThread));
  std::map<int, int> next;
  for (const auto& f : frames) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(f.payload.c_str(), "thread %d message %d ", &t, &i), 2) << f.payload;
    // A new map entry starts at 0, so each thread's numbers must come as 0, 1, 2 and so on, text
    // and binary together, however the threads interleave.
    EXPECT_EQ(i, next[t]++) << "per-thread order";
    EXPECT_EQ(f.kind, i % 3 == 0 ? 'B' : 'T');
    // The part up to the last other character is the prefix, and the rest must be padding. For
    // "thread 2 message 7 ccccccc" that is 19 + 7 = 26.
    EXPECT_EQ(f.payload.size(),
              f.payload.find_last_not_of(static_cast<char>('a' + t)) + 1 + static_cast<size_t>(i % 50));
  }
}

TEST(TqirWSConnection, QueueAppendsFromManyThreadsKeepEveryItem) {
  auto c = OpenConnection();
  c->QueueOptions().Text.Level = TwsQueueMsgLevels::qmLevel1;
  TqirWSComponent component;
  std::atomic<bool> done{false};
  // The connection's own thread flushes while others append.
  std::thread owner([&] {
    while (!done) component.DoFlushQueue(c);
    // Takes what was appended after the last pass of the loop. done is set after the writers have
    // been joined, so nothing can follow.
    component.DoFlushQueue(c);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) c->WriteData(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& w : writers) w.join();
  done = true;
  owner.join();
  const auto frames = c->Frames();
  ASSERT_EQ(frames.size(), 800u);
  std::map<int, int> next;
  for (const auto& f : frames) {
    // The payload is like "3:17": one digit for the thread, as there are only 4, then the number
    // from index 2.
    const int t = std::stoi(f.payload.substr(0, 1));
    EXPECT_EQ(std::stoi(f.payload.substr(2)), next[t]++);
  }
}

TEST(TqirWSConnection, QueueOptionsAndItemsCopy) {
  TqirWSQueueOptions a, b;
  a.Text.Level = TwsQueueMsgLevels::qmLevel2;
  a.Binary.Level = TwsQueueMsgLevels::qmLevel1;
  a.Ping.Level = TwsQueueMsgLevels::qmLevel0;
  b.Assign(a);
  EXPECT_EQ(b.Text.Level, TwsQueueMsgLevels::qmLevel2);
  EXPECT_EQ(b.Binary.Level, TwsQueueMsgLevels::qmLevel1);
  EXPECT_EQ(b.Ping.Level, TwsQueueMsgLevels::qmLevel0);
  EXPECT_THROW(b.Assign(a.Text), EConvertError);
  // qmNone gives 0, the same list as qmLevel0, so the index alone does not tell whether to queue.
  EXPECT_EQ(QueueListIndex(TwsQueueMsgLevels::qmNone), 0);
  EXPECT_EQ(QueueListIndex(TwsQueueMsgLevels::qmLevel2), 2);

  // A stream larger than one copy block, copied from position 0.
  std::string big(1048576 + 1000, 'x');
  // The first byte beyond the 1048576-byte block, so a copy that lost or repeated a block would
  // differ.
  big[1048576] = 'y';
  plat::MemoryStream src(big);
  // Moved off the start: a copy from the current position would lack the first 500 bytes.
  src.seek(500);
  TqirQueueObject item;
  EXPECT_EQ(item.OpCode, TOpcode::opText);
  EXPECT_EQ(item.Streaming, TwsStreaming::stmNone);
  item.SetStream(src);
  EXPECT_EQ(item.Stream().bytes(), big);
  EXPECT_EQ(item.Stream().position(), 0u);
}

}  // namespace
}  // namespace qir
