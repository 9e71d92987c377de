/*
 * Turns errno values and the calling thread's OpenSSL error queue into readable message text.
 */
#include "platform/net/NetErrors.h"

#include <openssl/err.h>

#include <cstring>

namespace plat {

SocketError::SocketError(int code, const std::string& context)
    : NetError(context + ": " + std::strerror(code) + " (" + std::to_string(code) + ")"), code_(code) {}

std::string take_openssl_errors() {
  std::string out;
  char buf[256];
  // Zero means the queue is empty; draining it fully keeps stale entries out of the next failure's
  // message.
  while (unsigned long e = ERR_get_error()) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace plat
