#include "websockets/core/protocol/qirBase_Classes.h"

#include <cstdio>
#include <strings.h>

namespace qir {

void TqirCriticalSection::Acquire() noexcept {
  try {
    mutex_.lock();
  } catch (...) {
    return;  // the system refused; lock operations never throw
  }
  if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_release);
}

void TqirCriticalSection::Release() noexcept {
  if (owner_.load(std::memory_order_acquire) != std::this_thread::get_id()) return;
  if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_release);
  mutex_.unlock();
}

bool TqirCriticalSection::TryAcquire() noexcept {
  if (!mutex_.try_lock()) return false;
  if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_release);
  return true;
}

bool TqirCriticalSection::CanFree() const noexcept {
  return owner_.load(std::memory_order_acquire) == std::thread::id();
}

bool TqirCriticalSection::IsOwnedByCurrentThread() const noexcept {
  return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool TqirCallGate::Enter() {
  std::lock_guard l(mu);
  if (closed_) return false;
  running_.push_back(std::this_thread::get_id());
  return true;
}

void TqirCallGate::Leave() {
  std::lock_guard l(mu);
  auto it = std::find(running_.begin(), running_.end(), std::this_thread::get_id());
  if (it != running_.end()) running_.erase(it);
  cv.notify_all();
}

bool TqirCallGate::Busy() {
  std::lock_guard l(mu);
  return !running_.empty();
}

bool TqirCallGate::BusyOnCurrentThread() {
  std::lock_guard l(mu);
  return std::find(running_.begin(), running_.end(), std::this_thread::get_id()) != running_.end();
}

void TqirCallGate::Close() {
  std::unique_lock l(mu);
  closed_ = true;
  cv.notify_all();
  const auto self = std::this_thread::get_id();
  cv.wait(l, [&] { return std::all_of(running_.begin(), running_.end(), [&](auto id) { return id == self; }); });
}

void TqirCallGate::Notify() {
  std::lock_guard l(mu);
  cv.notify_all();
}

std::string DuplicateItemMessage(const void* item) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "List does not allow duplicates ($0%llx)",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(item)));
  return buf;
}

std::string ListIndexMessage(long long index) { return "List index out of bounds (" + std::to_string(index) + ")"; }

// ---- TqirThreadSafeStringList ----

bool TqirThreadSafeStringList::Equal(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  if (CaseSensitive) return a == b;
  return strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int TqirThreadSafeStringList::Add(const std::string& s) {
  std::lock_guard g(Lock);
  items_.push_back(s);
  return static_cast<int>(items_.size()) - 1;
}

void TqirThreadSafeStringList::Clear() {
  std::lock_guard g(Lock);
  items_.clear();
}

void TqirThreadSafeStringList::Delete(int index) {
  std::lock_guard g(Lock);
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) throw EListError(ListIndexMessage(index));
  items_.erase(items_.begin() + index);
}

int TqirThreadSafeStringList::IndexOf(std::string_view s) const {
  std::lock_guard g(Lock);
  for (size_t i = 0; i < items_.size(); ++i)
    if (Equal(items_[i], s)) return static_cast<int>(i);
  return -1;
}

int TqirThreadSafeStringList::IndexOfName(std::string_view name) const {
  std::lock_guard g(Lock);
  for (size_t i = 0; i < items_.size(); ++i) {
    std::string_view line = items_[i];
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && Equal(line.substr(0, eq), name)) return static_cast<int>(i);
  }
  return -1;
}

int TqirThreadSafeStringList::Count() const {
  std::lock_guard g(Lock);
  return static_cast<int>(items_.size());
}

std::string TqirThreadSafeStringList::Get(int index) const {
  std::lock_guard g(Lock);
  if (index < 0 || static_cast<size_t>(index) >= items_.size()) throw EListError(ListIndexMessage(index));
  return items_[index];
}

std::vector<std::string> TqirThreadSafeStringList::Snapshot() const {
  std::lock_guard g(Lock);
  return items_;
}

}  // namespace qir
