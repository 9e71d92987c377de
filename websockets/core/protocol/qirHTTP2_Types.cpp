/*
 * Turns HTTP/2 enumeration values and wire codes into text by using the number as an index into
 * constant tables, and finds a method's number by searching its table. Each lookup checks the
 * bound first, so a value cast from outside an enumeration never reads past a table.
 */
#include "websockets/core/protocol/qirHTTP2_Types.h"

#include <array>
#include <cstdio>

namespace qir {

namespace {
// Position is the Th2Methods ordinal, and both directions of lookup rely on it: a new method goes
// at the end here and in the enumeration.
constexpr std::array<std::string_view, 9> kMethods = {"HEAD", "GET",    "POST",    "OPTIONS", "TRACE",
                                                      "PUT",  "DELETE", "CONNECT", "PATCH"};
constexpr std::array<std::string_view, 14> kErrorNames = {"NO_ERROR",
                                                          "PROTOCOL_ERROR",
                                                          "INTERNAL_ERROR",
                                                          "FLOW_CONTROL_ERROR",
                                                          "SETTINGS_TIMEOUT",
                                                          "STREAM_CLOSED",
                                                          "FRAME_SIZE_ERROR",
                                                          "REFUSED_STREAM",
                                                          "CANCEL",
                                                          "COMPRESSION_ERROR",
                                                          "CONNECT_ERROR",
                                                          "ENHANCE_YOUR_CALM",
                                                          "INADEQUATE_SECURITY",
                                                          "HTTP_1_1_REQUIRED"};
// "UNKNOWN" must stay last, because H2FrameTypeName falls back to the final entry.
constexpr std::array<std::string_view, 11> kFrameNames = {"DATA",          "HEADERS",      "PRIORITY", "RST_STREAM",
                                                          "SETTINGS",      "PUSH_PROMISE", "PING",     "GOAWAY",
                                                          "WINDOW_UPDATE", "CONTINUATION", "UNKNOWN"};
}  // namespace

std::string_view H2MethodText(Th2Methods m) {
  const auto i = static_cast<size_t>(m);
  // The view points at a string literal, so it stays valid for the whole run; an out-of-range
  // value gives an empty view.
  return i < kMethods.size() ? kMethods[i] : std::string_view();
}

int H2MethodIndex(std::string_view text) {
  // The match is exact and case-sensitive: "GET" gives 1, "get" gives -1.
  for (size_t i = 0; i < kMethods.size(); ++i)
    if (kMethods[i] == text) return static_cast<int>(i);
  return -1;
}

std::string H2ErrorCodeName(uint32_t code) {
  if (code < kErrorNames.size()) return std::string(kErrorNames[code]);
  // The longest result is 16 characters of prefix, 8 hex digits and the terminator, 25 bytes in
  // all; code 14 gives "UNKNOWN_ERROR_0xe".
  char buf[40];
  std::snprintf(buf, sizeof buf, "UNKNOWN_ERROR_0x%x", code);
  return buf;
}

std::string_view H2FrameTypeName(Th2FrameType t) {
  const auto i = static_cast<size_t>(t);
  return i < kFrameNames.size() ? kFrameNames[i] : kFrameNames.back();
}

}  // namespace qir
