/*
 * Inflates a compressed body through one zlib stream that lives across calls. The constructor
 * settles the coding, feed opens the stream at the first usable bytes and pushes output to the
 * sink in blocks, and finish checks that the last stream reached its end. The flag ended_ links
 * them: feed sets it at a stream's end and clears it when another gzip member begins.
 * decode_content runs the whole sequence for a body already in memory.
 */
#include "platform/http/ContentCoding.h"

#include <zlib.h>

#include <algorithm>

namespace plat {

namespace {

std::string lower_trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  std::string out(s.substr(b, e - b + 1));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A zlib header: deflate method, a window that fits, check bits right.
bool zlib_header(unsigned char b0, unsigned char b1) {
  // For example 0x78 0x9C passes: low nibble 8, high nibble 7, and 0x789C is 30876, which is 31 *
  // 996.
  return (b0 & 0x0F) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
}

constexpr std::size_t kOut = 16384;

}  // namespace

struct ContentDecoder::Z {
  z_stream s{};
  // Set only once inflateInit2 has succeeded, so inflateEnd never runs on a stream that was not
  // opened.
  bool live = false;
  ~Z() {
    if (live) inflateEnd(&s);
  }
};

bool ContentDecoder::supported(std::string_view coding) {
  const std::string c = lower_trimmed(coding);
  return c == "gzip" || c == "x-gzip" || c == "deflate";
}

// gzip_ is computed from coding_, so coding_ must stay declared before it in the class.
ContentDecoder::ContentDecoder(std::string_view coding, std::uint64_t limit)
    : z_(std::make_unique<Z>()), coding_(lower_trimmed(coding)), limit_(limit), gzip_(coding_ != "deflate") {
  if (!supported(coding_)) throw ContentDecodingError("Unsupported content coding '" + coding_ + "'");
}

ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::start(bool raw) {
  const int bits = gzip_ ? 16 + MAX_WBITS : raw ? -MAX_WBITS : MAX_WBITS;
  if (inflateInit2(&z_->s, bits) != Z_OK) throw ContentDecodingError("Cannot start the " + coding_ + " decoder");
  z_->live = true;
  started_ = true;
}

void ContentDecoder::feed(std::string_view piece, const std::function<void(std::string_view)>& out) {
  if (piece.empty()) return;
  any_input_ = true;
  if (!started_) {
    if (gzip_) {
      start(false);
    } else {
      // The wrapper is told by the first two bytes.
      head_.append(piece);
      if (head_.size() < 2) return;
      start(!zlib_header(static_cast<unsigned char>(head_[0]), static_cast<unsigned char>(head_[1])));
      std::string held;
      // The held bytes move to a local because feed reads through a view of them; started_ is now
      // true, so the nested call goes straight to decoding.
      held.swap(head_);
      return feed(held, out);
    }
  }
  auto& s = z_->s;
  char buf[kOut];
  while (!piece.empty()) {
    if (ended_) {
      // Only gzip may go on: another member.
      if (!gzip_ || inflateReset(&s) != Z_OK) throw ContentDecodingError("Data after the end of the " + coding_ + " body");
      ended_ = false;
    }
    const auto n = static_cast<uInt>(std::min<std::size_t>(piece.size(), 1u << 30));
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    s.avail_in = n;
    int rc;
    do {
      s.next_out = reinterpret_cast<Bytef*>(buf);
      s.avail_out = sizeof buf;
      rc = inflate(&s, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR)
        throw ContentDecodingError("Corrupt " + coding_ + " body: " + (s.msg ? s.msg : zError(rc)));
      const std::size_t got = sizeof buf - s.avail_out;
      // The min keeps the unsigned subtraction from wrapping. The check comes before out, so the
      // sink never gets a block that crosses the limit.
      if (got > limit_ - std::min(decoded_, limit_))
        throw ContentDecodingError("The " + coding_ + " body decodes to more than " + std::to_string(limit_) +
                                   " bytes");
      decoded_ += got;
      if (got) out(std::string_view(buf, got));
    } while (rc == Z_OK && (s.avail_in > 0 || s.avail_out == 0));
    if (rc != Z_STREAM_END && s.avail_in == n) throw ContentDecodingError("Corrupt " + coding_ + " body");
    piece.remove_prefix(n - s.avail_in);
    if (rc == Z_STREAM_END) ended_ = true;
  }
}

void ContentDecoder::finish() {
  if (!any_input_) return;
  if (!ended_) throw ContentDecodingError("The " + coding_ + " body ends before its stream does");
}

std::string decode_content(std::string_view coding, std::string_view body, std::uint64_t limit) {
  ContentDecoder d(coding, limit);
  std::string out;
  d.feed(body, [&out](std::string_view p) { out.append(p); });
  d.finish();
  return out;
}

}  // namespace plat
