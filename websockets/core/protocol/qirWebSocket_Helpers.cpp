#include "websockets/core/protocol/qirWebSocket_Helpers.h"

#include <charconv>
#include <limits>
#include <stdexcept>

#include "platform/runtime/Format.h"
#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {
namespace {

// Changes ASCII letters only, whatever the locale; the bytes of multi-byte UTF-8 characters pass
// through unchanged.
inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Strips control characters as well as blanks. The cast matters where char is signed: bytes above
// 127 would be negative there and get trimmed too.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::string NotAnInteger(std::string_view s) {
  std::string m(1, '\'');
  m.append(s).append("' is not a valid integer value");
  return m;
}

// "*" + a + "*" (+ b + "*").
std::string StarMask(std::string_view a, std::string_view b = {}) {
  std::string m(1, '*');
  m.append(a).append(1, '*');
  if (!b.empty()) m.append(b).append(1, '*');
  return m;
}

// The target of a request line: from the fifth character up to the first
// " HTTP" (case-sensitive), untrimmed; "" when there is no " HTTP" after it.
std::string_view RequestTarget(std::string_view line) {
  // In "GET /a HTTP/1.1" the match is at 6, so two characters from offset 4 give "/a". After
  // "POST" offset 4 is still the blank, which the URI and path getters trim off. An end below 4
  // would wrap the unsigned length.
  const size_t end = line.find(" HTTP");
  if (end == std::string_view::npos || end < 4) return {};
  return line.substr(4, end - 4);
}

// Value of the first entry whose name (the text before the first sep)
// equals name ignoring case; found tells whether there was one.
std::string_view EntryValue(const THeaderLines& headers, std::string_view name, char sep, bool* found = nullptr) {
  for (const auto& line : headers) {
    // Splitting at the first separator keeps later ones in the value: ":path=/a?x=1" yields
    // "/a?x=1". The returned view holds only while the list is unchanged.
    const size_t p = line.find(sep);
    if (p != std::string::npos && EqualsNoCase(std::string_view(line).substr(0, p), name)) {
      if (found) *found = true;
      return std::string_view(line).substr(p + 1);
    }
  }
  if (found) *found = false;
  return {};
}

bool IsH2Post(const THeaderLines& headers) { return !headers.empty() && headers[0] == ":method=POST"; }

// First line that starts with the header name, ignoring case; nullptr if none.
const std::string* LineStartingWith(const THeaderLines& headers, std::string_view name) {
  for (const auto& line : headers)
    if (TextStartsWith(line, name)) return &line;
  return nullptr;
}

std::string From(std::string_view line, size_t index) {
  // substr throws when the index lies beyond the end, so a line that stops short gives an empty
  // string instead.
  return index < line.size() ? std::string(line.substr(index)) : std::string();
}

}  // namespace

// ---- URLs -----------------------------------------------------------------

void ParseURL(std::string_view url, std::string* protocol, std::string* host, std::string* port, std::string* path,
              std::string* params) {
  // Outputs are cleared before any parsing, so url must not be a view of one of them.
  for (std::string* s : {protocol, host, port, path, params})
    if (s) s->clear();
  // The fragment is cut first and the query second, so a "?" in the fragment starts no query and a
  // "://" in the query is not taken for a scheme.
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  std::string_view query;
  if (const size_t q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  if (const size_t sep = url.find("://");
      sep != std::string_view::npos && url.substr(0, sep).find('/') == std::string_view::npos) {
    if (protocol) *protocol = url.substr(0, sep);
    url = url.substr(sep + 3);
    const size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
    // The last "@" ends the user part, so one that itself contains "@" is still dropped whole.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view h = authority, p;
    if (!authority.empty() && authority[0] == '[') {
      // Brackets shield the colons of an IPv6 address: "[::1]:8080" gives host "::1" and port
      // "8080". Without a closing bracket the rest becomes the host and the port stays empty.
      const size_t close = authority.find(']');
      h = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
        p = authority.substr(close + 2);
    } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
      h = authority.substr(0, colon);
      p = authority.substr(colon + 1);
    }
    if (host) *host = h;
    if (port) *port = p;
  }
  if (path) *path = url;
  if (params) *params = query;
}

bool ParseWebSocketUrl(std::string_view value, std::string& scheme, std::string& host, bool& tls, int& port) {
  TqirDelimitedStringList parts(':');
  parts.SetDelimitedText(value);
  if (parts.Count() < 2) return false;
  std::string s = parts[0];
  for (char& c : s) c = Lower(c);
  tls = s == "wss" || s == "https";
  if (s == "ws" || s == "wss")
    scheme = "websocket";
  else if (s == "http" || s == "https")
    scheme = "http";
  else
    scheme.clear();
  port = 0;
  if (parts.Count() == 3) {
    const std::string& text = parts[2];
    int v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops quietly at the first non-digit and accepts a minus sign, so the end pointer
    // and the range are checked as well: "80/x" and "-1" both throw.
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || v < 0 || v > 65535)
      throw EConvertError(NotAnInteger(text));
    port = v;
  }
  // Zero stands for "not given", so an explicit port 0 with a known scheme also becomes 80 or 443.
  if (!scheme.empty() && port == 0) port = tls ? 443 : 80;
  host = StringReplaceAll(parts[1], "/", "");
  return true;
}

// ---- Length-prefixed packing ----------------------------------------------

void PackLengthPrefixed(std::string_view text, plat::MemoryStream& stream) {
  // The reader expects exactly ten digits, so a length needing eleven would shift the text and
  // make the stream unreadable.
  if (text.size() > 9999999999ull) throw std::length_error("PackLengthPrefixed: text longer than ten digits can say");
  std::string out = plat::format("%.10d", static_cast<uint64_t>(text.size()));
  out.reserve(10 + text.size() + stream.size());
  out.append(text);
  // Old content goes behind the new text, so the text packed last is unpacked first. Packing "abc"
  // before "XY" gives "0000000003abcXY".
  out.append(stream.view());
  stream.assign(std::move(out));
}

std::string UnpackLengthPrefixed(plat::MemoryStream& stream) {
  const std::string_view all = stream.view();
  if (all.size() < 10) return {};
  uint64_t n = 0;
  bool digits = true;
  for (size_t i = 0; i < 10; ++i) {
    const char c = all[i];
    if (c < '0' || c > '9')
      digits = false;
    else
      n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  stream.seek(10);
  // At least ten bytes are known to exist here, so the subtraction cannot wrap. The seek above has
  // already happened, which leaves a rejected stream positioned after the field.
  if (!digits || n == 0 || n > all.size() - 10) return {};
  std::string text = UTF8BytesToString(AsBytes(all.substr(10, n)));
  // The remainder is copied into its own string first because the view looks at the content being
  // replaced. "0000000002hiXY" returns "hi" and leaves "XY".
  stream.assign(std::string(all.substr(10 + n)));
  return text;
}

// ---- Masks ----------------------------------------------------------------

bool TextMatchesMask(std::string_view text, std::string_view mask) {
  // A plain text between two stars is a search.
  if (mask.size() > 2 && mask.front() == '*' && mask.back() == '*') {
    // The wildcards inside are checked because "*a*b*" also has a star at both ends but needs the
    // general matcher below.
    const std::string_view inner = mask.substr(1, mask.size() - 2);
    bool plain = true;
    for (char c : inner) plain = plain && c != '*' && c != '?';
    if (plain) return TextContains(text, inner);
  }
  // On a mismatch only the latest star is retried. With "abab" and "*b", the first "b" matches at
  // 1 but text is left over, so the star grows until the "b" at 3 ends both text and mask.
  size_t t = 0, m = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      while (m < mask.size() && mask[m] == '*') ++m;
      if (m == mask.size()) return true;  // a trailing "*" takes the rest
      resume = t;
    } else if (m < mask.size() && (mask[m] == '?' || Lower(mask[m]) == Lower(text[t]))) {
      ++t;
      ++m;
    } else if (star != std::string_view::npos) {
      // Let the last "*" swallow one more character and retry after it.
      m = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // Leftover stars match an empty run; any other leftover mask character means the text was too
  // short.
  return m == mask.size();
}

// ---- Request lines --------------------------------------------------------

namespace {
// The first line when it is a GET line, else empty (no copy).
std::string_view LineGET(const THeaderLines& headers) {
  // The view points into the list's first string, and an empty one makes the tests built on it
  // fail without a separate check.
  return !headers.empty() && TextMatchesMask(headers[0], "GET *") ? std::string_view(headers[0]) : std::string_view();
}
}  // namespace

std::string GetRequestLineGET(const THeaderLines& headers) { return std::string(LineGET(headers)); }

std::string GetRequestLinePOST(const THeaderLines& headers) {
  return !headers.empty() && TextMatchesMask(headers[0], "POST *") ? headers[0] : std::string();
}

std::string GetRequestURI(const THeaderLines& headers) {
  // The target is a view into this local copy, so it has to be copied again before returning.
  const std::string line = GetRequestLineGET(headers);
  return std::string(Trim(RequestTarget(line)));
}

std::string GetRequestQuery(const THeaderLines& headers) {
  const std::string uri = GetRequestURI(headers);
  const size_t q = uri.find('?');
  return q == std::string::npos ? std::string() : std::string(Trim(std::string_view(uri).substr(q + 1)));
}

std::string GetRequestDocument(std::string_view request_line) {
  // "GET /a/b HTTP/1.1" gives "b". A target without a slash is returned whole and untrimmed.
  const std::string_view target = RequestTarget(request_line);
  const size_t slash = target.rfind('/');
  return std::string(slash == std::string_view::npos ? target : target.substr(slash + 1));
}

std::string GetPOSTRequestURI(const THeaderLines& headers) {
  const std::string line = GetRequestLinePOST(headers);
  std::string uri(Trim(RequestTarget(line)));
  // An HTTP/2 list has no POST line, so the target above is empty and the pseudo-header entry
  // supplies the path.
  if (uri.empty() && IsH2Post(headers)) uri = EntryValue(headers, ":path", '=');
  return uri;
}

std::string GetRequestPath(const THeaderLines& headers) {
  std::string path;
  // The HTTP/1 test also proves the list is not empty, which makes reading entry 0 valid.
  if (IsHTTP1Request(headers)) path = Trim(RequestTarget(headers[0]));
  if (path.empty()) path = EntryValue(headers, ":path", '=');
  return path;
}

// ---- Classification -------------------------------------------------------

bool IsHTTP1Request(const THeaderLines& headers) {
  return !headers.empty() && TextMatchesMask(headers[0], "*HTTP/1.*");
}

bool IsWebSocketUpgrade(const THeaderLines& headers) {
  // The upgrade header counts only on an HTTP/1 GET. It is searched for within each line, with
  // exactly one blank after the colon.
  if (!IsHTTP1Request(headers) || LineGET(headers).empty()) return false;
  for (const auto& line : headers)
    if (TextContains(line, "Upgrade: websocket")) return true;
  return false;
}

bool IsHttp2Preface(std::string_view text) {
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // substr clamps to the text's length, so a partly received preface compares unequal, while bytes
  // after a complete one are ignored.
  return text.substr(0, kPreface.size()) == kPreface;
}

// The length 23 is explicit because a string view built from the bare literal would stop at the
// NUL and lose it.
bool IsPolicyFileRequest(const THeaderLines& headers) {
  // Flash ends the request with a NUL.
  return !headers.empty() &&
         (headers[0] == "<policy-file-request/>" || headers[0] == std::string_view("<policy-file-request/>\0", 23));
}

bool IsEventStreamRequest(const THeaderLines& headers) {
  // The mask has no wildcard, so apart from case the whole line has to be this text; a line
  // listing further types does not match.
  for (const auto& line : headers)
    if (TextMatchesMask(line, "Accept: text/event-stream")) return true;
  return false;
}

bool IsRequestAuthSession(const THeaderLines& headers) {
  // Needs a GET request line, so an HTTP/2 list, whose entry 0 is the method entry, gives false
  // here and in the two tests below.
  return TextContains(LineGET(headers), "GET /qir/req/auth/session/");
}

bool IsAuthURL(const THeaderLines& headers) { return TextContains(LineGET(headers), "GET /qir/auth/url/"); }

bool IsAuthSession(const THeaderLines& headers) { return TextContains(LineGET(headers), "GET /qir/auth/session/"); }

// The HTTP/1 form must begin with this path, while the HTTP/2 form also accepts a prefix in front
// of it.
bool IsXHRRequest(const THeaderLines& headers) {
  if (TextMatchesMask(GetRequestLinePOST(headers), "POST /qir/xhr/*")) return true;
  return IsH2Post(headers) && TextMatchesMask(EntryValue(headers, ":path", '='), "*/qir/xhr/*");
}

bool IsProtocolRequest(const THeaderLines& headers) {
  if (TextMatchesMask(GetRequestLinePOST(headers), "POST /qir/protocol/*")) return true;
  return IsH2Post(headers) && TextMatchesMask(EntryValue(headers, ":path", '='), "*/qir/protocol/*");
}

bool RequestLineMatchesPath(const THeaderLines& headers, std::string_view path) {
  return !headers.empty() && TextMatchesMask(headers[0], StarMask(std::string("/").append(path)));
}

bool MatchesRequestPath(const THeaderLines& headers, std::string_view path, std::string_view method) {
  const std::string mask = StarMask(method, path);
  for (const auto& line : headers)
    if (TextMatchesMask(line, mask)) return true;
  return TextMatchesMask(EntryValue(headers, ":path", '='), StarMask(path));
}

bool HasAuthorization(const THeaderLines& headers) {
  return LineStartingWith(headers, "Authorization: ") || LineStartingWith(headers, "authorization=");
}

bool HasBasicAuthorization(const THeaderLines& headers) {
  return LineStartingWith(headers, "Authorization: Basic") != nullptr;
}

// ---- Values ---------------------------------------------------------------

std::string GetBasicAuthorization(const THeaderLines& headers) {
  const std::string* line = LineStartingWith(headers, "Authorization: Basic");
  if (!line) return {};
  // Offset 21 is the 20-character prefix plus the blank after it; a line that ends at the scheme
  // name yields no credentials.
  return DecodeBase64(Trim(From(*line, 21)));
}

std::string GetBearerToken(const THeaderLines& headers) {
  for (const auto& line : headers) {
    // The offsets are the prefix lengths 21 and 20 plus one blank. The token is not trimmed, and
    // whichever form comes first in the list wins.
    if (TextStartsWith(line, "Authorization: Bearer")) return From(line, 22);
    if (TextStartsWith(line, "authorization=bearer")) return From(line, 21);
  }
  return {};
}

int64_t GetContentLength(const THeaderLines& headers) {
  bool found = false;
  std::string_view value = EntryValue(headers, "Content-Length", ':', &found);
  // The flag separates a missing header from an empty value: the first gives -1, the second throws
  // below.
  if (!found) value = EntryValue(headers, "content-length", '=', &found);
  if (!found) return -1;
  const std::string_view v = Trim(value);
  int64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  // The sign is tested by itself because from_chars would accept "-0" as zero. Overflow shows up
  // in the error code, and trailing text such as "12x" in the end pointer.
  if (v.empty() || v[0] == '-' || r.ec != std::errc() || r.ptr != v.data() + v.size())
    throw EConvertError(NotAnInteger(v));
  return n;
}

}  // namespace qir
