// The answer to one HTTP request, filled by handlers and written by the
// engine (HTTP/1.1 by head_text() and the content) or by another writer
// (HTTP/2 takes header_fields()).
//
// Writer rules, applied by apply_defaults():
//  - an authentication realm makes the answer 401 with a Basic challenge;
//  - no content (text, stream or shared bytes): the content becomes
//    "<HTML><BODY><B>" + status + " " + reason + "</B></BODY></HTML>" as
//    "text/html; charset=utf-8" (not for HEAD, 1xx, 204, 304 on HTTP/1.1);
//  - content without a content type: "text/html; charset=" + char_set
//    (the writer's default charset when char_set is empty);
//  - a content type without "charset=" gets "; charset=" + char_set when
//    char_set is set;
//  - CR and LF never reach the wire from the reason phrase or any header
//    value (handlers put exception messages there).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/HeaderList.h"

namespace plat {

struct HttpCookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  int64_t max_age = -1;  // -1: not sent
  bool secure = false;
  bool http_only = false;
  std::string same_site;  // empty: not sent
  // The Set-Cookie value: "name=value; Path=/; ...".
  std::string set_cookie_value() const;
};

class HttpResponseInfo {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  int response_no = 200;
  std::string response_text;  // empty: the default reason of response_no
  std::string content_text;
  std::unique_ptr<std::istream> content_stream;  // sent from its current position
  // Bytes shared with others (a cached file), sent as they are and never
  // copied into the answer; the content when there is no stream.
  std::shared_ptr<const std::string> content_shared;
  std::string content_type;
  std::string char_set;
  // Sent as Content-Length when there is no content (HEAD) or the stream
  // cannot tell its size; otherwise the content's real size is sent.
  int64_t content_length = -1;
  std::string content_encoding;
  std::string cache_control;
  std::string pragma;
  std::string location;
  std::string server_software;  // "Server" header when not empty
  std::string auth_realm;       // non-empty: 401 with a Basic challenge
  std::optional<TimePoint> expires;
  std::optional<TimePoint> last_modified;
  std::optional<TimePoint> date;  // now when unset
  HeaderList custom_headers;      // "Name: value" lines sent as they are (CR/LF removed)
  std::vector<HttpCookie> cookies;
  bool close_connection = false;  // handler asks to end the connection

  // The reason phrase that goes out: response_text or the default one, with
  // CR and LF removed.
  std::string reason() const;
  bool has_content() const { return !content_text.empty() || content_stream != nullptr || content_shared != nullptr; }
  // Bytes the content will have: the stream's remaining size (-1 when it
  // cannot tell), else the shared bytes' or content_text's size.
  int64_t content_size() const;

  // Applies the writer rules (see above). body_allowed: false for answers
  // that carry no body (HEAD, 1xx, 204, 304 on HTTP/1.1), which then get no
  // default body. default_charset: for a content without a content type.
  void apply_defaults(bool body_allowed, std::string_view default_charset = "utf-8");

  // Header fields after apply_defaults(), in sending order, every value with
  // CR and LF removed. Content-Length only when with_length and the size is
  // known. No status line, no Connection field.
  HeaderList header_fields(bool with_length = true) const;
  // The same fields as name and value, one call each, without building the
  // list (values are copied only to take CR or LF out).
  using FieldSink = std::function<void(std::string_view name, std::string_view value)>;
  void each_field(bool with_length, const FieldSink& sink) const;

  // The HTTP/1.1 head: status line, header_fields(), "Connection: close"
  // when not keep_alive ("Connection: keep-alive" for HTTP/1.0 clients that
  // keep it), "Transfer-Encoding: chunked" when `chunked`, empty line.
  std::string head_text(bool keep_alive, bool http10_client, bool chunked = false) const;

  // Full default body text for a status and reason (reason HTML-escaped).
  static std::string default_body(int status, std::string_view reason);
};

// True for statuses that never carry a body (1xx, 204, 304).
bool status_without_body(int status);

}  // namespace plat
