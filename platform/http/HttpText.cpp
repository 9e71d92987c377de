/*
 * Provides the string work around HTTP messages: recognising token characters, percent and form
 * decoding, cookie splitting, status phrases, dates, and cleaning or escaping of output text. The
 * parsers walk string views that shrink from the front and copy only the pieces they store, so
 * their results do not depend on the input's lifetime. Malformed input is kept or skipped, never
 * reported. The routines share no state apart from the date formatter, which keeps its last result
 * per thread.
 */
#include "platform/http/HttpText.h"

#include <cstdio>
#include <ctime>

namespace plat {

bool is_tchar(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case, so one range test covers both: 'A' 0x41
  // becomes 0x61. The neighbours stay outside: '@' 0x40 becomes 0x60, just below 'a', and '[' 0x5B
  // becomes 0x7B, just above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit, which url_decode uses to leave the
// "%" alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool istarts_with(std::string_view s, std::string_view prefix) noexcept {
  // The size test must come first: without it a shorter s would be compared as a whole with the
  // longer prefix.
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string url_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must exist inside s. In "%41" i is 0 and 2 < 3 holds; in "a%4" i is 1 and 3 < 3
    // fails, so the "%" is copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]);
      int l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        // Skips the plus handling below, so "%2B" stays a "+" even with plus_as_space. Decoded
        // bytes are not looked at again either: "%2541" gives "%41", not "A".
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" or "%3D" stays part of its name or
// value. "a=1&&b" gives (a, 1) and (b, ""). Order and duplicates are kept.
NameValueList decode_params(std::string_view text) {
  NameValueList out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view item = text.substr(0, amp);
    if (!item.empty()) {
      // Only the first "=" separates: "a=b=c" gives the name "a" and the value "b=c".
      size_t eq = item.find('=');
      if (eq == std::string_view::npos)
        out.emplace_back(url_decode(item, true), std::string());
      else
        out.emplace_back(url_decode(item.substr(0, eq), true), url_decode(item.substr(eq + 1), true));
    }
    // Without an "&" the item was the rest of the text; going on would compute npos + 1, which is
    // 0, and loop forever.
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// An absent name and a name with an empty value both give "", so callers cannot tell them apart
// here.
std::string find_value(const NameValueList& list, std::string_view name) {
  for (const auto& [n, v] : list)
    if (n == name) return v;
  return {};
}

// Appends to out without clearing it, so several headers can be gathered in one list. Values are
// not percent-decoded.
void parse_cookie_header(std::string_view value, NameValueList& out) {
  while (!value.empty()) {
    size_t semi = value.find(';');
    std::string_view item = trim_blanks(value.substr(0, semi));
    if (!item.empty()) {
      size_t eq = item.find('=');
      // With no "=" eq is npos and the whole item becomes the name, with an empty value.
      std::string_view name = trim_blanks(item.substr(0, eq));
      std::string_view v = eq == std::string_view::npos ? std::string_view() : trim_blanks(item.substr(eq + 1));
      // Two characters are required so that a lone quote is not taken as both the opening and the
      // closing one. Blanks go first: b = "2" ends as 2, while blanks inside the quotes stay.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (!name.empty()) out.emplace_back(std::string(name), std::string(v));
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
}

// Returns views of string literals, so the result stays valid for the whole run.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string http_date(std::chrono::system_clock::time_point t) { return std::string(http_date_view(t)); }

// The cache is per thread, so no lock is needed, but the next call for another second overwrites
// the text behind a view handed out before. Use http_date when the text must outlive that.
std::string_view http_date_view(std::chrono::system_clock::time_point t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // Many answers of one second carry the same date: formatted once.
  thread_local std::time_t last_tt = -1;
  thread_local std::string last;
  if (tt == last_tt) return last;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  // tm_year counts from 1900, so 94 prints as 1994. The day and month names come from the tables,
  // which keeps them English under any locale.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  last.assign(buf);
  last_tt = tt;
  return last;
}

// The characters are dropped, not replaced by a blank: "a", CR, LF, "b" becomes "ab".
std::string strip_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

// Each input character is handled once, so the "&" of an inserted entity is not escaped again;
// text that already holds "&lt;" becomes "&amp;lt;". Single quotes pass through unchanged.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace plat
