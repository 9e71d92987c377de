// TqirPendingList: entries that unauthenticated clients create (pending
// ceremonies, handshakes), looked up by key, with two bounds:
//   - at most Max entries in all: a new entry pushes out the oldest one, so
//     a flood delays nobody's next request, it only shortens how long an
//     entry waits;
//   - at most MaxPerOwner entries per owner (a client address): its own
//     oldest entry goes first, so one client never holds more than its share.
// Entries may also carry their size in bytes; with byte limits set (0: none)
// the same two rules hold for the bytes held in all and per owner.
//
//   TqirPendingList<Ceremony> list(10000, 100);
//   list.SetByteLimits(64 << 20, 1 << 20);
//   if (!list.Fits(size)) refuse();              // larger than a share
//   list.Add(challenge, "10.0.0.1", ceremony, size);   // dropped entries counted
//   if (auto* c = list.Find(challenge)) ...
//
// "Oldest" is the order of Add and Touch. Not thread-safe: the owner locks.
#pragma once

#include <concepts>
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
  void SetByteLimits(size_t aMaxBytes, size_t aMaxBytesPerOwner) {
    FMaxBytes = aMaxBytes;
    FMaxBytesPerOwner = aMaxBytesPerOwner;
  }
  // Whether an entry of aBytes can be held at all (within one owner's share).
  bool Fits(size_t aBytes) const {
    return (FMaxBytes == 0 || aBytes <= FMaxBytes) && (FMaxBytesPerOwner == 0 || aBytes <= FMaxBytesPerOwner);
  }

  // Adds (or replaces) aKey as the newest entry; returns how many other
  // entries were dropped to keep the bounds.
  size_t Add(const std::string& aKey, const std::string& aOwner, T aValue, size_t aBytes = 0) {
    return Add(aKey, aOwner, std::move(aValue), aBytes, [](T&&) {});
  }
  // The same; aDropped(T&&) gets the value of each entry dropped.
  template <class Dropped>
    requires std::invocable<Dropped&, T&&>
  size_t Add(const std::string& aKey, const std::string& aOwner, T aValue, Dropped&& aDropped) {
    return Add(aKey, aOwner, std::move(aValue), 0, aDropped);
  }
  template <class Dropped>
    requires std::invocable<Dropped&, T&&>
  size_t Add(const std::string& aKey, const std::string& aOwner, T aValue, size_t aBytes, Dropped&& aDropped) {
    Erase(aKey);
    size_t dropped = 0;
    auto drop = [&](typename TOrder::iterator aEntry) {
      T value = std::move(aEntry->Value);
      EraseEntry(aEntry);
      ++dropped;
      aDropped(std::move(value));
    };
    const auto over = [aBytes](size_t held, size_t limit) { return limit != 0 && held + aBytes > limit; };
    auto owner = FOwners.find(aOwner);
    while (owner != FOwners.end() &&
           (owner->second.Entries.size() >= FMaxPerOwner || over(owner->second.Bytes, FMaxBytesPerOwner))) {
      drop(owner->second.Entries.front());
      owner = FOwners.find(aOwner);
    }
    while (!FOrder.empty() && (FOrder.size() >= FMax || over(FBytes, FMaxBytes))) drop(FOrder.begin());
    FOrder.push_back(TEntry{aKey, aOwner, std::move(aValue), aBytes, {}});
    auto it = std::prev(FOrder.end());
    auto& mine = FOwners[aOwner];
    mine.Entries.push_back(it);
    mine.Bytes += aBytes;
    FBytes += aBytes;
    it->OwnerPos = std::prev(mine.Entries.end());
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
    auto& mine = FOwners[entry->Owner].Entries;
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

  // The oldest entry's value, or null.
  T* Oldest() { return FOrder.empty() ? nullptr : &FOrder.front().Value; }

  size_t Size() const { return FOrder.size(); }
  size_t Bytes() const { return FBytes; }
  size_t OwnerCount(const std::string& aOwner) const {
    auto it = FOwners.find(aOwner);
    return it == FOwners.end() ? 0 : it->second.Entries.size();
  }
  size_t OwnerBytes(const std::string& aOwner) const {
    auto it = FOwners.find(aOwner);
    return it == FOwners.end() ? 0 : it->second.Bytes;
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
    size_t Bytes;
    typename std::list<typename TOrder::iterator>::iterator OwnerPos;
  };
  struct TOwner {
    std::list<typename TOrder::iterator> Entries;
    size_t Bytes = 0;
  };

  void EraseEntry(typename TOrder::iterator aEntry) {
    auto owner = FOwners.find(aEntry->Owner);
    if (owner != FOwners.end()) {
      owner->second.Entries.erase(aEntry->OwnerPos);
      owner->second.Bytes -= aEntry->Bytes;
      if (owner->second.Entries.empty()) FOwners.erase(owner);
    }
    FBytes -= aEntry->Bytes;
    FIndex.erase(aEntry->Key);
    FOrder.erase(aEntry);
  }

  size_t FMax = 1;
  size_t FMaxPerOwner = 1;
  size_t FMaxBytes = 0;
  size_t FMaxBytesPerOwner = 0;
  size_t FBytes = 0;
  TOrder FOrder;
  std::unordered_map<std::string, typename TOrder::iterator> FIndex;
  std::unordered_map<std::string, TOwner> FOwners;
};

}  // namespace qir
