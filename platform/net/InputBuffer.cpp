#include "platform/net/InputBuffer.h"

#include <algorithm>
#include <cstring>

namespace plat {

void InputBuffer::consume(std::size_t n) noexcept {
    head_ += std::min(n, size());
    if (head_ == tail_) head_ = tail_ = 0;
}

std::size_t InputBuffer::extract(std::vector<std::uint8_t>& out, std::size_t n) {
    n = std::min(n, size());
    out.insert(out.end(), buf_.begin() + head_, buf_.begin() + head_ + n);
    consume(n);
    return n;
}

std::size_t InputBuffer::extract(std::string& out, std::size_t n) {
    n = std::min(n, size());
    out.append(reinterpret_cast<const char*>(buf_.data() + head_), n);
    consume(n);
    return n;
}

void InputBuffer::put_back(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    if (n == 0) return;
    if (n <= head_) {
        head_ -= n;
        std::memmove(buf_.data() + head_, bytes.data(), n);
        return;
    }
    // Not enough room before the head: lay the buffer out anew with the new
    // bytes in front and as much room again before them for further put-backs.
    const std::size_t old = size();
    const std::size_t room = n;
    std::vector<std::uint8_t> fresh(room + n + old + std::max<std::size_t>(old, 4096));
    std::memcpy(fresh.data() + room, bytes.data(), n);
    if (old) std::memcpy(fresh.data() + room + n, buf_.data() + head_, old);
    buf_.swap(fresh);
    head_ = room;
    tail_ = room + n + old;
}

std::uint8_t* InputBuffer::prepare(std::size_t n) {
    if (buf_.size() - tail_ >= n) return buf_.data() + tail_;
    const std::size_t used = size();
    if (head_ > 0 && buf_.size() - used >= n && head_ >= used) {
        // Enough room once the consumed front is reclaimed; the copy is no
        // longer than what was consumed, so appends stay amortised O(1).
        std::memmove(buf_.data(), buf_.data() + head_, used);
    } else {
        std::vector<std::uint8_t> fresh(std::max(used + n, buf_.size() * 2));
        if (used) std::memcpy(fresh.data(), buf_.data() + head_, used);
        buf_.swap(fresh);
    }
    head_ = 0;
    tail_ = used;
    return buf_.data() + tail_;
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
