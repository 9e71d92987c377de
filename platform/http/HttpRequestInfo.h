// One HTTP request as the engine hands it to handlers.
//
// The HTTP/1.x engine fills it from the parsed head (from_head) and the body;
// an HTTP/2 stream fills the same fields without a wire: set the command,
// target, headers and body, then call process_headers() and
// decode_parameters(). All fields are plain values owned by the object; the
// session is shared with the session list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/HttpSession.h"
#include "platform/http/HttpText.h"
#include "platform/net/HeaderList.h"

namespace plat {

struct HttpRequestHead;

enum class HttpCommandType { unknown, head, get, post, del, put, trace, options, patch, connect };

// Method name (case as sent; compared ignoring case) to its kind.
HttpCommandType command_type_of(std::string_view method);

// Where a request body goes when it is not kept in memory (uploads to file).
class PostStream {
 public:
  virtual ~PostStream() = default;
  // Called with the body bytes in order; may throw to abort the request.
  virtual void write(std::string_view bytes) = 0;
};

class HttpRequestInfo {
 public:
  std::string command;  // method as sent, e.g. "GET"
  HttpCommandType command_type = HttpCommandType::unknown;
  std::string raw_http_command;  // request line, e.g. "GET /a?b HTTP/1.1"
  std::string version = "HTTP/1.1";
  int version_major = 1;
  int version_minor = 1;
  // Request target without the query, exactly as sent (not decoded).
  std::string uri;
  // Percent-decoded path of the target (for an absolute target: its path).
  std::string document;
  std::string query_params;  // text after the first "?", not decoded
  // The body as text when it is an "application/x-www-form-urlencoded" POST.
  std::string form_params;
  // form_params and query_params joined by "&" (either alone when the other is empty).
  std::string unparsed_params;
  // Decoded name=value pairs of unparsed_params (when parameters are parsed).
  NameValueList params;

  HeaderList raw_headers;
  std::string host;
  std::string remote_ip;
  uint16_t remote_port = 0;
  std::string content_type;
  int64_t content_length = -1;  // -1: no Content-Length

  // The body, unless a PostStream took it.
  std::string post_body;
  std::shared_ptr<PostStream> post_stream;

  NameValueList cookies;  // from every Cookie header, in order

  // Credentials from the Authorization header (Basic, or what a parse hook
  // gave for another scheme).
  bool auth_exists = false;
  std::string auth_username;
  std::string auth_password;

  HttpSessionPtr session;
  // The request arrived over TLS (session cookies are then marked Secure).
  bool tls = false;

  // The client's wish to keep the connection (version and Connection header).
  bool keep_alive = false;

  // Fills everything the head gives: command, line, version, target,
  // headers (then process_headers()), keep-alive wish.
  static HttpRequestInfo from_head(const HttpRequestHead& head);

  void set_command(std::string_view method);
  // Splits the target at its first "?" into uri and query_params and
  // decodes the document.
  void set_target(std::string_view target);
  // Derives host (unless set), content type and length, and cookies from
  // raw_headers.
  void process_headers();
  // form_params (for urlencoded POST bodies), unparsed_params and, with
  // parse, params.
  void decode_parameters(bool parse = true);
  // Splits the Authorization value into scheme and data; for Basic fills the
  // credentials and answers true. Unknown schemes answer false and leave the
  // credentials alone; `scheme` and `data` then tell the caller what came.
  bool parse_basic_authorization(std::string& scheme, std::string& data);

  std::string header(std::string_view name) const { return raw_headers.value(name); }
  std::string param(std::string_view name) const { return find_value(params, name); }
  std::string cookie(std::string_view name) const { return find_value(cookies, name); }
  bool is_head() const { return command_type == HttpCommandType::head; }
};

}  // namespace plat
