/*
 * Parses HTTP/1.x requests from bytes that arrive in pieces of any size. put() moves through
 * phases from the request line and headers to a body framed by length or by chunks, and reports
 * how many bytes it used and why it stopped. It pauses once after the header block, so the caller
 * can inspect the head, and must be called again with the unused rest to go on. Unfinished lines
 * wait in line_buf_ between calls, while body bytes are passed on at once. A violation goes
 * through fail(), which stores the HTTP status to answer with and blocks further parsing until
 * reset().
 */
#include "platform/http/HttpParser.h"

#include <algorithm>

#include "platform/http/HttpText.h"

namespace plat {

namespace {

// Empty input is refused explicitly because all_of is true for an empty range; a header line
// starting with ":" fails here.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Field values: visible characters, blanks, tabs and obs-text; no other
// control characters (a bare CR or a NUL inside a line is refused).
bool is_field_value(std::string_view s) {
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and look like control characters
    // without this cast.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(item) for every comma-separated, trimmed, non-empty item.
template <class F>
void for_each_item(std::string_view list, F f) {
  // Empty items are skipped, so "a,, b" yields "a" and "b". Without a comma, substr(0, npos) takes
  // the whole rest and the loop ends.
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim_ows(list.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

constexpr int kMaxLengthDigits = 18;  // fits int64 without overflow

}  // namespace

// Returns the size of the head including its blank line, or 0 while that line has not arrived. For
// "GET / HTTP/1.1\r\n\r\n" the first line ends at 16, the next holds only a CR, and the result is
// 18. Lines ending in a bare LF count too.
size_t request_head_size(std::string_view text) noexcept {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return 0;
    const size_t len = nl - pos;
    if (len == 0 || (len == 1 && text[pos] == '\r')) return nl + 1;
    pos = nl + 1;
  }
  return 0;
}

// The first match wins. A missing header and an empty one both give an empty view, so use has() to
// tell them apart. The view points into headers and is valid only while they are unchanged.
std::string_view HttpRequestHead::value(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return {};
}

bool HttpRequestHead::has(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return true;
  return false;
}

HttpRequestParser::HttpRequestParser(HttpLimits limits) : limits_(limits) {}

// Needed before each further request, since the complete and failed phases are otherwise final.
// The limits and the sink are kept.
void HttpRequestParser::reset() {
  phase_ = Phase::request_line;
  head_ = HttpRequestHead{};
  body_.clear();
  line_buf_.clear();
  head_bytes_ = 0;
  trailer_count_ = 0;
  remaining_ = 0;
  body_received_ = 0;
  error_status_ = 0;
  error_reason_.clear();
}

void HttpRequestParser::fail(int status, std::string reason) {
  phase_ = Phase::failed;
  error_status_ = status;
  error_reason_ = std::move(reason);
  line_buf_.clear();
}

// Extracts one line without its LF or CRLF. False with too_long unset means all the data was
// buffered and more is needed; false with too_long set means the line exceeds cap. On success the
// line may point into data or into line_buf_, so callers must finish with it before clearing
// line_buf_, and must clear it before the next line.
bool HttpRequestParser::take_line(std::string_view data, size_t& pos, size_t cap, std::string_view& line,
                                  bool& too_long) {
  too_long = false;
  size_t nl = data.find('\n', pos);
  if (nl == std::string_view::npos) {
    std::string_view part = data.substr(pos);
    // +1: a CR at the end of the partial line may still belong to its end.
    if (line_buf_.size() + part.size() > cap + 1) {
      too_long = true;
      return false;
    }
    line_buf_.append(part);
    pos = data.size();
    return false;
  }
  std::string_view piece = data.substr(pos, nl - pos);
  size_t raw = line_buf_.size() + piece.size();
  if (raw > cap + 1) {
    too_long = true;
    return false;
  }
  // A line that lies wholly in this piece is returned in place; only a split line is copied
  // together.
  if (line_buf_.empty()) {
    line = piece;
  } else {
    line_buf_.append(piece);
    line = line_buf_;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The earlier test left room for a CR. With a cap of 10, ten characters plus CR pass, but eleven
  // characters without a CR are caught here.
  if (line.size() > cap) {
    too_long = true;
    return false;
  }
  pos = nl + 1;
  return true;
}

// The request line, headers and trailers all draw on this one budget, which is not refilled until
// reset().
bool HttpRequestParser::check_head_bytes(size_t add) {
  head_bytes_ += add;
  if (head_bytes_ > limits_.max_header_bytes) {
    fail(431, "Request Header Fields Too Large");
    return false;
  }
  return true;
}

bool HttpRequestParser::parse_request_line(std::string_view line) {
  // Splitting at the first and last blank leaves extra ones inside the target, where the character
  // check refuses them: "GET /a b HTTP/1.1" gives the target "/a b". A line with a single blank,
  // such as "GET /", has no version and fails because both positions are equal.
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) {
    fail(400, "Bad Request");
    return false;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) {
    fail(400, "Bad Request");
    return false;
  }
  for (char ch : target) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) {
      fail(400, "Bad Request");
      return false;
    }
  }
  // The size is tested first, which makes the fixed indexes below valid.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    fail(400, "Bad Request");
    return false;
  }
  head_.version_major = version[5] - '0';
  head_.version_minor = version[7] - '0';
  // Other major versions get 505, but any 1.x minor is accepted, and all except 1.0 follow the 1.1
  // keep-alive rule.
  if (head_.version_major != 1) {
    fail(505, "HTTP Version Not Supported");
    return false;
  }
  head_.request_line.assign(line);
  head_.method.assign(method);
  head_.target.assign(target);
  head_.version.assign(version);
  return true;
}

bool HttpRequestParser::parse_header_line(std::string_view line) {
  // The line must not be empty, as front() requires; put() handles the blank line itself. A
  // continuation is joined with one blank, so "X: a" followed by "  b" gives "a b", and one with
  // no header before it is refused.
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: the continuation joins the previous value.
    if (head_.headers.empty() || !is_field_value(line)) {
      fail(400, "Bad Request");
      return false;
    }
    std::string& v = head_.headers.back().value;
    std::string_view more = trim_ows(line);
    if (!more.empty()) {
      if (!v.empty()) v.push_back(' ');
      v.append(more);
    }
    return true;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    fail(400, "Bad Request");
    return false;
  }
  // The name is not trimmed, unlike the value, so a blank before the colon reaches the token
  // check.
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_ows(line.substr(colon + 1));
  if (!is_token(name) || !is_field_value(value)) {
    fail(400, "Bad Request");
    return false;
  }
  if (head_.headers.size() >= limits_.max_header_count) {
    fail(431, "Request Header Fields Too Large");
    return false;
  }
  head_.headers.push_back({std::string(name), std::string(value)});
  return true;
}

// Decides body framing and keep-alive once all headers are known, because the rules depend on
// combinations of lines. On success either chunked is set, content_length is set, or neither is
// touched and the request has no body.
bool HttpRequestParser::finish_head() {
  bool has_te = false;
  bool te_chunked_last = false;
  bool te_other = false;
  bool has_cl = false;
  int64_t cl = -1;
  bool cl_bad = false;
  bool cl_huge = false;
  bool conn_close = false;
  bool conn_keep = false;
  int hosts = 0;

  for (const auto& h : head_.headers) {
    if (iequals(h.name, "Transfer-Encoding")) {
      has_te = true;
      // The flags outlive the line, so several lines act as one list. "gzip, chunked" ends with
      // chunked but has another coding and gets 501; "chunked, gzip" does not end with chunked and
      // gets 400.
      for_each_item(h.value, [&](std::string_view item) {
        if (iequals(item, "chunked")) {
          if (te_chunked_last) te_other = true;  // chunked twice
          te_chunked_last = true;
        } else {
          if (te_chunked_last) te_chunked_last = false;
          te_other = true;
        }
      });
    } else if (iequals(h.name, "Content-Length")) {
      bool any = false;
      // Repeated equal lengths are accepted and differing ones are not: "3, 3" gives 3, while "3,
      // 4" is bad. Only digits pass, so a sign is refused, and a value with no items is bad as
      // well.
      for_each_item(h.value, [&](std::string_view item) {
        any = true;
        if (item.size() > kMaxLengthDigits) {
          // Too many digits means a length too large to hold, which is answered differently from a
          // malformed one.
          if (std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }))
            cl_huge = true;
          else
            cl_bad = true;
          return;
        }
        int64_t n = 0;
        for (char c : item) {
          if (c < '0' || c > '9') {
            cl_bad = true;
            return;
          }
          n = n * 10 + (c - '0');
        }
        if (has_cl && n != cl) cl_bad = true;
        has_cl = true;
        cl = n;
      });
      if (!any) cl_bad = true;
    } else if (iequals(h.name, "Connection")) {
      for_each_item(h.value, [&](std::string_view item) {
        if (iequals(item, "close")) conn_close = true;
        if (iequals(item, "keep-alive")) conn_keep = true;
      });
    } else if (iequals(h.name, "Expect")) {
      if (iequals(trim_ows(h.value), "100-continue")) head_.expect_continue = true;
    } else if (iequals(h.name, "Host")) {
      ++hosts;
    }
  }
  // Two Host lines name two targets: which one a proxy and we would pick differs.
  if (hosts > 1) {
    fail(400, "Bad Request");
    return false;
  }

  // HTTP/1.0 closes unless keep-alive is asked for, and later versions stay open unless close is.
  // When both are given, close wins.
  if (head_.version_minor == 0 && head_.version_major == 1)
    head_.keep_alive = conn_keep && !conn_close;
  else
    head_.keep_alive = !conn_close;

  if (has_te) {
    // Both framings at once is how requests get smuggled past proxies.
    if (has_cl || cl_bad || cl_huge) {
      fail(400, "Bad Request");
      return false;
    }
    // This test comes before the one for other codings: unless chunked is last, the end of the
    // body cannot be found, whatever the codings are.
    if (!te_chunked_last) {
      fail(400, "Bad Request");
      return false;
    }
    if (te_other) {
      fail(501, "Not Implemented");
      return false;
    }
    head_.chunked = true;
    return true;
  }
  if (cl_bad) {
    fail(400, "Bad Request");
    return false;
  }
  if (cl_huge) {
    // A negative max_body means no limit. There is then no limit to report as exceeded, so the
    // length is refused as a bad request.
    fail(limits_.max_body >= 0 ? 413 : 400, limits_.max_body >= 0 ? "Payload Too Large" : "Bad Request");
    return false;
  }
  if (has_cl) {
    if (limits_.max_body >= 0 && cl > limits_.max_body) {
      fail(413, "Payload Too Large");
      return false;
    }
    head_.content_length = cl;
  }
  return true;
}

// Reads the hex size and ignores an extension after ";". "1A;x=1" gives 1 * 16 + 10 = 26. A line
// without a leading hex digit, or with anything but ";" after the size, is refused.
bool HttpRequestParser::parse_chunk_size(std::string_view line) {
  size_t i = 0;
  int64_t n = 0;
  while (i < line.size()) {
    char c = line[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      d = (c | 0x20) - 'a' + 10;
    else
      break;
    if (i >= 15) {  // 16^15 is far beyond any limit; stop before overflow
      fail(limits_.max_body >= 0 ? 413 : 400, limits_.max_body >= 0 ? "Payload Too Large" : "Bad Request");
      return false;
    }
    n = n * 16 + d;
    ++i;
  }
  std::string_view rest = trim_ows(line.substr(i));
  if (i == 0 || (!rest.empty() && rest.front() != ';') || !is_field_value(rest)) {
    fail(400, "Bad Request");
    return false;
  }
  // Comparing with what is left avoids an overflowing sum, and the difference cannot go negative
  // because earlier chunks passed the same test. With a limit of 100 and 80 received, 20 passes
  // and 21 fails.
  if (limits_.max_body >= 0 && n > limits_.max_body - body_received_) {
    fail(413, "Payload Too Large");
    return false;
  }
  remaining_ = n;
  return true;
}

// With a sink set, body_ stays empty. The sink gets a view into the caller's input, so it must
// copy what it wants to keep.
void HttpRequestParser::deliver(std::string_view bytes) {
  if (bytes.empty()) return;
  body_received_ += static_cast<int64_t>(bytes.size());
  if (sink_)
    sink_(bytes);
  else
    body_.append(bytes);
}

// Loops until the input runs out or a state needs the caller. Bytes after a finished request are
// left unconsumed, so the caller can pass them in again after reset() as the start of the next
// one.
HttpRequestParser::Result HttpRequestParser::put(std::string_view data) {
  size_t pos = 0;
  std::string_view line;
  bool too_long = false;
  while (true) {
    switch (phase_) {
      case Phase::request_line: {
        size_t before = pos;
        size_t cap = std::min(limits_.max_request_line, limits_.max_header_bytes);
        if (!take_line(data, pos, cap, line, too_long)) {
          if (too_long) {
            fail(414, "URI Too Long");
            return {pos, State::error};
          }
          return {pos, State::need_more};
        }
        // Must be computed before line_buf_ is cleared. An unsplit line is measured by how far pos
        // moved; a split one is in line_buf_ with its CR, plus 1 for the LF. "GET / HTTP/1.1\r\n"
        // counts 16 either way.
        size_t raw = line_buf_.empty() ? pos - before : line_buf_.size() + 1;
        if (!check_head_bytes(raw)) return {pos, State::error};
        // These lines have already been charged to the head budget, so an endless run of them ends
        // in 431.
        if (line.empty()) {  // blank lines before a request are ignored
          line_buf_.clear();
          continue;
        }
        bool ok = parse_request_line(line);
        line_buf_.clear();
        if (!ok) return {pos, State::error};
        phase_ = Phase::headers;
        break;
      }
      case Phase::headers:
      case Phase::trailers: {
        size_t before = pos;
        // Cannot wrap below zero, because check_head_bytes has already failed any request whose
        // total passed the limit.
        size_t cap = limits_.max_header_bytes - head_bytes_;
        if (!take_line(data, pos, cap, line, too_long)) {
          if (too_long) {
            fail(431, "Request Header Fields Too Large");
            return {pos, State::error};
          }
          return {pos, State::need_more};
        }
        size_t raw = line_buf_.empty() ? pos - before : line_buf_.size() + 1;
        if (!check_head_bytes(raw)) return {pos, State::error};
        if (phase_ == Phase::trailers) {
          // Trailer fields are read and dropped.
          bool blank = line.empty();
          line_buf_.clear();
          if (blank) {
            phase_ = Phase::complete;
            return {pos, State::done};
          }
          if (++trailer_count_ > limits_.max_header_count) {
            fail(431, "Request Header Fields Too Large");
            return {pos, State::error};
          }
          continue;
        }
        if (line.empty()) {
          line_buf_.clear();
          if (!finish_head()) return {pos, State::error};
          // The next phase is set before returning, so the following put() resumes at the body.
          // The pause lets the caller act on expect_continue before any body is read.
          phase_ = Phase::head_pause;
          return {pos, State::head_done};
        }
        bool ok = parse_header_line(line);
        line_buf_.clear();
        if (!ok) return {pos, State::error};
        break;
      }
      // Consumes nothing, so even a request without a body needs one more put(), which may be
      // given empty data, to report done.
      case Phase::head_pause:
        if (head_.chunked) {
          phase_ = Phase::chunk_size;
        } else if (head_.content_length > 0) {
          remaining_ = head_.content_length;
          phase_ = Phase::body_length;
        } else {
          phase_ = Phase::complete;
          return {pos, State::done};
        }
        break;
      case Phase::body_length: {
        // The minimum never exceeds the data at hand, so the cast to size_t is lossless even for a
        // huge remaining length.
        size_t n = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(data.size() - pos)));
        deliver(data.substr(pos, n));
        pos += n;
        remaining_ -= static_cast<int64_t>(n);
        if (remaining_ == 0) {
          phase_ = Phase::complete;
          return {pos, State::done};
        }
        return {pos, State::need_more};
      }
      case Phase::chunk_size: {
        if (!take_line(data, pos, limits_.max_chunk_line, line, too_long)) {
          if (too_long) {
            fail(400, "Bad Request");
            return {pos, State::error};
          }
          return {pos, State::need_more};
        }
        bool ok = parse_chunk_size(line);
        line_buf_.clear();
        if (!ok) return {pos, State::error};
        // A zero size is the last chunk and leads to the trailers, whose blank line ends the
        // request.
        phase_ = remaining_ == 0 ? Phase::trailers : Phase::chunk_data;
        break;
      }
      case Phase::chunk_data: {
        size_t n = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(data.size() - pos)));
        deliver(data.substr(pos, n));
        pos += n;
        remaining_ -= static_cast<int64_t>(n);
        if (remaining_ > 0) return {pos, State::need_more};
        phase_ = Phase::chunk_data_end;
        break;
      }
      case Phase::chunk_data_end: {
        // A cap of 0 allows only the line end that must follow chunk data; any other character
        // there means the chunk's size was wrong.
        if (!take_line(data, pos, 0, line, too_long)) {
          if (too_long) {
            fail(400, "Bad Request");
            return {pos, State::error};
          }
          return {pos, State::need_more};
        }
        line_buf_.clear();
        phase_ = Phase::chunk_size;
        break;
      }
      // Further calls consume nothing and repeat the result until reset().
      case Phase::complete:
        return {pos, State::done};
      case Phase::failed:
        return {pos, State::error};
    }
  }
}

}  // namespace plat
