/*
 * Turns a parsed request head into the fields handlers read, and derives host, cookies, parameters
 * and credentials from them. from_head() copies the plain values, then runs set_target() before
 * process_headers(), because a host found in an absolute target takes precedence over the Host
 * header. decode_parameters() comes later, once post_body is filled, and relies on the command
 * type, content type and query set earlier. parse_basic_authorization() needs only raw_headers.
 */
#include "platform/http/HttpRequestInfo.h"

#include "platform/http/HttpParser.h"
#include "platform/runtime/Crypto.h"

namespace plat {

namespace {

// The result is a view into the argument, so the text behind it must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Media type of a Content-Type value, without parameters.
std::string_view media_type(std::string_view content_type) {
  return trim(content_type.substr(0, content_type.find(';')));
}

}  // namespace

HttpCommandType command_type_of(std::string_view m) {
  if (iequals(m, "GET")) return HttpCommandType::get;
  if (iequals(m, "POST")) return HttpCommandType::post;
  if (iequals(m, "HEAD")) return HttpCommandType::head;
  if (iequals(m, "PUT")) return HttpCommandType::put;
  if (iequals(m, "DELETE")) return HttpCommandType::del;
  if (iequals(m, "OPTIONS")) return HttpCommandType::options;
  if (iequals(m, "TRACE")) return HttpCommandType::trace;
  if (iequals(m, "PATCH")) return HttpCommandType::patch;
  if (iequals(m, "CONNECT")) return HttpCommandType::connect;
  return HttpCommandType::unknown;
}

HttpRequestInfo HttpRequestInfo::from_head(const HttpRequestHead& head) {
  HttpRequestInfo r;
  r.raw_http_command = head.request_line;
  r.version = head.version;
  r.version_major = head.version_major;
  r.version_minor = head.version_minor;
  r.keep_alive = head.keep_alive;
  r.set_command(head.method);
  for (const auto& h : head.headers) r.raw_headers.add(h.name, h.value);
  r.set_target(head.target);
  r.process_headers();
  return r;
}

void HttpRequestInfo::set_command(std::string_view method) {
  command.assign(method);
  command_type = command_type_of(method);
}

void HttpRequestInfo::set_target(std::string_view target) {
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  uri.assign(path);
  query_params.assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  // Absolute form ("http://host/path"): the document is its path.
  size_t scheme_end = path.find("://");
  if (scheme_end != std::string_view::npos && (istarts_with(path, "http://") || istarts_with(path, "https://"))) {
    std::string_view rest = path.substr(scheme_end + 3);
    size_t slash = rest.find('/');
    if (host.empty()) host.assign(rest.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // Decoding comes after the split at "?", so an encoded "%3F" in the path ends up in the document
  // and does not start a query.
  document = url_decode(path, false);
}

void HttpRequestInfo::process_headers() {
  // One pass: the first Host, Content-Type and Content-Length, every Cookie.
  bool want_host = host.empty(), want_type = true, want_length = true;
  content_type.clear();
  content_length = -1;
  cookies.clear();
  for (size_t i = 0; i < raw_headers.size(); ++i) {
    const std::string_view name = raw_headers.name_at(i);
    if (name.size() == 4 && want_host && iequals(name, "Host")) {
      host = raw_headers.value_at(i);
      want_host = false;
    } else if (name.size() == 12 && want_type && iequals(name, "Content-Type")) {
      content_type = raw_headers.value_at(i);
      want_type = false;
    } else if (name.size() == 14 && want_length && iequals(name, "Content-Length")) {
      const std::string_view cl = raw_headers.value_at(i);
      // At most 18 digits always fit in int64_t, so stoll cannot throw. A sign, other text or a
      // longer number leaves -1, and later Content-Length headers are still ignored.
      if (!cl.empty() && cl.size() <= 18 && cl.find_first_not_of("0123456789") == std::string_view::npos)
        content_length = std::stoll(std::string(cl));
      want_length = false;
    } else if (name.size() == 6 && iequals(name, "Cookie")) {
      parse_cookie_header(raw_headers.value_at(i), cookies);
    }
  }
}

void HttpRequestInfo::decode_parameters(bool parse) {
  if (command_type == HttpCommandType::post && iequals(media_type(content_type), "application/x-www-form-urlencoded"))
    form_params = post_body;
  // The body comes first: form "a=1" with query "b=2" gives "a=1&b=2".
  if (form_params.empty())
    unparsed_params = query_params;
  else if (query_params.empty())
    unparsed_params = form_params;
  else
    unparsed_params = form_params + "&" + query_params;
  // Cleared even without parse, so no pairs from an earlier call remain beside the new
  // unparsed_params.
  params.clear();
  if (parse) params = decode_params(unparsed_params);
}

bool HttpRequestInfo::parse_basic_authorization(std::string& scheme, std::string& data) {
  std::string value = raw_headers.value("Authorization");
  std::string_view v = trim(value);
  size_t sp = v.find(' ');
  scheme.assign(v.substr(0, sp));
  data.assign(sp == std::string_view::npos ? std::string_view() : trim(v.substr(sp + 1)));
  if (!iequals(scheme, "Basic")) return false;
  std::string decoded;
  // Credentials are written only after decoding succeeds, so bad base64 leaves them untouched as
  // well.
  if (!base64_decode(data, decoded)) return false;
  // Only the first colon separates: "u:p:q" gives user "u" and password "p:q". With no colon the
  // whole text is the user name and the password is empty.
  size_t colon = decoded.find(':');
  auth_username = decoded.substr(0, colon);
  auth_password = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
  auth_exists = true;
  return true;
}

}  // namespace plat
