// The library's English message texts for the HTTP/2 client and server.
// Looked up when an error is raised; see qirWebSocket_Const.h for the scheme.
#pragma once

#include <string>
#include <string_view>

#include "platform/runtime/Format.h"

namespace qir {

enum class TqirHTTP2Msg {
  FirstFrameNotSettings,  // "First frame received must be settings."
  ALPNNotSupported,       // "ALPN h2 is not supported."
  CannotConnect,          // "Cannot connect to server."
  Count_
};

std::string_view HTTP2MessageText(TqirHTTP2Msg id);

template <class... Args>
std::string HTTP2Message(TqirHTTP2Msg id, const Args&... args) {
  return plat::format(HTTP2MessageText(id), args...);
}

}  // namespace qir
