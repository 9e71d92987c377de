// Small text routines of the HTTP engine: URL and form decoding, parameter
// lists, cookies, reason phrases, dates, header-value hygiene.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/HeaderList.h"
#include "platform/runtime/Encoding.h"

namespace plat {

// ASCII case-insensitive comparisons (iequals comes with HeaderList.h).
bool istarts_with(std::string_view s, std::string_view prefix) noexcept;

// A token character of HTTP field names and methods (RFC 9110).
bool is_tchar(unsigned char c) noexcept;

// Percent-decoding. With plus_as_space "+" becomes a blank (form and query
// encoding). A "%" not followed by two hex digits stays as it is. Bytes are
// kept as decoded (UTF-8 on the wire stays UTF-8).
std::string url_decode(std::string_view s, bool plus_as_space = false);

using NameValueList = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=2" decoded item by item (plus as blank); an item without "=" is a
// name with an empty value; empty items are skipped.
NameValueList decode_params(std::string_view text);
// Value of the first pair with this name (exact match), or "".
std::string find_value(const NameValueList& list, std::string_view name);

// Pairs of a "Cookie" header value: "a=1; b=2". Surrounding blanks and double
// quotes around a value are removed; names keep their case.
void parse_cookie_header(std::string_view value, NameValueList& out);

// Default reason phrase of a status ("Unknown" for unlisted codes).
std::string_view reason_phrase(int status);

// RFC 1123 date in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point t);
// The same text without a copy: valid until this thread's next call.
std::string_view http_date_view(std::chrono::system_clock::time_point t);

// Removes every CR and LF (values that end up in a header line).
std::string strip_crlf(std::string_view s);

// Escapes & < > " for HTML text.
std::string html_escape(std::string_view s);

}  // namespace plat
