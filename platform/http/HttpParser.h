// Sans-I/O HTTP/1.x request parser.
//
//   HttpRequestParser p(limits);
//   auto r = p.put(bytes);          // r.consumed bytes taken, r.state says why it stopped
//   head_done -> inspect p.head(), then keep calling put() for the body
//   done      -> p.body() (or the body sink) holds the body; p.reset() for the next one
//
// The parser never reads past the end of the current message, so the bytes
// after `consumed` belong to the caller (the next request on the connection).
// It can be fed one byte at a time; a partial line is kept internally and
// bounded by the limits before it grows. Every length taken from the wire is
// checked against the limits before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Bytes of the request head at the start of text, through the empty line that
// ends it; 0 while that line has not arrived. Lines end at LF, a CR before
// the LF belonging to the line end, so CRLF CRLF, LF LF, LF CRLF and CRLF LF
// all end a head. The one head-end scan of the library: the upgrade path,
// the HTTP loop and HttpRequestParser (line by line) agree on it. An empty
// first line is an empty head here; the parser skips such lines before the
// request line.
size_t request_head_size(std::string_view text) noexcept;

struct HttpLimits {
  // Request line (without its line end). Longer answers 414.
  size_t max_request_line = 8192;
  // Request line plus header lines (and trailer lines) with their line ends.
  // More answers 431.
  size_t max_header_bytes = 65536;
  size_t max_header_count = 200;  // more answers 431
  // Body bytes (Content-Length or the sum of chunks); more answers 413.
  // A negative value means no limit.
  int64_t max_body = 16 * 1024 * 1024;
  size_t max_chunk_line = 1024;  // chunk-size line with extensions; more answers 400
};

struct HttpHeaderField {
  std::string name;
  std::string value;
};

// The request line and headers as received.
struct HttpRequestHead {
  std::string request_line;  // without its line end
  std::string method;
  std::string target;   // request target as sent (not decoded)
  std::string version;  // e.g. "HTTP/1.1"
  int version_major = 1;
  int version_minor = 1;
  std::vector<HttpHeaderField> headers;  // in order, names as sent
  // Body framing derived from the headers.
  bool chunked = false;
  int64_t content_length = -1;   // -1: none given
  bool expect_continue = false;  // "Expect: 100-continue"
  // Connection persistence asked by the client: HTTP/1.1 unless
  // "Connection: close"; HTTP/1.0 only with "Connection: keep-alive".
  bool keep_alive = true;

  // Value of the first header with this name (ASCII case ignored), or "".
  std::string_view value(std::string_view name) const;
  bool has(std::string_view name) const;
};

class HttpRequestParser {
 public:
  enum class State {
    need_more,  // all input consumed; the message is not complete
    head_done,  // stopped right after the head; put() again for the body
    done,       // message complete; bytes after `consumed` are not taken
    error,      // error_status()/error_reason() say what to answer
  };
  struct Result {
    size_t consumed = 0;
    State state = State::need_more;
  };

  explicit HttpRequestParser(HttpLimits limits = {});

  // Feeds bytes. After head_done the next put() continues with the body;
  // after done or error it consumes nothing until reset().
  Result put(std::string_view data);
  // Ready for the next message (limits and body sink kept).
  void reset();

  // Body bytes go to the sink when one is set (from head_done on), else they
  // are appended to body().
  void set_body_sink(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }

  bool head_complete() const { return phase_ > Phase::headers; }
  bool message_complete() const { return phase_ == Phase::complete; }
  const HttpRequestHead& head() const { return head_; }
  HttpRequestHead& head() { return head_; }
  const std::string& body() const { return body_; }
  std::string take_body() { return std::move(body_); }
  int64_t body_received() const { return body_received_; }

  int error_status() const { return error_status_; }
  const std::string& error_reason() const { return error_reason_; }
  const HttpLimits& limits() const { return limits_; }
  void set_limits(const HttpLimits& l) { limits_ = l; }

 private:
  enum class Phase {
    request_line,
    headers,
    head_pause,  // head_done reported, body not started
    body_length,
    chunk_size,
    chunk_data,
    chunk_data_end,
    trailers,
    complete,
    failed,
  };

  // Takes one line from data[pos..] into *line (a view into data or into
  // line_buf_); returns false when the line is not complete yet (the partial
  // line is then kept). `cap` bounds the line without its end.
  bool take_line(std::string_view data, size_t& pos, size_t cap, std::string_view& line, bool& too_long);
  void fail(int status, std::string reason);
  bool parse_request_line(std::string_view line);
  bool parse_header_line(std::string_view line);
  bool finish_head();
  bool parse_chunk_size(std::string_view line);
  bool check_head_bytes(size_t add);
  void deliver(std::string_view bytes);

  HttpLimits limits_;
  std::function<void(std::string_view)> sink_;
  Phase phase_ = Phase::request_line;
  HttpRequestHead head_;
  std::string body_;
  std::string line_buf_;
  bool line_cr_ = false;  // line_buf_ ends in a CR that may precede LF
  size_t head_bytes_ = 0;
  size_t trailer_count_ = 0;
  int64_t remaining_ = 0;  // bytes left of the body or of the chunk
  int64_t body_received_ = 0;
  int error_status_ = 0;
  std::string error_reason_;
};

}  // namespace plat
