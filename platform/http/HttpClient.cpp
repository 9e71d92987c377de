/*
 * Sends HTTP/1.x requests over one connection that may be kept between requests, and reads the
 * answers into memory or a caller's sink. request_url() checks the input and loops over redirects;
 * each hop is one send_once(), which gets a connection from open_for(), writes head and body,
 * parses the answer and may repeat the exchange once on a new connection. conn_origin_ and
 * conn_via_proxy_ tie these together: open_for() sets them, and send_once() reads them and clears
 * the origin when it drops the connection. URL parsing, reference resolution for redirects and a
 * multipart form builder are here too.
 */
#include "platform/http/HttpClient.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/http/ContentCoding.h"
#include "platform/http/HttpText.h"
#include "platform/runtime/Crypto.h"
#include "platform/runtime/Encoding.h"

namespace plat {

namespace {

// Upper bound of one body read or write, so a streamed body of any length needs only a small
// buffer.
constexpr std::size_t kPiece = 64 * 1024;
constexpr int kMaxInterim = 16;  // 1xx answers skipped before the final one

using Clock = std::chrono::steady_clock;

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Up to `max` bytes of the input (waiting up to the read time-out for some);
// 0 when the peer closed and nothing is left.
std::size_t read_some(Connection& c, std::string& out, std::size_t max, int timeout_ms) {
  InputBuffer& in = c.input_buffer();
  if (in.empty()) {
    // A negative time-out waits without limit.
    const bool limited = timeout_ms >= 0;
    // The deadline is fixed once, so wake-ups that bring no data do not extend the total wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
    while (c.input_buffer().empty()) {
      // Tested only while the buffer is empty: bytes that arrived before the peer closed are still
      // handed out, and 0 comes after them.
      if (c.peer_closed() || !c.open()) return 0;
      int wait = -1;
      if (limited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw ReadTimeout();
        wait = static_cast<int>(left);
      }
      if (!c.check_for_data(wait) && !c.peer_closed() && c.open() && limited && Clock::now() >= deadline)
        throw ReadTimeout();
    }
  }
  return c.input_buffer().extract(out, max);
}

bool redirect_status(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Collects a body in memory up to a limit.
struct MemorySink {
  // A reference, so the string must outlive the sink and every copy of it made by BodySink.
  std::string& out;
  std::size_t limit;
  void operator()(std::string_view piece) {
    // A limit of 0 means no limit. The test comes before the append, so out never grows past the
    // limit.
    if (limit && out.size() + piece.size() > limit)
      throw HttpProtocolError("Response body larger than " + std::to_string(limit) + " bytes");
    out.append(piece);
  }
};

}  // namespace

// ---- URL -------------------------------------------------------------------

std::string HttpUrl::host_port() const {
  // A colon in the host marks an IPv6 literal. parse() stores it without brackets, so they are put
  // back here to keep its colons apart from the port.
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The scheme's own port is left out: https with 443 gives the bare host, https with 8443 gives
  // the host and ":8443".
  const bool dflt = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  return dflt ? h : h + ":" + std::to_string(port);
}

HttpUrl HttpUrl::parse(std::string_view url) {
  // Runs before any splitting, so no part of the result can hold a blank, CR or LF that would
  // break the request line. Bytes from 0x80 up pass.
  for (unsigned char c : url)
    if (c <= ' ' || c == 0x7f) throw HttpRequestError("Invalid character in URL");
  HttpUrl u;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) throw HttpRequestError("URL without scheme: " + std::string(url));
  u.scheme = ascii_lower(url.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") throw HttpRequestError("Unsupported URL scheme: " + u.scheme);
  std::string_view rest = url.substr(sep + 3);
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view target = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // A fragment is not part of what is sent to the server.
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // User info up to the last '@' is dropped; it does not become an Authorization header.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw HttpRequestError("Invalid IPv6 host in URL");
    u.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') throw HttpRequestError("Invalid URL authority");
      port_text = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.find(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (u.host.empty()) throw HttpRequestError("URL without host");
  u.port = u.tls() ? 443 : 80;
  // No port, or a colon with nothing after it, keeps the scheme's default.
  if (!port_text.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    // The number must use up the whole text: "80a" stops at the 'a' and is refused, as are 0 and
    // 65536.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || v == 0 || v > 65535)
      throw HttpRequestError("Invalid port in URL");
    u.port = static_cast<std::uint16_t>(v);
  }
  u.target = target.empty() ? "/" : std::string(target);
  // A request target needs a path, so "?q=1" becomes "/?q=1".
  if (u.target.front() == '?') u.target.insert(0, "/");
  return u;
}

namespace {

// The five parts of a URI reference (RFC 3986 appendix B).
struct UriParts {
  // Optional, because absent and empty differ: "p?" has an empty query and "p" has none.
  // resolve_uri_reference() relies on this to decide whether the base's query is inherited.
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

UriParts split_uri(std::string_view u) {
  UriParts p;
  const auto colon = u.find(':');
  // A colon names a scheme only before the first '/', '?' or '#'; "a/b:c" is all path. When none
  // of these occurs the search gives npos, which is larger than any colon position.
  if (colon != std::string_view::npos && colon > 0 && colon < u.find_first_of("/?#")) {
    p.scheme = std::string(u.substr(0, colon));
    u.remove_prefix(colon + 1);
  }
  if (u.substr(0, 2) == "//") {
    const auto end = u.find_first_of("/?#", 2);
    p.authority = std::string(u.substr(2, end == std::string_view::npos ? u.npos : end - 2));
    u.remove_prefix(end == std::string_view::npos ? u.size() : end);
  }
  // The fragment is cut off before the query is looked for, since it may itself hold a '?':
  // "a#b?c" has the fragment "b?c" and no query.
  if (const auto hash = u.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(u.substr(hash + 1));
    u = u.substr(0, hash);
  }
  if (const auto q = u.find('?'); q != std::string_view::npos) {
    p.query = std::string(u.substr(q + 1));
    u = u.substr(0, q);
  }
  p.path = std::string(u);
  return p;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  // Finished segments move from in to out, and a ".." takes the last one back. For "/a/b/../c",
  // out grows to "/a/b", shrinks to "/a" at "/../", and ends as "/a/c".
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Leaves the second slash in place as the start of the next segment: "/./a" becomes "/a".
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const auto slash = out.rfind('/');
      // With nothing left to take back, out stays empty, so "/../x" gives "/x" and cannot climb
      // above the root.
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 so that a leading slash belongs to the segment it opens. At least
      // one byte is therefore moved each time and the loop ends.
      const auto next = in.find('/', 1);
      const auto seg = in.substr(0, next);
      out.append(seg);
      in.remove_prefix(seg.size());
    }
  }
  return out;
}

}  // namespace

// Parts are taken from the reference starting with the first one it has, and the parts before that
// come from the base. With a base of path "/a/b" and query "x", the reference "c" gives "/a/c",
// "?y" gives "/a/b?y", and an empty one gives "/a/b?x".
std::string resolve_uri_reference(std::string_view base_text, std::string_view reference) {
  const UriParts base = split_uri(base_text), r = split_uri(reference);
  UriParts t;
  if (r.scheme) {
    t = r;
    t.path = remove_dot_segments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = base.path;
        t.query = r.query ? r.query : base.query;
      } else {
        if (r.path.front() == '/') {
          t.path = remove_dot_segments(r.path);
        } else {
          // Merge (section 5.2.3).
          std::string merged;
          // A base with a host but no path has no slash to merge at, so one is supplied; otherwise
          // the path would run into the host name.
          if (base.authority && base.path.empty()) {
            merged = "/" + r.path;
          } else {
            // The reference replaces what follows the base's last slash: "/a/b" and "c" merge to
            // "/a/c".
            const auto slash = base.path.rfind('/');
            merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + r.path;
          }
          t.path = remove_dot_segments(merged);
        }
        t.query = r.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  // The base's fragment is never inherited.
  t.fragment = r.fragment;
  // Section 5.3.
  std::string out;
  // Each delimiter is written only when its part is present, so an empty query still yields its
  // '?'.
  if (t.scheme) out += *t.scheme + ":";
  if (t.authority) out += "//" + *t.authority;
  out += t.path;
  if (t.query) out += "?" + *t.query;
  if (t.fragment) out += "#" + *t.fragment;
  return out;
}

// Rebuilds this URL as text, resolves the location against it and parses the result again. A
// redirect thus meets the same checks as a caller's URL, and one to a scheme other than http or
// https throws HttpRequestError.
HttpUrl HttpUrl::resolve(std::string_view location) const {
  const std::string loc = trim(location);
  for (unsigned char c : loc)
    if (c <= ' ' || c == 0x7f) throw HttpRequestError("Invalid character in redirect location");
  std::string next = resolve_uri_reference(scheme + "://" + host_port() + target, loc);
  if (const auto hash = next.find('#'); hash != std::string::npos) next.resize(hash);
  return parse(next);
}

// ---- multipart ----------------------------------------------------------------

HttpMultipartForm::HttpMultipartForm() : boundary_("--------" + to_hex_lower(random_bytes(12))) {}

void HttpMultipartForm::add_field(std::string name, std::string value, std::string content_type) {
  parts_.push_back({std::move(name), {}, std::move(content_type), std::move(value), false});
}

// The file flag, not the name, decides whether body() writes a filename parameter, so a file with
// an empty name still counts as a file.
void HttpMultipartForm::add_file(std::string name, std::string file_name, std::string data, std::string content_type) {
  parts_.push_back({std::move(name), std::move(file_name), std::move(content_type), std::move(data), true});
}

// Reads the whole file into memory now, so later changes on disk have no effect. Only the part
// after the last '/' is sent as the file name, which keeps the local directory out of the request.
void HttpMultipartForm::add_file_from_disk(std::string name, const std::string& path, std::string content_type) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw NetError("Cannot read file '" + path + "'");
  std::ostringstream ss;
  ss << f.rdbuf();
  const auto slash = path.find_last_of('/');
  add_file(std::move(name), slash == std::string::npos ? path : path.substr(slash + 1), ss.str(),
           std::move(content_type));
}

std::string HttpMultipartForm::body() const {
  // Escapes the characters that would end the quoted parameter or the header line. Everything else
  // goes in unchanged, '%' included.
  auto quoted = [](const std::string& s) {
    std::string r;
    for (char c : s) {
      if (c == '"')
        r += "%22";
      else if (c == '\r')
        r += "%0D";
      else if (c == '\n')
        r += "%0A";
      else
        r += c;
    }
    return r;
  };
  std::string out;
  for (const auto& p : parts_) {
    out += "--" + boundary_ + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + quoted(p.name) + "\"";
    if (p.file) out += "; filename=\"" + quoted(p.file_name) + "\"";
    out += "\r\n";
    if (!p.content_type.empty()) out += "Content-Type: " + strip_crlf(p.content_type) + "\r\n";
    out += "\r\n";
    out += p.data;
    // This line end belongs to the delimiter that follows, not to the data, so p.data reaches the
    // receiver without extra bytes.
    out += "\r\n";
  }
  // Two more hyphens mark the end of the form. A form without parts consists of this line alone.
  out += "--" + boundary_ + "--\r\n";
  return out;
}

// ---- client ---------------------------------------------------------------------

HttpClient::~HttpClient() { tcp_client_.disconnect(false); }

// conn_origin_ stays set here; open_for() also tests that the connection is open before it reuses
// it.
void HttpClient::disconnect() { tcp_client_.disconnect(false); }

std::shared_ptr<Connection> HttpClient::connection() const { return tcp_client_.connection(); }

// Runs once per request_url(), before anything is sent. A CR or LF in a value would start a new
// header line, so it is refused, not stripped. The body's own content type is not seen here;
// send_once() checks it.
void HttpClient::check_fields(const std::string& method, const HeaderList& custom) const {
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return is_tchar(c); }))
    throw HttpRequestError("Invalid request method");
  const std::string* fields[] = {&request.accept,          &request.accept_charset, &request.accept_encoding,
                                 &request.accept_language, &request.cache_control,  &request.pragma,
                                 &request.content_type,    &request.user_agent,     &request.referer};
  for (const auto* f : fields)
    if (has_crlf(*f)) throw HttpRequestError("CR or LF in a request header value");
  for (const auto& line : custom.lines()) {
    if (has_crlf(line)) throw HttpRequestError("CR or LF in a request header value");
    const auto colon = line.find(':');
    // A colon at position 0 means an empty name. Names are checked up to the colon, values only
    // for CR and LF.
    if (colon == 0 || colon == std::string::npos) throw HttpRequestError("Invalid request header line '" + line + "'");
    for (std::size_t i = 0; i < colon; ++i)
      if (!is_tchar(static_cast<unsigned char>(line[i])))
        throw HttpRequestError("Invalid request header name '" + line.substr(0, colon) + "'");
  }
}

// Returns the kept connection when it leads to the right peer and is idle, otherwise closes it and
// connects anew. reused tells send_once() which case applied, and its one repeat depends on that.
std::shared_ptr<Connection> HttpClient::open_for(const HttpUrl& url, bool& reused) {
  const bool http_proxy = tcp_.proxy.enabled && tcp_.proxy.type == ProxyType::Http;
  // A plain http URL behind an HTTP proxy is requested from the proxy itself with the full URL in
  // the request line. The connection then belongs to the proxy, so conn_origin_ names the proxy
  // and requests to different hosts can share it.
  const bool absolute_uri = http_proxy && !url.tls();
  const std::string origin =
      absolute_uri ? "proxy://" + tcp_.proxy.host + ":" + std::to_string(tcp_.proxy.port) : url.origin();
  reused = false;
  if (auto c = tcp_client_.connection(); c && conn_origin_ == origin && c->open() && !c->peer_closed()) {
    c->set_reader();
    // Bytes or a close waiting on an idle kept connection: not reusable.
    if (c->input_buffer().empty() && !c->check_for_data(0) && !c->peer_closed()) {
      reused = true;
      return c;
    }
  }
  tcp_client_.disconnect(false);
  // A fresh copy for each connection, so the host, port and TLS settings of one URL never carry
  // over to the next through tcp_.
  TcpClientOptions o = tcp_;
  if (absolute_uri) {
    o.host = tcp_.proxy.host;
    o.port = tcp_.proxy.port;
    // The proxy is now the direct peer; left enabled, it would be asked to reach itself.
    o.proxy.enabled = false;
  } else {
    o.host = url.host;
    o.port = url.port;
  }
  o.tls.reset();
  if (!url.tls()) o.tls_engine = nullptr;
  if (url.tls()) {
    // An engine set in tcp_ takes precedence, and the provider is asked only without one. If
    // neither yields settings, the request fails before connecting and does not go out
    // unencrypted.
    if (tls_provider && !o.tls_engine) o.tls = tls_provider(url);
    if (!o.tls && !o.tls_engine) throw HttpRequestError("No TLS settings for " + url.origin());
    o.tls_host_name = url.host;
  }
  tcp_client_.options() = o;
  auto c = tcp_client_.connect();
  c->set_reader();
  conn_origin_ = origin;
  conn_via_proxy_ = absolute_uri;
  // Called for new connections only, not when a kept one is reused.
  if (on_connected) on_connected(*c);
  return c;
}

// Each turn sends one request and ends, throws, or sets up the next hop by changing method, body,
// custom and url, which are local copies. last_ is emptied first, so it stays empty when
// send_once() throws; it is filled with the final answer, or with the redirect that exceeded the
// limit.
HttpResponse HttpClient::request_url(std::string_view method_in, std::string_view url_in, const HttpBody& body_in,
                                     const BodySink& sink) {
  std::string method(method_in);
  if (has_crlf(method) || has_crlf(url_in)) throw HttpRequestError("CR or LF in the request method or URL");
  HttpUrl url = HttpUrl::parse(url_in);
  HeaderList custom = request.custom_headers;
  check_fields(method, custom);
  const std::string first_origin = url.origin();
  HttpBody body = body_in;
  std::streampos stream_start{};
  // Remembered so that a redirect that keeps the body can send it again from the same place.
  if (body.kind == HttpBody::Kind::Stream && body.stream) stream_start = body.stream->tellg();
  last_ = {};
  for (int redirects = 0;; ++redirects) {
    HttpResponse r = send_once(method, url, body, custom, sink);
    // A redirect status without a Location line counts as the final answer.
    if (!(handle_redirects && redirect_status(r.status) && r.headers.has("Location"))) {
      last_ = r;
      // last_ got its copy above, so r may be moved into the exception.
      if (raise_status_errors && r.status >= 400) throw HttpStatusError(std::move(r));
      return r;
    }
    // With max_redirects = 5, five redirects are followed and the sixth such answer throws; with 0
    // the first one does.
    if (redirects >= max_redirects) {
      last_ = r;
      throw HttpRedirectError("Too many redirects (more than " + std::to_string(max_redirects) + ")");
    }
    const HttpUrl next = url.resolve(r.headers.value("Location"));
    // Credentials and cookies stay with the origin they were meant for.
    if (next.origin() != first_origin) {
      custom.remove("Authorization");
      custom.remove("Cookie");
      custom.remove("Proxy-Authorization");
      custom.remove("Host");
    }
    // A 303 turns the request into a GET without a body, as do 301 and 302 for a POST; HEAD stays
    // HEAD. In the other cases, such as 307 and 308, method and body are sent again unchanged.
    if (r.status == 303 || ((r.status == 301 || r.status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body = HttpBody::none();
      custom.remove("Content-Type");
    } else if (body.kind == HttpBody::Kind::Stream && body.stream) {
      // clear() comes first because seekg() does nothing on a stream in a failed state.
      body.stream->clear();
      body.stream->seekg(stream_start);
    }
    url = next;
  }
}

HttpResponse HttpClient::send_once(const std::string& method, const HttpUrl& url, const HttpBody& body,
                                   const HeaderList& custom, const BodySink& sink) {
  // Body length.
  std::uint64_t body_len = 0;
  std::streampos start{};
  if (body.kind == HttpBody::Kind::Text) {
    body_len = body.text.size();
  } else if (body.kind == HttpBody::Kind::Stream) {
    if (!body.stream) throw HttpRequestError("No request body stream");
    // Measures from the current position, not from the beginning: at 10 in a stream of 110 bytes
    // the length is 100. tellg() gives -1 on failure, which the test below turns into an
    // exception.
    start = body.stream->tellg();
    body.stream->seekg(0, std::ios::end);
    const auto end = body.stream->tellg();
    body.stream->seekg(start);
    if (start < 0 || end < start) throw HttpRequestError("Request body stream is not seekable");
    body_len = static_cast<std::uint64_t>(end - start);
  }
  const std::string content_type = body.content_type.empty() ? request.content_type : body.content_type;
  if (has_crlf(content_type)) throw HttpRequestError("CR or LF in a request header value");

  // At most two passes: the catch block below lets only the first one repeat. open_for() is called
  // outside the try, so a failed connect is never repeated.
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto conn = open_for(url, reused);
    conn->set_read_timeout(read_timeout_ms);
    const bool v11 = version == HttpProtocolVersion::Http1_1;
    std::string head;
    head.reserve(512);
    head += method + " " + (conn_via_proxy_ ? url.scheme + "://" + url.host_port() + url.target : url.target);
    head += v11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
    // A Host line of the caller's (a forwarding proxy's) replaces the URL's.
    head += "Host: " + (custom.has("Host") ? custom.value("Host") : url.host_port()) + "\r\n";
    // A caller's custom line of the same name wins, and an empty value writes no line.
    auto field = [&](std::string_view name, const std::string& value) {
      if (!value.empty() && !custom.has(name)) head.append(name).append(": ").append(value).append("\r\n");
    };
    if (!custom.has("Connection")) {
      // HTTP/1.1 keeps connections by default and HTTP/1.0 closes them, so a header is needed only
      // to ask for the opposite.
      if (keep_alive && !v11) head += "Connection: keep-alive\r\n";
      if (!keep_alive && v11) head += "Connection: close\r\n";
    }
    if (body.kind != HttpBody::Kind::None) {
      field("Content-Type", content_type);
      head += "Content-Length: " + std::to_string(body_len) + "\r\n";
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      // Tells the server outright that no body follows for methods where it would expect one.
      head += "Content-Length: 0\r\n";
    }
    field("Accept", request.accept);
    field("Accept-Charset", request.accept_charset);
    field("Accept-Encoding", request.accept_encoding.empty() && decode_content ? std::string(kDecodedCodings)
                                                                                  : request.accept_encoding);
    field("Accept-Language", request.accept_language);
    field("Cache-Control", request.cache_control);
    field("Pragma", request.pragma);
    field("Referer", request.referer);
    field("User-Agent", request.user_agent);
    if (conn_via_proxy_ && !tcp_.proxy.username.empty() && !custom.has("Proxy-Authorization"))
      head += "Proxy-Authorization: Basic " + base64_encode(tcp_.proxy.username + ":" + tcp_.proxy.password) + "\r\n";
    for (const auto& line : custom.lines()) {
      const auto n = std::string_view(line).substr(0, line.find(':'));
      // These are settled above: Host is already written, and the length is the measured one. A
      // second, differing line would leave the end of the body ambiguous.
      if (iequals(n, "Content-Length") || iequals(n, "Transfer-Encoding") || iequals(n, "Host")) continue;
      head += line + "\r\n";
    }
    head += "\r\n";

    // A kept connection the server closed meanwhile fails on the first
    // write or before any byte of the answer: send once more on a new one.
    bool answered = false;
    try {
      conn->write(head);
      if (body.kind == HttpBody::Kind::Text) {
        for (std::size_t off = 0; off < body.text.size(); off += kPiece)
          conn->write(std::string_view(body.text).substr(off, kPiece));
      } else if (body.kind == HttpBody::Kind::Stream) {
        std::string buf(kPiece, '\0');
        // Exactly the announced number of bytes is sent, even if the stream has grown since it was
        // measured. If it ends early, the promised length cannot be met, so the request fails and
        // the connection is dropped.
        std::uint64_t left = body_len;
        while (left > 0) {
          const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, kPiece));
          body.stream->read(buf.data(), want);
          const auto got = body.stream->gcount();
          if (got <= 0) throw HttpRequestError("Request body stream ended early");
          conn->write(std::string_view(buf.data(), static_cast<std::size_t>(got)));
          left -= static_cast<std::uint64_t>(got);
        }
      }

      HttpResponse r;
      r.url = url.scheme + "://" + url.host_port() + url.target;
      // Status line; interim 1xx answers are skipped.
      for (int interim = 0;; ++interim) {
        std::string line = conn->read_line(max_line);
        // Set only once a line has arrived; if read_line() throws first, it stays false and a
        // repeat remains possible.
        answered = true;
        if (line.empty() && interim == 0) line = conn->read_line(max_line);  // stray CR LF
        // In "HTTP/1.1 200 OK" the version takes positions 0 to 7, the status 9 to 11 and the
        // reason starts at 13. A line that ends right after the status is accepted with an empty
        // reason.
        if (line.rfind("HTTP/", 0) != 0 || line.size() < 12 || line[8] != ' ' || !is_digits(line.substr(9, 3)) ||
            (line.size() > 12 && line[12] != ' '))
          throw HttpProtocolError("Invalid HTTP status line");
        r.version = line.substr(0, 8);
        r.status = std::stoi(line.substr(9, 3));
        r.reason = line.size() > 13 ? line.substr(13) : std::string();
        // Header lines of a skipped interim answer must not mix with those of the final one.
        r.headers.clear();
        for (;;) {
          std::string h = conn->read_line(max_line);
          if (h.empty()) break;
          if (r.headers.size() >= max_header_lines) throw HttpProtocolError("Too many header lines");
          if (h.front() == ' ' || h.front() == '\t') throw HttpProtocolError("Folded header line");
          const auto colon = h.find(':');
          if (colon == 0 || colon == std::string::npos) throw HttpProtocolError("Invalid header line");
          r.headers.add_line(std::move(h));
        }
        // 101 ends the loop although it is below 200, because no further HTTP answer follows a
        // protocol switch.
        if (r.status >= 200 || r.status == 101) break;
        // interim counts from 0, so sixteen interim answers are skipped and the seventeenth
        // throws.
        if (interim >= kMaxInterim) throw HttpProtocolError("Too many interim answers");
      }

      // Keep-alive decision.
      const std::string conn_hdr = ascii_lower(r.headers.value("Connection"));
      // HTTP/1.1 keeps the connection unless told "close"; other versions need an explicit
      // "keep-alive". The result can still turn false below, when the body ends only with the
      // close.
      bool keep = keep_alive && (r.version == "HTTP/1.1" ? conn_hdr.find("close") == std::string::npos
                                                         : conn_hdr.find("keep-alive") != std::string::npos);

      // Body.
      std::string err_body;
      const bool error_answer = raise_status_errors && r.status >= 400;
      const bool redirecting = handle_redirects && redirect_status(r.status) && r.headers.has("Location");
      BodySink out;
      // The body of an error answer goes to memory even if the caller gave a sink, so the sink
      // receives no error page and HttpStatusError can carry the text.
      if (error_answer || !sink) {
        out = MemorySink{error_answer ? err_body : r.body, max_body_in_memory};
      } else if (redirecting) {
        out = [](std::string_view) {};  // the redirect's own body is dropped
      } else {
        out = sink;
      }
      // These answers end with their head, even if a Content-Length is given: for HEAD it states
      // the size a GET would have had. Reading that many bytes would wait for data that never
      // comes.
      const bool no_body = method == "HEAD" || r.status == 204 || r.status == 304 || r.status < 200;
      // A gzip or deflate body is decoded on its way to the sink.
      std::optional<ContentDecoder> decoder;
      if (decode_content && !no_body && !redirecting && ContentDecoder::supported(r.headers.value("Content-Encoding"))) {
        decoder.emplace(r.headers.value("Content-Encoding"), max_decoded_body);
        // The previous sink is moved into the lambda as raw before out is overwritten, so decoded
        // bytes still reach it. decoder is captured by reference and lives in the same scope as
        // out.
        out = [&decoder, raw = std::move(out)](std::string_view piece) { decoder->feed(piece, raw); };
      }
      const std::string te = ascii_lower(r.headers.value("Transfer-Encoding"));
      const std::string cl = r.headers.value("Content-Length");
      if (no_body) {
      } else if (!te.empty()) {
        // The chunked coding must come last, since it alone marks where the body ends. This branch
        // is tested before Content-Length and so wins when both are present.
        if (te.size() < 7 || te.compare(te.size() - 7, 7, "chunked") != 0)
          throw HttpProtocolError("Unsupported transfer coding '" + te + "'");
        std::string piece;
        for (;;) {
          std::string size_line;
          try {
            size_line = conn->read_line(1024);
          } catch (const ClosedGracefully&) {
            throw HttpProtocolError("Connection closed before the last chunk");
          } catch (const LineTooLong&) {
            throw HttpProtocolError("Chunk size line too long");
          }
          // Anything after a ';' is an extension and is ignored: "1a;x=1" gives "1a", which is 26
          // bytes. The number is hexadecimal, and one too large for 64 bits is refused.
          const std::string hex = trim(size_line.substr(0, size_line.find(';')));
          std::uint64_t size = 0;
          auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
          if (hex.empty() || ec != std::errc() || p != hex.data() + hex.size())
            throw HttpProtocolError("Invalid chunk size '" + hex + "'");
          if (size == 0) break;
          // A chunk may be larger than one piece: 100000 bytes reach the sink in at least two,
          // none above 65536.
          while (size > 0) {
            piece.clear();
            const std::size_t got = read_some(*conn, piece, std::min<std::uint64_t>(size, kPiece), read_timeout_ms);
            if (got == 0) throw HttpProtocolError("Connection closed before the last chunk");
            size -= got;
            out(piece);
          }
          try {
            // Only the line end may follow the chunk's data. Anything else means the sizes no
            // longer match the stream, so reading on would take data for a chunk size.
            if (!conn->read_line(0).empty()) throw HttpProtocolError("Chunk not followed by CR LF");
          } catch (const ClosedGracefully&) {
            throw HttpProtocolError("Connection closed before the last chunk");
          } catch (const LineTooLong&) {
            throw HttpProtocolError("Chunk not followed by CR LF");
          }
        }
        // Trailer fields are read and dropped.
        for (std::size_t n = 0;; ++n) {
          std::string t;
          try {
            t = conn->read_line(max_line);
          } catch (const ClosedGracefully&) {
            throw HttpProtocolError("Connection closed in the chunked trailer");
          }
          if (t.empty()) break;
          if (n >= max_header_lines) throw HttpProtocolError("Too many trailer lines");
        }
      } else if (r.headers.has("Content-Length")) {
        std::uint64_t len = 0;
        // Repeated equal values (also as a list) are one length.
        std::optional<std::uint64_t> seen;
        // Looks at every Content-Length line and each item in it: "5, 5" counts as 5, while "5, 6"
        // throws because the end of the body would be uncertain.
        for (std::size_t i = 0; i < r.headers.size(); ++i) {
          if (!iequals(r.headers.name_at(i), "Content-Length")) continue;
          std::string_view v = r.headers.value_at(i);
          std::size_t from = 0;
          // The <= lets a trailing comma produce an empty item, which is_digits() refuses; an
          // empty header value fails in the same way.
          while (from <= v.size()) {
            const auto comma = v.find(',', from);
            const std::string item = trim(v.substr(from, comma == std::string_view::npos ? v.npos : comma - from));
            std::uint64_t x = 0;
            auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), x);
            if (!is_digits(item) || ec != std::errc() || p != item.data() + item.size())
              throw HttpProtocolError("Invalid Content-Length");
            if (seen && *seen != x) throw HttpProtocolError("Conflicting Content-Length values");
            seen = x;
            if (comma == std::string_view::npos) break;
            from = comma + 1;
          }
        }
        len = seen.value_or(0);
        std::string piece;
        std::uint64_t done = 0;
        while (done < len) {
          piece.clear();
          // Asks for no more than what is left, so bytes beyond the body stay in the connection's
          // buffer.
          const std::size_t got = read_some(*conn, piece, std::min<std::uint64_t>(len - done, kPiece), read_timeout_ms);
          if (got == 0)
            throw HttpProtocolError("Connection closed after " + std::to_string(done) + " of " + std::to_string(len) +
                                    " body bytes");
          done += got;
          out(piece);
        }
      } else {
        // Up to the close.
        keep = false;
        std::string piece;
        for (;;) {
          piece.clear();
          if (read_some(*conn, piece, kPiece, read_timeout_ms) == 0) break;
          out(piece);
        }
      }
      if (decoder) decoder->finish();
      r.keep_alive = keep;
      if (!keep) {
        tcp_client_.disconnect(false);
        // An empty origin matches no URL, so open_for() will not take this connection for a kept
        // one.
        conn_origin_.clear();
      }
      if (error_answer) r.body = std::move(err_body);
      return r;
    } catch (const HttpRequestError&) {
      // The request may be half written, so the connection is of no further use. Such errors lie
      // in the request itself and are not repeated.
      tcp_client_.disconnect(false);
      conn_origin_.clear();
      throw;
    } catch (const NetError& e) {
      tcp_client_.disconnect(false);
      conn_origin_.clear();
      // A repeat needs a kept connection, no line of the answer yet, the first pass and an error
      // that means the connection is gone. The sink has received nothing at that point, so no
      // output is doubled. A new connection that fails in the same way is reported at once.
      const bool stale = reused && !answered && attempt == 0 &&
                         (dynamic_cast<const ClosedGracefully*>(&e) || dynamic_cast<const SocketError*>(&e) ||
                          dynamic_cast<const ClosedSocket*>(&e));
      if (!stale) {
        if (dynamic_cast<const ClosedGracefully*>(&e))
          throw HttpProtocolError(answered ? "Connection closed inside the answer's head"
                                           : "Connection closed without an answer");
        throw;
      }
      // The first pass may have consumed part of the stream; going back to start makes the next
      // pass send the same body_len bytes.
      if (body.kind == HttpBody::Kind::Stream) {
        body.stream->clear();
        body.stream->seekg(start);
      }
    }
  }
}

}  // namespace plat
