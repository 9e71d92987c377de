// Helpers shared by the HTTP/2 frame layer's source files; not its interface.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "websockets/core/protocol/qirHTTP2_Frame.h"
#include "websockets/core/protocol/qirHTTP2_Helpers.h"

namespace qir::h2frame {

// Gives the frame layer's sources their shared pieces: connection-level errors, big-endian reads,
// the nine-octet head and padded bodies. A writer appends a head and then its body, and the length
// given to the head must count the padding too.
[[noreturn]] inline void Throw(Th2ErrorCodes code, const std::string& msg) {
  throw TqirHTTP2Exception(code, msg, Th2ErrorResponse::h2errGO_AWAY, 0);
}

inline uint32_t BE32(std::string_view p, size_t pos) { return BytesToIntBE(p, 4, pos); }

// The nine octets before a frame's payload (the stream's reserved bit clear).
inline std::array<char, kqirHTTP2FrameHeaderSize> FrameHead(Th2FrameType type, uint8_t flags, uint32_t stream,
                                                           size_t length) {
  stream &= 0x7FFFFFFFu;
  // Just the low 24 bits of the length are written: 16384 becomes 00 40 00.
  return {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
          static_cast<char>(type),         static_cast<char>(flags),        static_cast<char>(stream >> 24),
          static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),  static_cast<char>(stream)};
}

inline void AppendPadded(std::string& out, bool padded, uint8_t padLength, std::string_view body) {
  // With padLength 0 a padded body still gains its length octet, so the overhead is 1 + padLength.
  if (padded) out += static_cast<char>(padLength);
  out += body;
  if (padded) out.append(padLength, '\0');
}

// The first match wins; the pointer is into l and lasts no longer than that entry.
inline const TqirHTTP2_TableEntry* Find(const TqirHTTP2_HeaderList& l, std::string_view name) {
  for (const auto& f : l)
    if (f.FName == name) return &f;
  return nullptr;
}

}  // namespace qir::h2frame
