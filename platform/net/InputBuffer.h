// Bytes received and not yet consumed by the reader of a connection.
//
// A contiguous window [head, tail) over one allocation: consume() and
// put_back() of bytes just consumed move the head (O(1)); appending writes at
// the tail, compacting or growing only when the tail room runs out. Views
// returned by view() stay valid until the next non-const call. Room is not
// zero-filled: only committed bytes are ever read.
// Not thread-safe: it belongs to the connection's reading thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class InputBuffer {
 public:
  std::size_t size() const noexcept { return tail_ - head_; }
  bool empty() const noexcept { return head_ == tail_; }

  // All buffered bytes, without consuming them.
  std::span<const std::uint8_t> view() const noexcept { return {buf_.get() + head_, size()}; }
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(buf_.get() + head_), size()}; }
  std::uint8_t operator[](std::size_t i) const noexcept { return buf_[head_ + i]; }

  // Drops min(n, size()) bytes from the front.
  void consume(std::size_t n) noexcept;
  // Moves min(n, size()) bytes from the front to the end of `out`; returns the count.
  std::size_t extract(std::vector<std::uint8_t>& out, std::size_t n);
  std::size_t extract(std::string& out, std::size_t n);
  // Puts bytes back in front of the buffered ones (e.g. bytes a parser took
  // too many of). O(n) when the bytes fit in the room before the head.
  void put_back(std::span<const std::uint8_t> bytes);
  void put_back(std::string_view bytes) {
    put_back({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }

  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view bytes) { append({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}); }
  // Writable room of at least n bytes at the tail; commit(k) makes k of them
  // part of the buffer. The pointer is valid until the next non-const call.
  std::uint8_t* prepare(std::size_t n);
  // Writable bytes at the tail without growing (at least n after prepare(n)).
  std::size_t room() const noexcept { return cap_ - tail_; }
  void commit(std::size_t n) noexcept { tail_ += n; }

  // Position of the first occurrence of `needle` at or after `from`, or npos.
  std::size_t find(std::string_view needle, std::size_t from = 0) const noexcept;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  void clear() noexcept { head_ = tail_ = 0; }
  // Releases the allocation when empty and larger than `keep` bytes (an
  // idle connection keeps no large buffer). On a thread that asked for a
  // spare, the allocation becomes the thread's spare instead of being freed.
  void shrink(std::size_t keep = 0) noexcept;
  std::size_t capacity() const noexcept { return cap_; }

  // From now on this thread keeps the last allocation a buffer gave back
  // (up to kMaxSpare bytes) and hands it to the next buffer that needs one
  // of about its size: a connection that empties its buffer after every
  // message then allocates nothing per message, and an idle one still
  // holds none. For threads that serve many connections in turn.
  static void keep_thread_spare() noexcept;
  static constexpr std::size_t kMaxSpare = 256 * 1024;

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

}  // namespace plat
