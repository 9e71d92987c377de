// TqirPendingList: entries that unauthenticated clients create (pending
// ceremonies, handshakes), looked up by key, with two bounds:
//   - at most Max entries in all: a new entry pushes out the oldest one, so
//     a flood delays nobody's next request, it only shortens how long an
//     entry waits;
//   - at most MaxPerOwner entries per owner (a client address): its own
//     oldest entry goes first, so one client never holds more than its share.
//
//   TqirPendingList<Ceremony> list(10000, 100);
//   list.Add(challenge, "10.0.0.1", ceremony);   // dropped entries counted
//   if (auto* c = list.Find(challenge)) ...
//
// "Oldest" is the order of Add and Touch. Not thread-safe: the owner locks.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace qir {

template <class T>
class TqirPendingList {
 public:
  TqirPendingList(size_t aMax, size_t aMaxPerOwner) { SetLimits(aMax, aMaxPerOwner); }

  void SetLimits(size_t aMax, size_t aMaxPerOwner) {
    FMax = aMax < 1 ? 1 : aMax;
    FMaxPerOwner = aMaxPerOwner < 1 ? 1 : aMaxPerOwner;
  }
  size_t Max() const { return FMax; }
  size_t MaxPerOwner() const { return FMaxPerOwner; }

  // Adds (or replaces) aKey as the newest entry; returns how many other
  // entries were dropped to keep both bounds.
  size_t Add(const std::string& aKey, const std::string& aOwner, T aValue) {
    return Add(aKey, aOwner, std::move(aValue), [](T&&) {});
  }
  // The same; aDropped(T&&) gets the value of each entry dropped.
  template <class Dropped>
  size_t Add(const std::string& aKey, const std::string& aOwner, T aValue, Dropped&& aDropped) {
    Erase(aKey);
    size_t dropped = 0;
    auto drop = [&](typename TOrder::iterator aEntry) {
      T value = std::move(aEntry->Value);
      EraseEntry(aEntry);
      ++dropped;
      aDropped(std::move(value));
    };
    auto owner = FOwners.find(aOwner);
    while (owner != FOwners.end() && owner->second.size() >= FMaxPerOwner) {
      drop(owner->second.front());
      owner = FOwners.find(aOwner);
    }
    while (FOrder.size() >= FMax) drop(FOrder.begin());
    FOrder.push_back(TEntry{aKey, aOwner, std::move(aValue), {}});
    auto it = std::prev(FOrder.end());
    auto& mine = FOwners[aOwner];
    mine.push_back(it);
    it->OwnerPos = std::prev(mine.end());
    FIndex.emplace(aKey, it);
    return dropped;
  }

  T* Find(const std::string& aKey) {
    auto it = FIndex.find(aKey);
    return it == FIndex.end() ? nullptr : &it->second->Value;
  }

  // Makes the entry the newest one (as if added now); false when absent.
  bool Touch(const std::string& aKey) {
    auto it = FIndex.find(aKey);
    if (it == FIndex.end()) return false;
    auto entry = it->second;
    FOrder.splice(FOrder.end(), FOrder, entry);
    auto& mine = FOwners[entry->Owner];
    mine.splice(mine.end(), mine, entry->OwnerPos);
    return true;
  }

  bool Erase(const std::string& aKey) {
    auto it = FIndex.find(aKey);
    if (it == FIndex.end()) return false;
    EraseEntry(it->second);
    return true;
  }

  // Drops entries from the oldest on while aStale(value) holds.
  template <class Pred>
  size_t DropOldestWhile(Pred aStale) {
    size_t n = 0;
    while (!FOrder.empty() && aStale(FOrder.front().Value)) {
      EraseEntry(FOrder.begin());
      ++n;
    }
    return n;
  }

  size_t Size() const { return FOrder.size(); }
  size_t OwnerCount(const std::string& aOwner) const {
    auto it = FOwners.find(aOwner);
    return it == FOwners.end() ? 0 : it->second.size();
  }
  // Owners holding at least one entry.
  size_t Owners() const { return FOwners.size(); }

 private:
  struct TEntry;
  using TOrder = std::list<TEntry>;
  struct TEntry {
    std::string Key;
    std::string Owner;
    T Value;
    typename std::list<typename TOrder::iterator>::iterator OwnerPos;
  };

  void EraseEntry(typename TOrder::iterator aEntry) {
    auto owner = FOwners.find(aEntry->Owner);
    if (owner != FOwners.end()) {
      owner->second.erase(aEntry->OwnerPos);
      if (owner->second.empty()) FOwners.erase(owner);
    }
    FIndex.erase(aEntry->Key);
    FOrder.erase(aEntry);
  }

  size_t FMax = 1;
  size_t FMaxPerOwner = 1;
  TOrder FOrder;
  std::unordered_map<std::string, typename TOrder::iterator> FIndex;
  std::unordered_map<std::string, std::list<typename TOrder::iterator>> FOwners;
};

}  // namespace qir
