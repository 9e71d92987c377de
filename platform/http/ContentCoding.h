// The "gzip" and "deflate" content codings of HTTP bodies, decoded as the
// pieces arrive (zlib). The decoded size is bounded, so that a small
// compressed body can never make us hold more than the limit.
//
//   plat::ContentDecoder d("gzip", 64 << 20);
//   d.feed(piece, sink);   // for every piece of the body
//   d.finish();            // the body ended: throws when it was cut short
//
// "deflate" is meant as zlib data (RFC 9110); raw deflate, which some
// servers send instead, is taken too. gzip members may follow each other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/HttpClient.h"

namespace plat {

// A body that does not decode: corrupt, cut short, or larger than allowed.
class ContentDecodingError : public HttpProtocolError {
 public:
  using HttpProtocolError::HttpProtocolError;
};

class ContentDecoder {
 public:
  // True for a coding this decoder reads: "gzip", "x-gzip" or "deflate"
  // (case and blanks around ignored).
  static bool supported(std::string_view coding);

  ContentDecoder(std::string_view coding, std::uint64_t limit);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Decodes one piece of the body; the decoded bytes go to out, in pieces.
  // Throws ContentDecodingError.
  void feed(std::string_view piece, const std::function<void(std::string_view)>& out);
  // The body ended: throws ContentDecodingError unless the stream was
  // complete (an empty body is).
  void finish();
  std::uint64_t decoded() const noexcept { return decoded_; }

 private:
  void start(bool raw);
  struct Z;
  std::unique_ptr<Z> z_;
  std::string coding_;
  std::uint64_t limit_;
  std::uint64_t decoded_ = 0;
  bool gzip_;
  bool started_ = false;
  bool ended_ = false;   // a whole stream (or gzip member) was read
  bool any_input_ = false;
  std::string head_;     // "deflate": the first bytes, until the wrapper is known
};

// The whole body at once (the same rules).
std::string decode_content(std::string_view coding, std::string_view body, std::uint64_t limit);

}  // namespace plat
