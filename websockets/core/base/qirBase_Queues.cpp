/*
 * Stores, finds and removes shared items in locked lists, from one flat queue up to lists of
 * queues. Searches are linear scans that compare the ID text, so spreading items over buckets is
 * what shortens them. Where locks nest, the outer one is taken first: the cache queue's mutex
 * before those of its store and cache, a list's lock before that of a queue in it. The bucket list
 * releases its lock before working in a bucket, while the named list keeps its lock through adds
 * and deletes, because a delete may also remove the emptied queue.
 */
#include "websockets/core/base/qirBase_Queues.h"

#include <algorithm>

namespace qir {

// ---- TqirQueueBase ----

void TqirQueueBase::AddItem(const ItemPtr& item) {
  Locked list(*this);
  list->push_back(item);
}

bool TqirQueueBase::DeleteItem(std::string_view aID) {
  Locked list(*this);
  auto it = std::find_if(list->begin(), list->end(), [&](const ItemPtr& p) { return p && p->ID == aID; });
  if (it == list->end()) return false;
  list->erase(it);
  return true;
}

bool TqirQueueBase::DeleteItem(int index) {
  Locked list(*this);
  if (index < 0 || static_cast<size_t>(index) >= list->size()) return false;
  list->erase(list->begin() + index);
  return true;
}

TqirQueueBase::ItemPtr TqirQueueBase::GetItem(std::string_view aID) {
  Locked list(*this);
  for (const auto& p : *list)
    if (p && p->ID == aID) return p;
  return nullptr;
}

TqirQueueBase::ItemPtr TqirQueueBase::GetItemByIndex(int index) {
  Locked list(*this);
  if (index < 0 || static_cast<size_t>(index) >= list->size()) return nullptr;
  // The caller's reference is made before the lock is released, so a delete right afterwards
  // cannot destroy the item under the caller.
  return (*list)[index];
}

void TqirQueue::SortByOrder(bool ascending) {
  Locked list(*this);
  // The comparison dereferences both pointers, so the queue must hold no null items when sorted.
  // Items with equal orders keep their relative positions in both directions.
  std::stable_sort(list->begin(), list->end(), [ascending](const ItemPtr& a, const ItemPtr& b) {
    return ascending ? a->GetOrder() < b->GetOrder() : a->GetOrder() > b->GetOrder();
  });
}

void TqirFIFOQueue::AddItem(const ItemPtr& item) {
  Locked list(*this);
  // Room is made before the append, so the size ends at or below the limit: with a limit of 2 and
  // A, B queued, adding C drops A and leaves B, C. A lowered limit takes effect here, at the next
  // add.
  const int max = MaxItems.load();
  if (max > 0)
    while (list->size() >= static_cast<size_t>(max)) list->erase(list->begin());
  list->push_back(item);
}

// ---- TqirCacheQueue ----

TqirCacheQueue::TqirCacheQueue(std::string name, int cacheSize, bool ownObjects) : QueueName(std::move(name)) {
  store_.OwnObjects = ownObjects;
  cache_.OwnObjects = false;
  cache_.MaxItems = cacheSize;
}

int TqirCacheQueue::CacheSize() const { return cache_.MaxItems.load(); }

void TqirCacheQueue::SetCacheSize(int size) {
  std::lock_guard l(mu_);
  cache_.MaxItems = size;
  // Zero must empty the cache because look-ups and deletes then bypass it; entries left behind
  // could reappear once caching is turned on again.
  if (size <= 0) cache_.Clear();
}

void TqirCacheQueue::AddItem(const ItemPtr& item) {
  std::lock_guard l(mu_);
  store_.AddItem(item);
}

TqirCacheQueue::ItemPtr TqirCacheQueue::GetItem(std::string_view aID) {
  std::lock_guard l(mu_);
  // The FIFO reads a limit of 0 as unlimited, so this test is what keeps a disabled cache from
  // growing with each look-up.
  if (cache_.MaxItems.load() <= 0) return store_.GetItem(aID);
  if (auto hit = cache_.GetItem(aID)) return hit;
  auto found = store_.GetItem(aID);
  // Only a cache miss gets here, so an ID is cached at most once and the single delete in
  // DeleteItem is enough. The find and this insert share one hold of mu_; otherwise a delete
  // between them would leave a removed item cached.
  if (found) cache_.AddItem(found);
  return found;
}

TqirCacheQueue::ItemPtr TqirCacheQueue::GetItemByIndex(int index) {
  std::lock_guard l(mu_);
  return store_.GetItemByIndex(index);
}

bool TqirCacheQueue::DeleteItem(std::string_view aID) {
  std::lock_guard l(mu_);
  if (cache_.MaxItems.load() > 0) cache_.DeleteItem(aID);
  return store_.DeleteItem(aID);
}

void TqirCacheQueue::Clear() {
  std::lock_guard l(mu_);
  cache_.Clear();
  store_.Clear();
}

int TqirCacheQueue::Count() { return store_.Count(); }
int TqirCacheQueue::CachedCount() { return cache_.Count(); }

// ---- TqirCacheQueueListBase ----

std::string TqirCacheQueueListBase::BucketName(std::string_view aID) const {
  // Adds and look-ups both derive the bucket from the current level, so changing it later would
  // send look-ups to other buckets. An ID shorter than the level is used whole: with level 2,
  // "ABC" gives "AB" and "A" gives "A".
  const int level = GroupLevel.load();
  if (level <= 0) return {};
  return std::string(aID.substr(0, static_cast<size_t>(level)));
}

std::shared_ptr<TqirCacheQueue> TqirCacheQueueListBase::FindBucket(const std::string& name) {
  Locked list(*this);
  for (const auto& b : *list)
    if (b->QueueName == name) return b;
  return nullptr;
}

std::shared_ptr<TqirCacheQueue> TqirCacheQueueListBase::FindOrAddBucket(const std::string& name) {
  Locked list(*this);
  for (const auto& b : *list)
    if (b->QueueName == name) return b;
  // The cache size is read once, when the bucket is created; later changes to CacheSize do not
  // reach existing buckets.
  list->push_back(std::make_shared<TqirCacheQueue>(name, CacheSize.load(), true));
  return list->back();
}

void TqirCacheQueueListBase::AddItem(const ItemPtr& item) {
  if (!item) return;
  FindOrAddBucket(BucketName(item->ID))->AddItem(item);
}

TqirCacheQueueListBase::ItemPtr TqirCacheQueueListBase::GetItem(std::string_view aID) {
  auto bucket = FindBucket(BucketName(aID));
  return bucket ? bucket->GetItem(aID) : nullptr;
}

bool TqirCacheQueueListBase::DeleteItem(std::string_view aID) {
  auto bucket = FindBucket(BucketName(aID));
  return bucket && bucket->DeleteItem(aID);
}

int TqirCacheQueueListBase::Count() {
  // Counting works on a copy of the bucket list, so the list's lock is not held meanwhile. The sum
  // may mix moments when other threads add or delete.
  std::vector<std::shared_ptr<TqirCacheQueue>> buckets;
  {
    Locked list(*this);
    buckets = *list;
  }
  int n = 0;
  for (const auto& b : buckets) n += b->Count();
  return n;
}

int TqirCacheQueueListBase::BucketCount() { return TqirQueueCommon<TqirCacheQueue>::Count(); }

// ---- connections ----

void TqirQueueItemConnection::SetConnection(std::shared_ptr<TqirSocketConnection_Base> c) {
  connection_ = std::move(c);
  // A null connection leaves the previous ID in place.
  if (connection_) ID = connection_->Guid();
}

std::shared_ptr<TqirSocketConnection_Base> TqirCacheQueueListConnections::GetConnection(std::string_view aGuid) {
  auto item = std::dynamic_pointer_cast<TqirQueueItemConnection>(GetItem(aGuid));
  return item ? item->Connection() : nullptr;
}

void TqirQueueItemChannel::SetConnection(std::shared_ptr<TqirSocketConnection_Base> c) {
  connection_ = std::move(c);
  if (connection_) ID = connection_->Guid();
}

// ---- TqirQueueNameListBase ----

std::shared_ptr<TqirQueueNameBase> TqirQueueNameListBase::FindLocked(List& list, std::string_view aName) {
  for (const auto& q : list)
    if (q->QueueName == aName) return q;
  return nullptr;
}

void TqirQueueNameListBase::DropIfEmptyLocked(List& list, const std::shared_ptr<TqirQueueNameBase>& q) {
  // The caller's hold of the list lock keeps AddItem from putting an item into the queue between
  // this check and the erase.
  if (q->Count() != 0) return;
  auto it = std::find(list.begin(), list.end(), q);
  if (it != list.end()) list.erase(it);
}

bool TqirQueueNameListBase::AddItem(const ItemPtr& item) {
  if (!item) return false;
  // Held until the item is in its queue: otherwise a concurrent delete could unlist the queue just
  // found, and the item would land where no look-up reaches it.
  Locked list(*this);
  auto q = FindLocked(*list, item->Queue);
  if (!q) {
    q = std::make_shared<TqirQueueNameBase>();
    q->QueueName = item->Queue;
    q->OwnObjects = true;
    list->push_back(q);
  }
  TqirQueueNameBase::Locked items(*q);
  for (const auto& p : *items)
    if (p->ID == item->ID) return false;
  items->push_back(item);
  return true;
}

void TqirQueueNameListBase::DeleteItem(std::string_view aID) {
  Locked list(*this);
  // Going backwards keeps the index valid when an emptied queue is erased, since only positions
  // already visited shift. The copied pointer q keeps that queue alive through the erase.
  for (size_t i = list->size(); i-- > 0;) {
    auto q = (*list)[i];
    if (q->DeleteItem(aID)) DropIfEmptyLocked(*list, q);
  }
}

bool TqirQueueNameListBase::DeleteItem(std::string_view aQueueName, std::string_view aID) {
  Locked list(*this);
  for (size_t i = list->size(); i-- > 0;) {
    auto q = (*list)[i];
    if (q->QueueName != aQueueName) continue;
    if (q->DeleteItem(aID)) DropIfEmptyLocked(*list, q);
    return true;
  }
  return false;
}

std::shared_ptr<TqirQueueNameBase> TqirQueueNameListBase::GetQueueByName(std::string_view aName) {
  Locked list(*this);
  return FindLocked(*list, aName);
}

int TqirQueueNameListBase::Count() {
  Locked list(*this);
  int n = 0;
  for (const auto& q : *list) n += q->Count();
  return n;
}

std::string TqirQueueNameListBase::GetQueuesDelimitedText() {
  std::vector<std::string> names;
  {
    Locked list(*this);
    for (size_t i = list->size(); i-- > 0;) names.push_back((*list)[i]->QueueName);
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    if (i) out += ',';
    // The unsigned parameter matters: as negative signed values, bytes above 127 would count as
    // control characters. An empty name becomes "" and so differs from an empty list; say "hi"
    // becomes "say ""hi""".
    bool quote =
        n.empty() || std::any_of(n.begin(), n.end(), [](unsigned char c) { return c <= ' ' || c == ',' || c == '"'; });
    if (!quote) {
      out += n;
      continue;
    }
    out += '"';
    for (char c : n) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// ---- TqirQueueListChannels ----

void TqirQueueListChannels::GetChannels(std::string_view aID, std::vector<std::shared_ptr<TqirQueueItemChannel>>& out) {
  Locked list(*this);
  for (size_t i = list->size(); i-- > 0;) {
    TqirQueueNameBase::Locked items(*(*list)[i]);
    for (const auto& p : *items)
      if (p->ID == aID)
        if (auto ch = std::dynamic_pointer_cast<TqirQueueItemChannel>(p)) out.push_back(ch);
  }
}

void TqirQueueListChannels::GetConnections(std::string_view aChannel,
                                           std::vector<std::shared_ptr<TqirSocketConnection_Base>>& out) {
  // The list's lock is already released here; the reference in q keeps the queue usable even if
  // its channel is removed meanwhile.
  auto q = GetQueueByName(aChannel);
  if (!q) return;
  TqirQueueNameBase::Locked items(*q);
  for (size_t i = items->size(); i-- > 0;)
    if (auto ch = std::dynamic_pointer_cast<TqirQueueItemChannel>((*items)[i]))
      if (auto c = ch->Connection()) out.push_back(c);
}

// ---- TqirQueueConnectionsFree ----

void TqirQueueConnectionsFree::AddConnection(const std::shared_ptr<TqirSocketConnection_Base>& c) {
  if (!c) return;
  // Marked before listing, so a thread that finds the connection in the list sees it as
  // disconnected.
  c->SetSocketDisconnected(true);
  Add(c);
}

void TqirQueueConnectionsFree::ClearConnections() {
  std::vector<Item> released;  // dropped after the lock, outside any destructor
  {
    Locked list(*this);
    for (size_t i = list->size(); i-- > 0;) {
      auto& c = (*list)[i];
      if (c && !c->CanFree()) continue;
      // Moving the pointer out leaves the erased slot empty, so no connection's destructor runs
      // while the list is locked. Null entries take this path too.
      released.push_back(std::move(c));
      list->erase(list->begin() + static_cast<long>(i));
    }
  }
}

}  // namespace qir
