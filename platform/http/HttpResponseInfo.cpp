/*
 * Turns a filled answer into its header fields and the HTTP/1.1 head. apply_defaults() has to run
 * first, since it settles status, content and content type; the writers after it are const and
 * take those values as they stand. header_fields() and head_text() both draw on visit_fields(),
 * while each_field() walks the same fields in its own code, so a new field or a changed order
 * belongs in both places. CR and LF are taken out as the text is written, not when a handler sets
 * it.
 */
#include "platform/http/HttpResponseInfo.h"

#include <charconv>
#include <cstring>

#include "platform/http/HttpText.h"

namespace plat {

namespace {

bool has_charset(std::string_view content_type) {
  // Lowered first, so "Charset=" counts as well.
  return ascii_lower(content_type).find("charset=") != std::string::npos;
}

// memchr for each (find_first_of looks each byte up in the set).
bool has_crlf(std::string_view s) {
  // The empty check comes first because an empty view may hold a null pointer, which memchr must
  // not get even for zero bytes.
  return !s.empty() &&
         (std::memchr(s.data(), '\n', s.size()) != nullptr || std::memchr(s.data(), '\r', s.size()) != nullptr);
}

void append_clean(std::string& out, std::string_view s) {
  if (!has_crlf(s)) {
    out.append(s);
    return;
  }
  // The bytes are dropped, not replaced: "a\r\nb" becomes "ab".
  for (char c : s)
    if (c != '\r' && c != '\n') out.push_back(c);
}

void add_clean(HeaderList& h, std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  append_clean(line, name);
  line += ": ";
  append_clean(line, value);
  h.add_line(std::move(line));
}

}  // namespace

bool status_without_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Parts go in as they are. CR and LF inside them are removed later by whichever writer sends the
// field.
std::string HttpCookie::set_cookie_value() const {
  std::string v = name + "=" + value;
  if (expires) v += "; expires=" + http_date(*expires);
  // Zero is sent, and tells the browser to drop the cookie at once; only negative values leave the
  // attribute out.
  if (max_age >= 0) v += "; Max-Age=" + std::to_string(max_age);
  if (!path.empty()) v += "; Path=" + path;
  if (!domain.empty()) v += "; Domain=" + domain;
  if (secure) v += "; Secure";
  if (http_only) v += "; HttpOnly";
  if (!same_site.empty()) v += "; SameSite=" + same_site;
  return v;
}

std::string HttpResponseInfo::reason() const {
  return strip_crlf(response_text.empty() ? reason_phrase(response_no) : std::string_view(response_text));
}

// Looks at the stream first, then the shared bytes, then the text. The stream is measured by
// seeking to its end, so although the method is const the stream does move for a moment.
int64_t HttpResponseInfo::content_size() const {
  if (content_stream) {
    auto& s = *content_stream;
    auto here = s.tellg();
    if (here < 0) return -1;
    s.seekg(0, std::ios::end);
    auto end = s.tellg();
    // Goes back before the result is checked, since sending starts at the current position. With
    // "12345" read up to position 1, the end is 5 and the size 4.
    s.seekg(here);
    if (end < 0) return -1;
    return static_cast<int64_t>(end - here);
  }
  if (content_shared) return static_cast<int64_t>(content_shared->size());
  return static_cast<int64_t>(content_text.size());
}

std::string HttpResponseInfo::default_body(int status, std::string_view reason) {
  return "<HTML><BODY><B>" + std::to_string(status) + " " + html_escape(reason) + "</B></BODY></HTML>";
}

void HttpResponseInfo::apply_defaults(bool body_allowed, std::string_view default_charset) {
  // Comes first so that the default body below already names 401 and its reason.
  if (!auth_realm.empty()) response_no = 401;
  if (!has_content() && body_allowed) {
    // Replaces what the handler set, because the content is now HTML. It already names a charset,
    // so char_set is not added further down.
    content_type = "text/html; charset=utf-8";
    content_text = default_body(response_no, reason());
  }
  // An answer without content and without a type keeps the type empty and sends no Content-Type.
  // One with a type but no content, such as for HEAD, still gets its charset in the second branch.
  if (has_content() && content_type.empty()) {
    content_type = "text/html; charset=" + (char_set.empty() ? std::string(default_charset) : char_set);
  } else if (!content_type.empty() && !char_set.empty() && !has_charset(content_type)) {
    content_type += "; charset=" + char_set;
  }
}

namespace {

// The fields of header_fields() in sending order: field(name, value) with
// values as they are, line(text) for each custom line as it is.
template <class Field, class Line>
void visit_fields(const HttpResponseInfo& r, bool with_length, Field&& field, Line&& line) {
  if (!r.server_software.empty()) field("Server", r.server_software);
  field("Date", http_date_view(r.date.value_or(std::chrono::system_clock::now())));
  if (!r.auth_realm.empty()) field("WWW-Authenticate", "Basic realm=\"" + r.auth_realm + "\"");
  if (!r.content_type.empty()) field("Content-Type", r.content_type);
  if (with_length) {
    // The real size wins over a stated one, so the framing always matches
    // the bytes that follow; the stated one serves when there is no content
    // (HEAD) or the stream cannot tell.
    int64_t n = r.has_content() ? r.content_size() : 0;
    // A HEAD answer stating 1234 starts with n = 0 and ends with 1234; with nothing stated it
    // stays 0. A stream that cannot tell gives -1 and takes the stated length, and if that is -1
    // too the field is left out.
    if (n < 0 || (!r.has_content() && r.content_length >= 0)) n = r.content_length;
    if (n >= 0) {
      // Room for any int64_t. to_chars writes no ending zero, so the view gets its length from the
      // returned end.
      char digits[24];
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
      field("Content-Length", std::string_view(digits, ec == std::errc() ? static_cast<size_t>(end - digits) : 0));
    }
  }
  if (!r.content_encoding.empty()) field("Content-Encoding", r.content_encoding);
  if (!r.location.empty()) field("Location", r.location);
  if (!r.cache_control.empty()) field("Cache-Control", r.cache_control);
  if (!r.pragma.empty()) field("Pragma", r.pragma);
  if (r.expires) field("Expires", http_date(*r.expires));
  if (r.last_modified) field("Last-Modified", http_date(*r.last_modified));
  // One field for each cookie; they are not joined into one line.
  for (const auto& c : r.cookies) field("Set-Cookie", c.set_cookie_value());
  for (const auto& text : r.custom_headers.lines()) line(std::string_view(text));
}

}  // namespace

HeaderList HttpResponseInfo::header_fields(bool with_length) const {
  HeaderList h;
  // Only a size hint; the list grows when more fields are set.
  h.reserve(6 + cookies.size() + custom_headers.size());
  visit_fields(
      *this, with_length, [&h](std::string_view name, std::string_view value) { add_clean(h, name, value); },
      [&h](std::string_view text) {
        std::string clean = strip_crlf(text);
        // A line of nothing but CR and LF is dropped, as an empty line would end the head.
        if (!clean.empty()) h.add_line(std::move(clean));
      });
  return h;
}

namespace {
// A field as header_fields() reads it back: CR and LF out, blanks and tabs
// around the value trimmed. One copy of the code for all the fields.
[[gnu::noinline]] void emit_clean(const HttpResponseInfo::FieldSink& sink, std::string_view name,
                                  std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!has_crlf(value)) return sink(name, value);
  // Lives only for this call, so a sink has to copy whatever it wants to keep.
  const std::string clean = strip_crlf(value);
  sink(name, clean);
}
}  // namespace

void HttpResponseInfo::each_field(bool with_length, const FieldSink& sink) const {
  const auto emit = [&sink](std::string_view name, std::string_view value) { emit_clean(sink, name, value); };
  if (!server_software.empty()) emit("Server", server_software);
  // Date and Content-Length are made here: nothing to take out.
  sink("Date", http_date_view(date.value_or(std::chrono::system_clock::now())));
  if (!auth_realm.empty()) emit("WWW-Authenticate", "Basic realm=\"" + auth_realm + "\"");
  if (!content_type.empty()) emit("Content-Type", content_type);
  if (with_length) {
    // The same choice of length as in visit_fields(); the two must agree.
    int64_t n = has_content() ? content_size() : 0;
    if (n < 0 || (!has_content() && content_length >= 0)) n = content_length;
    if (n >= 0) {
      char digits[24];
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
      sink("Content-Length", std::string_view(digits, ec == std::errc() ? static_cast<size_t>(end - digits) : 0));
    }
  }
  if (!content_encoding.empty()) emit("Content-Encoding", content_encoding);
  if (!location.empty()) emit("Location", location);
  if (!cache_control.empty()) emit("Cache-Control", cache_control);
  if (!pragma.empty()) emit("Pragma", pragma);
  if (expires) emit("Expires", http_date(*expires));
  if (last_modified) emit("Last-Modified", http_date(*last_modified));
  for (const auto& c : cookies) emit("Set-Cookie", c.set_cookie_value());
  const auto& lines = custom_headers.lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!has_crlf(lines[i])) {
      // An unbroken line is read through the list's own name and value, without a copy.
      if (!lines[i].empty()) sink(custom_headers.name_at(i), custom_headers.value_at(i));
      continue;
    }
    // A line with CR or LF is cleaned first and then split by a list of one, so its name and value
    // come out as header_fields() would give them. The views end with this pass of the loop.
    HeaderList one;
    std::string clean = strip_crlf(lines[i]);
    if (clean.empty()) continue;
    one.add_line(std::move(clean));
    sink(one.name_at(0), one.value_at(0));
  }
}

std::string HttpResponseInfo::head_text(bool keep_alive, bool http10_client, bool chunked) const {
  // Written in place: the lines header_fields() would list, without the list.
  std::string out;
  out.reserve(160 + server_software.size() + content_type.size() + custom_headers.size() * 48);
  out += "HTTP/1.1 ";
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, response_no);
  out.append(digits, ec == std::errc() ? static_cast<size_t>(end - digits) : 0);
  out += ' ';
  out += reason();
  out += "\r\n";
  // A chunked body carries its own lengths, and these statuses have no body, so Content-Length is
  // left out for both.
  const bool no_length = chunked || status_without_body(response_no);
  visit_fields(
      *this, !no_length,
      [&out](std::string_view name, std::string_view value) {
        append_clean(out, name);
        out += ": ";
        append_clean(out, value);
        out += "\r\n";
      },
      [&out](std::string_view text) {
        // Comparing sizes shows whether cleaning left anything. Without this check a line of only
        // CR and LF would add an empty line and end the head early.
        const size_t before = out.size();
        append_clean(out, text);
        if (out.size() != before) out += "\r\n";
      });
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  // HTTP/1.1 keeps the connection by default, so only its end is announced; an HTTP/1.0 client has
  // to be told that it stays open.
  if (!keep_alive)
    out += "Connection: close\r\n";
  else if (http10_client)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

}  // namespace plat
