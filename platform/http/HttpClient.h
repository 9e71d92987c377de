// HTTP/1.0 and HTTP/1.1 client over TcpClient.
//
//   plat::HttpClient http;
//   http.handle_redirects = true;
//   auto r = http.request("GET", "http://example.org/");   // r.status, r.headers, r.body
//   http.request("POST", url, plat::HttpBody::text("a=1", "application/x-www-form-urlencoded"));
//
// Bodies are read as Content-Length, chunked or up to the close, in bounded
// pieces (never preallocated from a length the peer sent); an answer that
// ends early is an error. One connection is kept alive per client and reused
// for the next request to the same scheme, host and port. A status of 400 or
// more throws HttpStatusError carrying the answer and its body, unless
// raise_status_errors is off. Redirects are followed up to max_redirects when
// handle_redirects is on; Authorization and Cookie lines go only to the
// origin they were set for; a Host line among them replaces the URL's. CR
// or LF in the method, URL or a header value is refused before anything is
// sent.
//
// Not thread-safe: one request at a time per client.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/HeaderList.h"
#include "platform/net/NetErrors.h"
#include "platform/net/TcpClient.h"

namespace plat {

// A request that cannot be sent as given (bad URL, CR/LF in a field, ...).
class HttpRequestError : public NetError {
 public:
  using NetError::NetError;
};
// The answer broke the protocol: malformed, too long, or ended early.
class HttpProtocolError : public NetError {
 public:
  using NetError::NetError;
};
// More redirects than allowed.
class HttpRedirectError : public NetError {
 public:
  using NetError::NetError;
};

struct HttpResponse {
  std::string url;      // the URL that gave this answer (after redirects)
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  HeaderList headers;  // "Name: value" lines as received
  std::string body;    // when no sink was given
  bool keep_alive = false;
  std::string status_line() const { return version + " " + std::to_string(status) + " " + reason; }
};

// Answer with status >= 400: the whole answer, its body included.
class HttpStatusError : public NetError {
 public:
  explicit HttpStatusError(HttpResponse response)
      : NetError("HTTP/1.1 " + std::to_string(response.status) + " " + response.reason),
        response_(std::move(response)) {}
  int status() const noexcept { return response_.status; }
  const std::string& body() const noexcept { return response_.body; }
  const HttpResponse& response() const noexcept { return response_; }

 private:
  HttpResponse response_;
};

struct HttpUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  bool tls() const { return scheme == "https"; }
  std::string host_port() const;  // Host header value (port only when not the default)
  std::string origin() const { return scheme + "://" + host_port(); }
  // Throws HttpRequestError for other schemes, CR/LF/blanks, bad ports.
  static HttpUrl parse(std::string_view url);
  // `location` resolved against this URL as RFC 3986 section 5.2 says (dot
  // segments removed); the fragment is dropped.
  HttpUrl resolve(std::string_view location) const;
};

// A URI reference resolved against an absolute base URI (RFC 3986 section
// 5.2, strict: a reference with a scheme is taken as it is).
std::string resolve_uri_reference(std::string_view base, std::string_view reference);

// multipart/form-data body built in memory.
class HttpMultipartForm {
 public:
  HttpMultipartForm();
  void add_field(std::string name, std::string value, std::string content_type = "text/plain; charset=utf-8");
  void add_file(std::string name, std::string file_name, std::string data,
                std::string content_type = "application/octet-stream");
  // Reads the file now; throws NetError when it cannot be read.
  void add_file_from_disk(std::string name, const std::string& path,
                          std::string content_type = "application/octet-stream");
  const std::string& boundary() const noexcept { return boundary_; }
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }
  std::string body() const;

 private:
  struct Part {
    std::string name, file_name, content_type, data;
    bool file = false;
  };
  std::string boundary_;
  std::vector<Part> parts_;
};

// A request body: none, text (sent as given, e.g. UTF-8), a stream (from its
// current position to its end; seekable, so its length is known), or a
// multipart form.
struct HttpBody {
  enum class Kind { None, Text, Stream };
  Kind kind = Kind::None;
  std::string text;
  std::istream* stream = nullptr;  // not owned
  std::string content_type;        // empty: the client's request.content_type
  static HttpBody none() { return {}; }
  static HttpBody from_text(std::string t, std::string type = {}) {
    HttpBody b;
    b.kind = Kind::Text;
    b.text = std::move(t);
    b.content_type = std::move(type);
    return b;
  }
  static HttpBody from_stream(std::istream& s, std::string type = {}) {
    HttpBody b;
    b.kind = Kind::Stream;
    b.stream = &s;
    b.content_type = std::move(type);
    return b;
  }
  static HttpBody from_form(const HttpMultipartForm& f) { return from_text(f.body(), f.content_type()); }
};

// Fields sent with every request (blank ones are left out).
struct HttpRequestFields {
  std::string accept = "text/html, */*";
  std::string accept_charset;
  std::string accept_encoding;
  std::string accept_language;
  std::string cache_control;
  std::string pragma;
  std::string content_type;
  std::string user_agent;
  std::string referer;
  HeaderList custom_headers;  // "Name: value" lines, sent as given after the fields above
};

enum class HttpProtocolVersion { Http1_0, Http1_1 };

class HttpClient {
 public:
  HttpClient() = default;
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connection settings (time-outs, proxy, binding). host, port, tls and
  // tls_host_name are filled from each URL. An HTTP proxy carries plain
  // requests with an absolute URI and TLS ones through CONNECT; SOCKS
  // proxies carry both as tunnels.
  TcpClientOptions& tcp_options() noexcept { return tcp_; }
  // The TLS context for an https URL (asked once per new connection); no
  // provider, or a null answer, makes an https request fail.
  // With tcp_options().tls_engine set, https runs on that engine instead.
  std::function<std::shared_ptr<TlsContext>(const HttpUrl&)> tls_provider;
  // Called with each new connection before the request is written (e.g. to
  // attach a traffic log).
  std::function<void(Connection&)> on_connected;

  HttpRequestFields request;
  HttpProtocolVersion version = HttpProtocolVersion::Http1_1;
  bool keep_alive = true;
  bool handle_redirects = false;
  int max_redirects = 15;
  bool raise_status_errors = true;
  int read_timeout_ms = 60000;  // < 0 waits without limit
  // Limits of the answer's head; the body is streamed in pieces.
  std::size_t max_line = 16384;
  std::size_t max_header_lines = 256;
  // A body collected in memory (no sink, or a status error's body) above
  // this many bytes is an error; 0: no limit.
  std::size_t max_body_in_memory = 256u * 1024 * 1024;
  // "gzip" and "deflate" bodies are decoded (Accept-Encoding offers them
  // unless request.accept_encoding says otherwise), to at most
  // max_decoded_body bytes; a corrupt or larger one throws
  // ContentDecodingError (an HttpProtocolError). Off: bodies as received.
  bool decode_content = true;
  std::uint64_t max_decoded_body = 64ull << 20;
  static constexpr const char* kDecodedCodings = "gzip, deflate";

  using BodySink = std::function<void(std::string_view)>;
  // Sends one request (following redirects when enabled). With a sink, the
  // answer's body goes to it piece by piece and response.body stays empty.
  // Throws HttpRequestError, HttpProtocolError, HttpStatusError,
  // HttpRedirectError and the transport's errors.
  HttpResponse request_url(std::string_view method, std::string_view url, const HttpBody& body = {},
                           const BodySink& sink = {});

  // The last answer (also set when a status error was thrown), and the URL
  // of the last request after redirects.
  const HttpResponse& last_response() const noexcept { return last_; }

  // Closes the kept connection (any thread: a running request fails).
  void disconnect();
  std::shared_ptr<Connection> connection() const;

 private:
  HttpResponse send_once(const std::string& method, const HttpUrl& url, const HttpBody& body, const HeaderList& custom,
                         const BodySink& sink);
  std::shared_ptr<Connection> open_for(const HttpUrl& url, bool& reused);
  void check_fields(const std::string& method, const HeaderList& custom) const;

  TcpClientOptions tcp_;
  TcpClient tcp_client_;
  std::string conn_origin_;  // origin the kept connection talks to
  bool conn_via_proxy_ = false;
  HttpResponse last_;
};

// True when `s` holds CR or LF.
inline bool has_crlf(std::string_view s) noexcept { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace plat
