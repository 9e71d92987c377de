// Small HTTP helpers shared by the server pipeline and the authorization
// components.
//
// Header lists are the request's lines in order (line 0 the HTTP/1 request
// line) or, for HTTP/2, "name=value" entries beginning with ":method=".
#pragma once

#include <string>
#include <string_view>

#include "websockets/core/protocol/qirWebSocket_Helpers.h"

namespace qir {

// The query of a request: the text after the first "?" of the request line
// (HTTP/2: of the ":path" value), up to the next blank; "" without "?".
std::string GetRequestQueryString(const THeaderLines& aHeaders);

// URI path encoding: bytes below 33 or above 126 (UTF-8 sequences byte by
// byte) and the characters  " # % < > ? [ \ ] ^ ` { | }  become "%" and two
// upper-case hex digits; everything else stays.
std::string PathEncode(std::string_view aText);

// PathEncode, then every "/" as "%2F" and every ":" as "%3A", so the value
// can stand as one path segment.
std::string EncodeURIValue(std::string_view aText);

// The "boundary" parameter of a content type (name ignoring case; items
// separated by ";" and blanks; one pair of surrounding double quotes
// removed); "" when there is none.
std::string GetMultipartBoundary(std::string_view aContentType);

}  // namespace qir
