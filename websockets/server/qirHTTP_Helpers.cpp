/*
 * Reads the query string from a request's header lines, percent-encodes text for URIs, and finds
 * the boundary in a multipart content type. The functions keep no state and return new strings, so
 * they can be called in any order. Input without the wanted item gives an empty string instead of
 * an error, so an absent query and an empty one look the same to the caller.
 */
#include "websockets/server/qirHTTP_Helpers.h"

namespace qir {

namespace {

// Folds ASCII letters only, so the result doesn't depend on the locale.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

std::string QueryOf(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  size_t blank = rest.find(' ');
  if (blank != std::string_view::npos) rest = rest.substr(0, blank);
  return std::string(rest);
}

}  // namespace

std::string GetRequestQueryString(const THeaderLines& aHeaders) {
  if (aHeaders.empty()) return {};
  // Any first line other than ":method" counts as the HTTP/1 request line, so a "?" in a later
  // line such as Referer is not looked at.
  if (!StartsWithNoCase(aHeaders[0], ":method")) return QueryOf(aHeaders[0]);
  for (const std::string& line : aHeaders) {
    if (StartsWithNoCase(line, ":path=") || StartsWithNoCase(line, ":path:")) {
      std::string_view v = std::string_view(line).substr(6);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return QueryOf(v);
    }
  }
  return {};
}

std::string PathEncode(std::string_view aText) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "%" is in the set, so text that is already encoded gets encoded again: "%20" becomes "%2520".
  static constexpr std::string_view kUnsafe = "\"#%<>?[\\]^`{|}";
  std::string out;
  out.reserve(aText.size());
  for (char ch : aText) {
    // Where char is signed, the plain value could give a negative index. Byte C3 is 195: 195 >> 4
    // = 12 gives "C", 195 & 15 = 3 gives "3".
    auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126 || kUnsafe.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string EncodeURIValue(std::string_view aText) {
  // PathEncode has to run first, or the "%" of "%2F" would itself become "%25".
  std::string encoded = PathEncode(aText);
  std::string out;
  out.reserve(encoded.size());
  for (char ch : encoded) {
    if (ch == '/')
      out += "%2F";
    else if (ch == ':')
      out += "%3A";
    else
      out += ch;
  }
  return out;
}

std::string GetMultipartBoundary(std::string_view aContentType) {
  size_t i = 0;
  while (i < aContentType.size()) {
    while (i < aContentType.size() && (aContentType[i] == ';' || aContentType[i] == ' ' || aContentType[i] == '\t'))
      ++i;
    size_t start = i;
    bool quoted = false;
    // Blanks and ";" inside quotes don't end an item, so boundary="a b;c" stays whole and yields a
    // b;c.
    while (i < aContentType.size()) {
      char c = aContentType[i];
      if (c == '"')
        quoted = !quoted;
      else if (!quoted && (c == ';' || c == ' ' || c == '\t'))
        break;
      ++i;
    }
    std::string_view item = aContentType.substr(start, i - start);
    if (StartsWithNoCase(item, "boundary=")) {
      std::string_view v = item.substr(9);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

}  // namespace qir
