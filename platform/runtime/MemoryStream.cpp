/*
 * Reads and writes bytes at a movable position over one string. The position may lie past the end:
 * a read there returns 0, and a write grows the string to reach it.
 */
#include "platform/runtime/MemoryStream.h"

#include <algorithm>
#include <cstring>

namespace plat {

std::string Stream::read_all() {
  seek(0);
  std::string out;
  const uint64_t n = size();
  out.resize(static_cast<size_t>(n));
  size_t got = n ? read(out.data(), out.size()) : 0;
  out.resize(got);
  return out;
}

size_t MemoryStream::read(void* buf, size_t n) {
  if (pos_ >= buf_.size() || n == 0) return 0;
  size_t take = std::min<uint64_t>(n, buf_.size() - pos_);
  std::memcpy(buf, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

void MemoryStream::write(const void* buf, size_t n) {
  if (n == 0) return;
  const uint64_t end = pos_ + n;
  if (pos_ == buf_.size()) {
    // At the end: appended without filling the new room first.
    buf_.append(static_cast<const char*>(buf), n);
    pos_ = end;
    return;
  }
  // The resize also zero-fills any gap: with 5 bytes, position 7 and 1 byte to write, end is 8 and
  // bytes 5 and 6 become zero.
  if (end > buf_.size()) buf_.resize(static_cast<size_t>(end));
  std::memcpy(buf_.data() + pos_, buf, n);
  pos_ = end;
}

void MemoryStream::set_size(uint64_t n) {
  buf_.resize(static_cast<size_t>(n));
  if (pos_ > n) pos_ = n;
}

std::string MemoryStream::release() {
  std::string out = std::move(buf_);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  buf_.clear();
  pos_ = 0;
  return out;
}

}  // namespace plat
