// Helpers the HTTP/2 client's source files share; not part of its interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "websockets/core/protocol/qirHTTP2_Helpers.h"

namespace qir::h2client {

// Set on a reading thread while it raises the events of one read step:
// requests queued by the handlers wake the request thread once, after it.
inline thread_local const void* tReadStepOwner = nullptr;

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

inline std::string Trim(std::string_view s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  const size_t b = s.find_last_not_of(" \t");
  return std::string(s.substr(a, b - a + 1));
}

// Splits an absolute URL; the port defaults by the scheme (80 for "http",
// else 443). False without a host.
inline bool SplitURL(const std::string& aURL, std::string& aScheme, std::string& aHost, int& aPort,
                     std::string& aPath) {
  if (!ParseHTTP2URL(aURL, aScheme, aHost, aPath, aPort) || aHost.empty()) return false;
  const size_t start = aURL.find("//");
  const std::string_view authority = std::string_view(aURL).substr(start + 2, aURL.find('/', start + 2) - (start + 2));
  const size_t close = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  const bool explicitPort = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  if (!explicitPort && aScheme == "http") aPort = 80;
  return true;
}

}  // namespace qir::h2client
