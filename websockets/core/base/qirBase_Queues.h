// Locked queues of items keyed by a text ID: plain queues, a FIFO with a size
// limit, a queue with a FIFO look-up cache in front, a list of such cache
// queues spread over buckets by ID prefix (the server's connection cache), a
// list of named queues (the server's channels) and the list of parked
// connections waiting to be released.
//
// Items are shared: a look-up returns a reference that stays valid for the
// caller even when another thread deletes the item from the queue at once.
// Look-ups never create buckets or named queues; only adding does, under one
// hold of the list's lock, so one name always means one bucket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "websockets/core/protocol/qirBase_Classes.h"
#include "websockets/core/base/qirSocket_Classes.h"

namespace qir {

class TqirQueueItemBase {
 public:
  virtual ~TqirQueueItemBase() = default;
  // Set before the item is added to a queue; queues read them under their lock.
  std::string ID;
  int64_t Order = 0;
  virtual int64_t GetOrder() const { return Order; }
  virtual std::string GetID() const { return ID; }
};

class TqirQueueNameItemBase : public TqirQueueItemBase {
 public:
  std::string Queue;  // name of the queue the item belongs in
};

// Base of all queues. OwnObjects states whether the queue is its items' owner
// (see the lifetime model: removal always drops the queue's reference).
template <class T>
class TqirQueueCommon : public TqirThreadList<T> {
 public:
  using typename TqirThreadList<T>::Item;
  using Locked = typename TqirThreadList<T>::Locked;

  int Count() {
    Locked list(*this);
    return static_cast<int>(list->size());
  }

  // Removes the items from the last to the first.
  void Clear() override {
    Locked list(*this);
    while (!list->empty()) list->pop_back();
  }

  bool OwnObjects = false;
};

class TqirQueueBase : public TqirQueueCommon<TqirQueueItemBase> {
 public:
  using ItemPtr = std::shared_ptr<TqirQueueItemBase>;

  // Appends; no duplicate check.
  virtual void AddItem(const ItemPtr& item);
  // Removes the first item with that ID (case-sensitive); true when found.
  virtual bool DeleteItem(std::string_view aID);
  // False when the index is out of range.
  bool DeleteItem(int index);
  // The first item with that ID, or nothing.
  ItemPtr GetItem(std::string_view aID);
  ItemPtr GetItem(int index) { return GetItemByIndex(index); }
  virtual ItemPtr GetItemByIndex(int index);

  template <class U>
  std::shared_ptr<U> GetItemAs(std::string_view aID) {
    return std::dynamic_pointer_cast<U>(GetItem(aID));
  }
};

class TqirQueue : public TqirQueueBase {
 public:
  // Stable sort by Order.
  void SortByOrder(bool ascending = true);
};

class TqirQueueNameBase : public TqirQueueBase {
 public:
  std::string QueueName;  // fixed once the queue is listed
};

class TqirFIFOQueue : public TqirQueueBase {
 public:
  // When MaxItems > 0 and the queue is full, drops the oldest items first.
  void AddItem(const ItemPtr& item) override;
  std::atomic<int> MaxItems{0};  // 0: no limit
};

// A store with a FIFO look-up cache in front. Every operation runs under the
// bucket's own lock, so the cache never keeps an item the store no longer has.
class TqirCacheQueue {
 public:
  using ItemPtr = TqirQueueBase::ItemPtr;

  explicit TqirCacheQueue(std::string name = {}, int cacheSize = 0, bool ownObjects = false);

  void AddItem(const ItemPtr& item);
  // With CacheSize <= 0 searches the store; otherwise the cache first, then
  // the store, and a store hit is added to the cache.
  ItemPtr GetItem(std::string_view aID);
  ItemPtr GetItemByIndex(int index);
  // Removes from the cache and the store; the store's result.
  bool DeleteItem(std::string_view aID);
  void Clear();
  int Count();
  int CachedCount();

  const std::string QueueName;
  int CacheSize() const;
  void SetCacheSize(int size);
  bool OwnObjects() const { return store_.OwnObjects; }

 private:
  std::mutex mu_;
  TqirQueue store_;
  TqirFIFOQueue cache_;
};

class TqirCacheQueueListBase : public TqirQueueCommon<TqirCacheQueue> {
 public:
  using ItemPtr = TqirQueueBase::ItemPtr;

  TqirCacheQueueListBase() { OwnObjects = true; }

  void AddItem(const ItemPtr& item);
  ItemPtr GetItem(std::string_view aID);
  bool DeleteItem(std::string_view aID);
  // Sum of the buckets' items.
  int Count();
  int BucketCount();

  // Bucket name of an ID: its first GroupLevel characters; empty with
  // GroupLevel <= 0 (one bucket for everything).
  std::string BucketName(std::string_view aID) const;

  // Set before the first item is added.
  std::atomic<int> CacheSize{0};
  std::atomic<int> GroupLevel{1};

 private:
  std::shared_ptr<TqirCacheQueue> FindBucket(const std::string& name);
  std::shared_ptr<TqirCacheQueue> FindOrAddBucket(const std::string& name);
};

class TqirCacheQueueList {
 public:
  using ItemPtr = TqirQueueBase::ItemPtr;

  void AddItem(const ItemPtr& item) { list_.AddItem(item); }
  bool DeleteItem(std::string_view aID) { return list_.DeleteItem(aID); }
  ItemPtr GetItem(std::string_view aID) { return list_.GetItem(aID); }
  int Count() { return list_.Count(); }
  int CacheSize() const { return list_.CacheSize; }
  void SetCacheSize(int v) { list_.CacheSize = v; }
  int GroupLevel() const { return list_.GroupLevel; }
  void SetGroupLevel(int v) { list_.GroupLevel = v; }
  TqirCacheQueueListBase& List() { return list_; }

 private:
  TqirCacheQueueListBase list_;
};

// One connection in the server's connection cache; its ID is the
// connection's Guid.
class TqirQueueItemConnection : public TqirQueueItemBase {
 public:
  std::shared_ptr<TqirSocketConnection_Base> Connection() const { return connection_; }
  // Set before the item is added; also sets ID to the connection's Guid.
  void SetConnection(std::shared_ptr<TqirSocketConnection_Base> c);

 private:
  std::shared_ptr<TqirSocketConnection_Base> connection_;
};

class TqirCacheQueueListConnections : public TqirCacheQueueList {
 public:
  // The connection with that Guid, or nothing.
  std::shared_ptr<TqirSocketConnection_Base> GetConnection(std::string_view aGuid);
  // The same, as the connection class C (nothing when it is another class).
  template <class C>
  std::shared_ptr<C> GetConnectionAs(std::string_view aGuid) {
    return std::dynamic_pointer_cast<C>(GetConnection(aGuid));
  }
};

// Named queues; each owns its items. A named queue is created by the first
// item added to it and removed with its last item, so names chosen by
// clients never pile up empty queues.
class TqirQueueNameListBase : public TqirQueueCommon<TqirQueueNameBase> {
 public:
  using ItemPtr = std::shared_ptr<TqirQueueNameItemBase>;

  TqirQueueNameListBase() { OwnObjects = true; }

  // Into the queue named by item->Queue; false (nothing added) when that
  // queue already holds an item with the same ID.
  bool AddItem(const ItemPtr& item);
  // From the last queue to the first: removes the first item with aID in each.
  void DeleteItem(std::string_view aID);
  // In the last queue named aQueueName; true when such a queue exists.
  bool DeleteItem(std::string_view aQueueName, std::string_view aID);
  // The named queue, or nothing; never creates one.
  std::shared_ptr<TqirQueueNameBase> GetQueueByName(std::string_view aName);
  int Count();
  // Queue names from the last to the first, comma-separated; a name that is
  // empty or holds blanks, control characters, commas or quotes is quoted.
  std::string GetQueuesDelimitedText();

 protected:
  // Under the list's lock.
  std::shared_ptr<TqirQueueNameBase> FindLocked(List& list, std::string_view aName);
  void DropIfEmptyLocked(List& list, const std::shared_ptr<TqirQueueNameBase>& q);
};

class TqirQueueItemChannel : public TqirQueueNameItemBase {
 public:
  std::shared_ptr<TqirSocketConnection_Base> Connection() const { return connection_; }
  // Set before the item is added; also sets ID to the connection's Guid.
  void SetConnection(std::shared_ptr<TqirSocketConnection_Base> c);

 private:
  std::shared_ptr<TqirSocketConnection_Base> connection_;
};

class TqirQueueListChannels : public TqirQueueNameListBase {
 public:
  // From the last channel to the first: every channel item carrying aID.
  void GetChannels(std::string_view aID, std::vector<std::shared_ptr<TqirQueueItemChannel>>& out);
  // The connections subscribed to aChannel, from its last item to the first;
  // nothing for an unknown channel.
  void GetConnections(std::string_view aChannel, std::vector<std::shared_ptr<TqirSocketConnection_Base>>& out);
};

// Connections parked after their disconnect until no thread holds their
// general lock; a connection is listed once.
class TqirQueueConnectionsFree : public TqirQueueCommon<TqirSocketConnection_Base> {
 public:
  // Marks the connection's socket-level Disconnected and parks it.
  void AddConnection(const std::shared_ptr<TqirSocketConnection_Base>& c);
  // From the last to the first: drops empty entries and releases the
  // connections whose CanFree is true; the others wait for the next call.
  void ClearConnections();
};

}  // namespace qir
