// WebSocket-side helpers: URL splitting, the length-prefixed packing of
// streams, and the tests the server read loops run on a raw request before
// any HTTP engine parses it.
//
// Header lists: the request's lines in order without line ends; line 0 is
// the HTTP/1 request line. An HTTP/2 request is a list of "name=value"
// entries whose entry 0 is ":method=" + method and which has a ":path"
// entry. Masks ("*" any run, "?" one character) and "contains" tests ignore
// ASCII case; the first test of the read loop that matches decides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/MemoryStream.h"

namespace qir {

using THeaderLines = std::vector<std::string>;

// ---- URLs -----------------------------------------------------------------

// Splits url ("proto://user@host:port/path/doc?params#frag"). Null outputs
// are skipped; the others are cleared first. port is the text after the
// host ("" when none); path is path and document; params the query.
void ParseURL(std::string_view url, std::string* protocol, std::string* host, std::string* port, std::string* path,
              std::string* params);

// "wss://h:8443" -> websocket, h, TLS, 8443; "ws://h" -> websocket, h, no
// TLS, 80. False for a value with no ":". The scheme output is "websocket"
// for ws/wss, "http" for http/https, "" otherwise (then the port stays 0
// unless given). Throws EConvertError when the text after the second ":" is
// not a port number (so a path after the port is refused).
bool ParseWebSocketUrl(std::string_view value, std::string& scheme, std::string& host, bool& tls, int& port);

// ---- Length-prefixed packing ----------------------------------------------

// Replaces the content by: the text's byte length as ten zero-padded
// decimal digits, the text's bytes, then the previous content; position 0.
void PackLengthPrefixed(std::string_view text, plat::MemoryStream& stream);
// Reads the ten-digit length N at the start. When N > 0 and N bytes follow,
// returns them as text and leaves only what followed them, at position 0.
// Otherwise (fewer than ten bytes, not a number, 0, or a length longer than
// what is left) returns "" and keeps the content, positioned after the
// ten-digit field when there was one.
std::string UnpackLengthPrefixed(plat::MemoryStream& stream);

// ---- Masks ----------------------------------------------------------------

// Whole-text match ignoring ASCII case; "*" any run (also empty), "?" one
// character (byte). Linear-time two-pointer matching without recursion.
bool TextMatchesMask(std::string_view text, std::string_view mask);

// ---- Request lines --------------------------------------------------------

// Line 0 when it matches "GET *" / "POST *", else "".
std::string GetRequestLineGET(const THeaderLines& headers);
std::string GetRequestLinePOST(const THeaderLines& headers);
// The GET line's target: from after "GET " to the first " HTTP", trimmed.
std::string GetRequestURI(const THeaderLines& headers);
// What follows the first "?" of the URI, trimmed; "" without "?".
std::string GetRequestQuery(const THeaderLines& headers);
// The last path segment (with any query) of a request line's target.
std::string GetRequestDocument(std::string_view request_line);
// The POST line's target; for an HTTP/2 ":method=POST" list the ":path".
std::string GetPOSTRequestURI(const THeaderLines& headers);
// The HTTP/1 request target, else the ":path" value.
std::string GetRequestPath(const THeaderLines& headers);

// ---- Classification -------------------------------------------------------

bool IsHTTP1Request(const THeaderLines& headers);
bool IsWebSocketUpgrade(const THeaderLines& headers);
// The 24-byte HTTP/2 client connection preface, case-sensitive.
bool IsHttp2Preface(std::string_view text);
bool IsPolicyFileRequest(const THeaderLines& headers);
bool IsEventStreamRequest(const THeaderLines& headers);
bool IsRequestAuthSession(const THeaderLines& headers);
bool IsAuthURL(const THeaderLines& headers);
bool IsAuthSession(const THeaderLines& headers);
bool IsXHRRequest(const THeaderLines& headers);
bool IsProtocolRequest(const THeaderLines& headers);
// Line 0 matches "*/" + path + "*".
bool RequestLineMatchesPath(const THeaderLines& headers, std::string_view path);
// Some line matches "*" + method + "*" + path + "*", else the ":path" value
// matches "*" + path + "*".
bool MatchesRequestPath(const THeaderLines& headers, std::string_view path, std::string_view method);

// Authorization headers count only as a header line that starts with the
// name ("Authorization: " / HTTP/2 "authorization="), ignoring case; a
// "Proxy-Authorization" line or a request line that mentions the name is not
// one.
bool HasAuthorization(const THeaderLines& headers);
bool HasBasicAuthorization(const THeaderLines& headers);

// ---- Values ---------------------------------------------------------------

// The credentials of the first "Authorization: Basic" line, base64-decoded
// as ASCII text ("user:password"); "" when there is none.
std::string GetBasicAuthorization(const THeaderLines& headers);
// The token of the first "Authorization: Bearer" line, or of an HTTP/2
// "authorization=bearer" entry; "" when there is none.
std::string GetBearerToken(const THeaderLines& headers);
// The "Content-Length" header ("name: value"), else the HTTP/2
// "content-length=value" entry; -1 when neither exists. Throws
// EConvertError when the value is not a decimal number in 0..2^63-1.
int64_t GetContentLength(const THeaderLines& headers);

}  // namespace qir
