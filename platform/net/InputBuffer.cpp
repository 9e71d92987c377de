#include "platform/net/InputBuffer.h"

#include <algorithm>
#include <cstring>

namespace plat {

namespace {

// Uninitialised bytes: the buffer only ever reads what was committed.
std::unique_ptr<std::uint8_t[]> allocate(std::size_t n) { return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[n]); }

// The allocation a buffer of this thread gave back last (see keep_thread_spare).
struct Spare {
  bool kept = false;
  std::unique_ptr<std::uint8_t[]> buf;
  std::size_t cap = 0;
};
thread_local Spare t_spare;

// At least n bytes: the thread's spare when it is not much larger (a buffer
// that keeps a few bytes waiting does not hold a large block for them),
// else a fresh allocation of n. `cap` is set to the size obtained.
std::unique_ptr<std::uint8_t[]> obtain(std::size_t n, std::size_t& cap) {
  Spare& s = t_spare;
  if (s.buf && s.cap >= n && s.cap <= std::max<std::size_t>(2 * n, 4096)) {
    cap = s.cap;
    s.cap = 0;
    return std::move(s.buf);
  }
  cap = n;
  return allocate(n);
}

}  // namespace

void InputBuffer::keep_thread_spare() noexcept { t_spare.kept = true; }

void InputBuffer::shrink(std::size_t keep) noexcept {
  if (!empty() || cap_ <= keep) return;
  Spare& s = t_spare;
  if (s.kept && cap_ <= kMaxSpare) {
    s.buf = std::move(buf_);  // the one kept before is freed
    s.cap = cap_;
  }
  buf_.reset();
  cap_ = head_ = tail_ = 0;
}

void InputBuffer::consume(std::size_t n) noexcept {
  head_ += std::min(n, size());
  if (head_ == tail_) head_ = tail_ = 0;
}

std::size_t InputBuffer::extract(std::vector<std::uint8_t>& out, std::size_t n) {
  n = std::min(n, size());
  out.insert(out.end(), buf_.get() + head_, buf_.get() + head_ + n);
  consume(n);
  return n;
}

std::size_t InputBuffer::extract(std::string& out, std::size_t n) {
  n = std::min(n, size());
  out.append(reinterpret_cast<const char*>(buf_.get() + head_), n);
  consume(n);
  return n;
}

void InputBuffer::put_back(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return;
  if (n <= head_) {
    head_ -= n;
    std::memmove(buf_.get() + head_, bytes.data(), n);
    return;
  }
  // Not enough room before the head: lay the buffer out anew with the new
  // bytes in front and as much room again before them for further put-backs.
  const std::size_t old = size();
  const std::size_t room = n;
  std::size_t cap = room + n + old + std::max<std::size_t>(old, 4096);
  auto fresh = obtain(cap, cap);
  std::memcpy(fresh.get() + room, bytes.data(), n);
  if (old) std::memcpy(fresh.get() + room + n, buf_.get() + head_, old);
  buf_ = std::move(fresh);
  cap_ = cap;
  head_ = room;
  tail_ = room + n + old;
}

std::uint8_t* InputBuffer::prepare(std::size_t n) {
  if (cap_ - tail_ >= n) return buf_.get() + tail_;
  const std::size_t used = size();
  if (head_ > 0 && cap_ - used >= n && head_ >= used) {
    // Enough room once the consumed front is reclaimed; the copy is no
    // longer than what was consumed, so appends stay amortised O(1).
    std::memmove(buf_.get(), buf_.get() + head_, used);
  } else {
    std::size_t cap = std::max(used + n, cap_ * 2);
    auto fresh = obtain(cap, cap);
    if (used) std::memcpy(fresh.get(), buf_.get() + head_, used);
    buf_ = std::move(fresh);
    cap_ = cap;
  }
  head_ = 0;
  tail_ = used;
  return buf_.get() + tail_;
}

void InputBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::size_t InputBuffer::find(std::string_view needle, std::size_t from) const noexcept {
  const std::string_view t = text();
  if (from > t.size()) return npos;
  const auto pos = t.find(needle, from);
  return pos == std::string_view::npos ? npos : pos;
}

}  // namespace plat
