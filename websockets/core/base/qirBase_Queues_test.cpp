/*
 * Exercises the queues on one thread for their results and order, then from several threads for
 * their locking. Lifetimes are checked with weak pointers: once the test gives up its own
 * references, an item must expire exactly when its queue has let go of it. Promises fix the order
 * of events where a lock must be held at a known moment, while the last two tests let threads race
 * freely and check the state left after joining them.
 */
#include "websockets/core/base/qirBase_Queues.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace qir {
namespace {

// A connection these tests can create without opening a socket; they use its Guid, its general
// lock and its disconnected mark.
struct TestConn : TqirTCPConnection {
  bool GetActive() override { return true; }
  TwsIPVersion GetIPVersion() override { return TwsIPVersion::ipV4; }
};

// Each call makes a new object, so two calls with the same ID give two distinct items that
// look-ups by ID cannot tell apart.
std::shared_ptr<TqirQueueItemBase> Item(const std::string& id, int64_t order = 0) {
  auto p = std::make_shared<TqirQueueItemBase>();
  p->ID = id;
  p->Order = order;
  return p;
}

// Queue and ID are both filled in before the item is handed out, because AddItem picks the named
// queue by the first and rejects duplicates by the second. Two calls with the same channel and
// connection thus give duplicates.
std::shared_ptr<TqirQueueItemChannel> Channel(const std::string& channel,
                                              std::shared_ptr<TqirSocketConnection_Base> c) {
  auto p = std::make_shared<TqirQueueItemChannel>();
  p->Queue = channel;
  p->SetConnection(std::move(c));
  return p;
}

// Every queue: a reference taken from a look-up outlives a concurrent delete,
// and the queue's own reference ends with the delete.
TEST(Queues, OwnershipTable) {
  // The void pointers share the item's reference count whatever its type, which lets one loop
  // check the lifetimes for all the rows.
  struct Row {
    const char* name;
    std::function<std::shared_ptr<void>()> addAndLookUp;  // returns the caller's reference
    std::function<void()> remove;
    std::function<bool()> stillListed;
  };
  TqirQueue queue;
  TqirFIFOQueue fifo;
  // With caching on, the look-up leaves a second reference in the cache, so the row passes only if
  // the delete clears both places.
  TqirCacheQueue cache("", 4, true);
  TqirCacheQueueListBase buckets;
  // Set before the first add, since a bucket takes its cache size when it is created.
  buckets.CacheSize = 4;
  TqirQueueListChannels channels;
  TqirQueueConnectionsFree parked;
  std::vector<Row> rows = {
      {"TqirQueue",
       [&] {
         queue.AddItem(Item("a"));
         return std::shared_ptr<void>(queue.GetItem("a"));
       },
       [&] { queue.DeleteItem("a"); }, [&] { return queue.GetItem("a") != nullptr; }},
      {"TqirFIFOQueue",
       [&] {
         fifo.AddItem(Item("a"));
         return std::shared_ptr<void>(fifo.GetItem(0));
       },
       [&] { fifo.DeleteItem(0); }, [&] { return fifo.Count() != 0; }},
      {"TqirCacheQueue",
       [&] {
         cache.AddItem(Item("a"));
         return std::shared_ptr<void>(cache.GetItem("a"));
       },
       [&] { cache.DeleteItem("a"); }, [&] { return cache.GetItem("a") != nullptr; }},
      {"TqirCacheQueueListBase",
       [&] {
         buckets.AddItem(Item("a1"));
         return std::shared_ptr<void>(buckets.GetItem("a1"));
       },
       [&] { buckets.DeleteItem("a1"); }, [&] { return buckets.GetItem("a1") != nullptr; }},
      {"TqirQueueListChannels",
       [&] {
         // The item holds the only lasting reference to this connection; the row watches the item,
         // not the connection.
         auto c = std::make_shared<TestConn>();
         channels.AddItem(Channel("news", c));
         std::vector<std::shared_ptr<TqirQueueItemChannel>> out;
         channels.GetChannels(c->Guid(), out);
         return std::shared_ptr<void>(out.at(0));
       },
       [&] { channels.DeleteItem("news", channels.GetQueueByName("news")->GetItem(0)->ID); },
       [&] { return channels.Count() != 0; }},
      {"TqirQueueConnectionsFree",
       [&] {
         // No thread holds this connection's lock, so the first ClearConnections can release it.
         auto c = std::make_shared<TestConn>();
         parked.AddConnection(c);
         return std::shared_ptr<void>(c);
       },
       [&] { parked.ClearConnections(); }, [&] { return parked.Count() != 0; }},
  };
  for (auto& r : rows) {
    // The order of steps matters: after the removal, mine is the only reference that should be
    // left, so the item must still live before the reset and be gone after it.
    std::shared_ptr<void> mine = r.addAndLookUp();
    std::weak_ptr<void> watch = mine;
    ASSERT_TRUE(r.stillListed()) << r.name;
    r.remove();
    EXPECT_FALSE(r.stillListed()) << r.name;
    EXPECT_FALSE(watch.expired()) << r.name << ": the caller's reference must keep the item";
    mine.reset();
    EXPECT_TRUE(watch.expired()) << r.name << ": the queue kept a reference after the delete";
  }
  // Declared owners (informational with shared references).
  EXPECT_FALSE(queue.OwnObjects);
  EXPECT_TRUE(cache.OwnObjects());
  EXPECT_TRUE(buckets.OwnObjects);
  EXPECT_TRUE(channels.OwnObjects);
}

TEST(Queues, BaseOperations) {
  TqirQueue q;
  q.AddItem(Item("b", 2));
  q.AddItem(Item("a", 3));
  q.AddItem(Item("a", 1));
  EXPECT_EQ(q.GetItem("a")->Order, 3) << "first with that ID";
  EXPECT_EQ(q.GetItem("A"), nullptr) << "IDs are case-sensitive";
  // The orders 2, 3, 1 become 1, 2, 3 here and 3, 2, 1 after the descending sort, so index 0 shows
  // the direction.
  q.SortByOrder(true);
  EXPECT_EQ(q.GetItem(0)->Order, 1);
  q.SortByOrder(false);
  EXPECT_EQ(q.GetItem(0)->Order, 3);
  EXPECT_EQ(q.GetItem(3), nullptr);
  EXPECT_EQ(q.GetItem(-1), nullptr);
  EXPECT_FALSE(q.DeleteItem(3));
  // Only the first "a" goes, the one with order 3; the other "a" and "b" remain, hence the count
  // of 2.
  EXPECT_TRUE(q.DeleteItem("a"));
  EXPECT_FALSE(q.DeleteItem("zz"));
  EXPECT_EQ(q.Count(), 2);
  q.Clear();
  EXPECT_EQ(q.Count(), 0);
}

TEST(Queues, FIFODropsTheOldest) {
  TqirFIFOQueue f;
  f.MaxItems = 2;
  // Adding C to the full queue drops A and leaves B, C. With the limit lifted, ten more items, all
  // with the same ID, bring the count to 12.
  for (auto id : {"A", "B", "C"}) f.AddItem(Item(id));
  EXPECT_EQ(f.Count(), 2);
  EXPECT_EQ(f.GetItem("A"), nullptr);
  EXPECT_EQ(f.GetItem(0)->ID, "B");
  f.MaxItems = 0;
  for (int i = 0; i < 10; ++i) f.AddItem(Item("x"));
  EXPECT_EQ(f.Count(), 12) << "0 means no limit";
}

TEST(Queues, CacheQueue) {
  TqirCacheQueue none("", 0, true);
  none.AddItem(Item("a"));
  EXPECT_NE(none.GetItem("a"), nullptr);
  EXPECT_EQ(none.CachedCount(), 0) << "CacheSize 0 never fills the cache";

  TqirCacheQueue c("", 2, true);
  for (auto id : {"a", "b", "c"}) c.AddItem(Item(id));
  // Look-ups, not adds, fill the cache: after a, b and c it holds b and c, since caching c pushed
  // out a. Item a is still in the store, so only its cached entry is lost.
  for (auto id : {"a", "b", "c"}) EXPECT_EQ(c.GetItem(id)->ID, id);
  EXPECT_EQ(c.CachedCount(), 2) << "the cache keeps its last CacheSize hits";
  EXPECT_TRUE(c.DeleteItem("c"));
  EXPECT_EQ(c.CachedCount(), 1);
  EXPECT_EQ(c.GetItem("c"), nullptr) << "a deleted item is gone from the cache too";
  EXPECT_EQ(c.Count(), 2);
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
  EXPECT_EQ(c.CachedCount(), 0);
}

TEST(Queues, BucketsByPrefixAndLookUpsNeverCreate) {
  TqirCacheQueueListBase l;
  l.CacheSize = 100;
  // These calls come before any add, so a bucket counted below could only have been made by a
  // look-up or a delete.
  EXPECT_EQ(l.GetItem("F00"), nullptr);
  EXPECT_FALSE(l.DeleteItem("F00"));
  EXPECT_EQ(l.BucketCount(), 0) << "a look-up must not leave a bucket behind";
  // At the default level of 1 the IDs fall into the buckets A and B.
  for (auto id : {"A1", "A2", "B1"}) l.AddItem(Item(id));
  EXPECT_EQ(l.BucketCount(), 2);
  EXPECT_EQ(l.Count(), 3);
  EXPECT_EQ(l.GetItem("A2")->ID, "A2");
  EXPECT_EQ(l.BucketName("ABC"), "A");
  // From here on only BucketName is called on this list; its stored items were placed under level
  // 1 and would not be found under another level.
  l.GroupLevel = 2;
  EXPECT_EQ(l.BucketName("ABC"), "AB");
  EXPECT_EQ(l.BucketName("A"), "A");
  l.GroupLevel = 0;
  EXPECT_EQ(l.BucketName("ABC"), "");

  TqirCacheQueueListConnections conns;
  conns.SetCacheSize(100);
  auto c = std::make_shared<TestConn>();
  auto item = std::make_shared<TqirQueueItemConnection>();
  item->SetConnection(c);
  EXPECT_EQ(item->ID, c->Guid());
  conns.AddItem(item);
  EXPECT_EQ(conns.GetConnection(c->Guid()), c);
  EXPECT_EQ(conns.GetConnectionAs<TestConn>(c->Guid()), c);
  EXPECT_EQ(conns.GetConnection("0123"), nullptr);
  EXPECT_TRUE(conns.DeleteItem(c->Guid()));
  EXPECT_EQ(conns.GetConnection(c->Guid()), nullptr);
}

TEST(Queues, Channels) {
  TqirQueueListChannels ch;
  auto c1 = std::make_shared<TestConn>(), c2 = std::make_shared<TestConn>();
  // After these adds news holds c1 and c2 and sport holds c1, with news created first. The
  // reversed orders expected below follow from that.
  EXPECT_TRUE(ch.AddItem(Channel("news", c1)));
  EXPECT_FALSE(ch.AddItem(Channel("news", c1))) << "same ID twice in one channel";
  EXPECT_TRUE(ch.AddItem(Channel("sport", c1))) << "same ID in another channel";
  EXPECT_TRUE(ch.AddItem(Channel("news", c2)));
  EXPECT_EQ(ch.Count(), 3);

  std::vector<std::shared_ptr<TqirSocketConnection_Base>> conns;
  ch.GetConnections("news", conns);
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0], c2) << "from the last item to the first";
  conns.clear();
  ch.GetConnections("unknown", conns);
  EXPECT_TRUE(conns.empty());
  EXPECT_EQ(ch.GetQueueByName("unknown"), nullptr) << "look-ups never create a channel";

  std::vector<std::shared_ptr<TqirQueueItemChannel>> subs;
  ch.GetChannels(c1->Guid(), subs);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0]->Queue, "sport");
  EXPECT_EQ(ch.GetQueuesDelimitedText(), "sport,news");

  // This empties sport, which is removed, and leaves c2 alone in news.
  ch.DeleteItem(c1->Guid());  // from every channel
  EXPECT_EQ(ch.Count(), 1);
  EXPECT_EQ(ch.GetQueueByName("sport"), nullptr) << "an emptied channel is removed";
  EXPECT_FALSE(ch.DeleteItem("sport", c2->Guid()));
  // The result tells whether the channel exists, not whether an item was removed; the count is
  // still 1 after this call.
  EXPECT_TRUE(ch.DeleteItem("news", "no such id")) << "the channel exists";
  EXPECT_TRUE(ch.DeleteItem("news", c2->Guid()));
  EXPECT_EQ(ch.Count(), 0);
  EXPECT_EQ(ch.GetQueuesDelimitedText(), "");
}

TEST(Queues, DelimitedTextQuoting) {
  TqirQueueListChannels ch;
  for (auto name : {"plain", "two words", "a,b", "say \"hi\""}) ch.AddItem(Channel(name, std::make_shared<TestConn>()));
  // Unescaped, the expected text is "say ""hi""","a,b","two words",plain: the last channel comes
  // first, quotes inside a name are doubled, and plain needs none.
  EXPECT_EQ(ch.GetQueuesDelimitedText(), "\"say \"\"hi\"\"\",\"a,b\",\"two words\",plain");
}

TEST(Queues, ParkedConnectionsWaitForTheirLock) {
  TqirQueueConnectionsFree parked;
  auto busy = std::make_shared<TestConn>(), idle = std::make_shared<TestConn>();
  std::weak_ptr<TqirSocketConnection_Base> busyWatch = busy, idleWatch = idle;
  parked.AddConnection(busy);
  parked.AddConnection(busy);
  parked.AddConnection(idle);
  parked.AddConnection(nullptr);
  EXPECT_EQ(parked.Count(), 2) << "parked once";
  EXPECT_TRUE(busy->SocketDisconnected());

  std::promise<void> entered, leave;
  // The thread captures its own reference to the connection and keeps the lock until told to
  // leave, so the first ClearConnections must pass it over.
  std::thread user([&, c = busy] {
    c->DoEnterCS();
    entered.set_value();
    leave.get_future().wait();
    c->DoLeaveCS();
  });
  // Without this wait ClearConnections could run before the lock is taken and release the busy
  // connection.
  entered.get_future().wait();
  // The test's own references must go, or neither weak pointer could expire.
  busy.reset();
  idle.reset();
  parked.ClearConnections();
  EXPECT_EQ(parked.Count(), 1);
  EXPECT_TRUE(idleWatch.expired());
  EXPECT_FALSE(busyWatch.expired());
  leave.set_value();
  // Joining also ends the thread's captured reference, which leaves the parked list as the last
  // holder before the second ClearConnections.
  user.join();
  parked.ClearConnections();
  EXPECT_EQ(parked.Count(), 0);
  EXPECT_TRUE(busyWatch.expired());
}

// Many threads add, look up and delete in the connection cache and the
// channels at once: one bucket per name, no lost or phantom items.
TEST(Queues, ConcurrentAddDeleteLookUp) {
  TqirCacheQueueListConnections cache;
  cache.SetCacheSize(8);
  TqirQueueListChannels channels;
  constexpr int kThreads = 4, kConns = 300;
  std::vector<std::thread> ts;
  std::atomic<int> misses{0};
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      std::vector<std::shared_ptr<TestConn>> mine;
      for (int i = 0; i < kConns; ++i) {
        auto c = std::make_shared<TestConn>();
        auto item = std::make_shared<TqirQueueItemConnection>();
        item->SetConnection(c);
        cache.AddItem(item);
        // Five channel names shared by all threads make them meet in the same queues, while each
        // connection stays with the thread that made it.
        channels.AddItem(Channel("ch" + std::to_string(i % 5), c));
        mine.push_back(c);
      }
      for (auto& c : mine)
        if (cache.GetConnection(c->Guid()) != c) ++misses;
      // Even positions are deleted and odd ones kept, so 150 of each thread's 300 connections
      // remain, 600 in all. Other threads never touch these IDs, so each thread can check its own
      // share while the rest still run.
      for (size_t i = 0; i < mine.size(); i += 2) {
        cache.DeleteItem(mine[i]->Guid());
        channels.DeleteItem(mine[i]->Guid());
      }
      for (size_t i = 0; i < mine.size(); ++i) {
        bool present = cache.GetConnection(mine[i]->Guid()) != nullptr;
        if (present != (i % 2 == 1)) ++misses;
      }
      (void)t;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(cache.Count(), kThreads * kConns / 2);
  EXPECT_EQ(channels.Count(), kThreads * kConns / 2);
  // A failed insert means two buckets share a name, the sign of two threads having created it at
  // once. At the default level a name is the Guid's first character, which keeps the number of
  // names small.
  std::set<std::string> names;
  auto& buckets = cache.List();
  TqirCacheQueueListBase::Locked list(buckets);
  for (auto& b : *list) EXPECT_TRUE(names.insert(b->QueueName).second) << "two buckets named " << b->QueueName;
  EXPECT_LE(names.size(), 16u);
}

// A look-up racing with a delete must not leave the deleted item in the cache.
TEST(Queues, CacheNeverOutlivesTheStore) {
  TqirCacheQueue c("", 4, true);
  std::atomic<bool> stop{false};
  // The reader keeps trying to copy x from the store into the cache while the loop below adds and
  // deletes it.
  std::thread reader([&] {
    while (!stop) c.GetItem("x");
  });
  for (int i = 0; i < 2000; ++i) {
    c.AddItem(Item("x"));
    c.DeleteItem("x");
  }
  stop = true;
  reader.join();
  // The cache is searched before the store, so an entry left behind by the race would be returned
  // here although the store is empty.
  EXPECT_EQ(c.GetItem("x"), nullptr);
  EXPECT_EQ(c.CachedCount(), 0);
}

}  // namespace
}  // namespace qir
