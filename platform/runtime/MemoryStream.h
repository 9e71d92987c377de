// Byte streams standing in for the runtime's stream classes.
//
// Stream is the small seekable interface that code reading "a stream" takes;
// MemoryStream keeps its bytes in one contiguous std::string (raw bytes, not
// necessarily text) so views and copies are cheap. Streams are not
// thread-safe: a stream is owned by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace plat {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to n bytes at the position and advances it; returns the count.
  virtual size_t read(void* buf, size_t n) = 0;
  // Writes n bytes at the position (growing the stream) and advances it.
  virtual void write(const void* buf, size_t n) = 0;
  virtual uint64_t size() const = 0;
  virtual uint64_t position() const = 0;
  // Positions beyond the end are allowed; a write there zero-fills the gap.
  virtual void seek(uint64_t pos) = 0;

  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  // Everything from the start, leaving the position at the end.
  std::string read_all();
};

class MemoryStream : public Stream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::string bytes) : buf_(std::move(bytes)) {}

  size_t read(void* buf, size_t n) override;
  void write(const void* buf, size_t n) override;
  using Stream::write;
  uint64_t size() const override { return buf_.size(); }
  uint64_t position() const override { return pos_; }
  void seek(uint64_t pos) override { pos_ = pos; }

  // The whole content; valid until the next write or resize.
  std::string_view view() const { return buf_; }
  const std::string& bytes() const { return buf_; }
  // The content to change in place; valid until the next write or resize.
  char* data() { return buf_.data(); }
  // Room for n bytes in all without reallocating (never shrinks).
  void reserve(size_t n) { buf_.reserve(n); }
  // Replaces the content and rewinds.
  void assign(std::string bytes) {
    buf_ = std::move(bytes);
    pos_ = 0;
  }
  // Cuts or zero-extends; the position is clamped to the new size.
  void set_size(uint64_t n);
  void clear() {
    buf_.clear();
    pos_ = 0;
  }
  // Hands the content over, leaving the stream empty.
  std::string release();
  // Exchanges content and position with another stream.
  void swap(MemoryStream& other) noexcept {
    buf_.swap(other.buf_);
    std::swap(pos_, other.pos_);
  }

 private:
  std::string buf_;
  uint64_t pos_ = 0;
};

}  // namespace plat
