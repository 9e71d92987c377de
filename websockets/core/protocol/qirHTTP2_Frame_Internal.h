// Helpers shared by the HTTP/2 frame layer's source files; not its interface.
#pragma once

#include <string>
#include <string_view>

#include "websockets/core/protocol/qirHTTP2_Frame.h"
#include "websockets/core/protocol/qirHTTP2_Helpers.h"

namespace qir::h2frame {

[[noreturn]] inline void Throw(Th2ErrorCodes code, const std::string& msg) {
  throw TqirHTTP2Exception(code, msg, Th2ErrorResponse::h2errGO_AWAY, 0);
}

inline uint32_t BE32(std::string_view p, size_t pos) { return BytesToIntBE(p, 4, pos); }

inline void AppendPadded(std::string& out, bool padded, uint8_t padLength, std::string_view body) {
  if (padded) out += static_cast<char>(padLength);
  out += body;
  if (padded) out.append(padLength, '\0');
}

inline const TqirHTTP2_TableEntry* Find(const TqirHTTP2_HeaderList& l, std::string_view name) {
  for (const auto& f : l)
    if (f.FName == name) return &f;
  return nullptr;
}

}  // namespace qir::h2frame
