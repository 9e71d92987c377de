// Messages between a server and its load balancer.
//
// Text request:   "%.3d" length of the JSON part, the JSON part
//                 {"guid","channel","protocol","include","exclude"}, then the text.
// Binary request: ten-digit byte length of the Guid, the Guid, the payload.
// Connection, binding and server-data messages: compact JSON objects with a
// leading "method" member.
//
// Every string is written as an escaped, quoted JSON string. Reading checks
// the shape and throws ELoadBalancerMessage for anything malformed or short
// of a member; a message is then dropped by the caller.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/runtime/MemoryStream.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace qir {

class ELoadBalancerMessage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text sent by a server after its announcements.
inline constexpr std::string_view kLoadBalancerServerReady = "qir@lb@server@ready";
// The handshake path of the link.
inline constexpr std::string_view kLoadBalancerClientPath = "/qir@load_balancer_client";

// A text write (non-empty Guid) or text broadcast (empty Guid).
class TqirWSLoadBalancerMessage {
 public:
  // The JSON part must stay below this many characters.
  static constexpr size_t kMaxJSONLength = 999;

  std::string Channel, Exclude, Guid, Include, Protocol, Text;

  void Clear();
  // Throws ELoadBalancerMessage when the JSON part would reach 1000 characters.
  std::string Write() const;
  // Throws ELoadBalancerMessage when the length field is not three digits,
  // points past the end, or the JSON part is not an object with all members.
  void Read(std::string_view aMessage);
};

// A binary write or broadcast; only Guid travels.
class TqirWSLoadBalancerBinary {
 public:
  std::string Channel, Exclude, Guid, Include, Protocol;
  int32_t Size = 0;
  TwsStreaming Streaming = TwsStreaming::stmNone;

  void Clear();
  // The request for the payload aData (whole content, whatever its
  // position); aData itself is not touched.
  void Write(const plat::MemoryStream& aData, plat::MemoryStream& aRequest) const;
  std::string Write(std::string_view aData) const;
  // Sets Guid from the request in aStream. With a Guid, aStream keeps only the
  // payload at position 0; with ten zeros, the whole content positioned after
  // the length field. Throws ELoadBalancerMessage for fewer than ten bytes, a
  // length field that is not ten digits, or a length past the end.
  void Read(plat::MemoryStream& aStream);
};

// One WebSocket connection of a server opened (Active) or closed.
class TqirWSLoadBalancerClientConnection {
 public:
  bool Active = false;
  std::string Channel, IP, Guid, Protocol;

  void Clear();
  std::string Write() const;
  void Read(std::string_view aMessage);
};

// One endpoint on which a server accepts clients.
class TqirWSLoadBalancerServerBinding {
 public:
  std::string Protocol, Host;
  int32_t Port = 0;
  bool SSL = false;

  // "http" or "https", "://", Host, ":", Port.
  std::string URL() const;
  void Clear();
  std::string Write() const;
  void Read(std::string_view aMessage);
};

// A server's identity towards the balancer.
class TqirWSLoadBalancerServerData {
 public:
  std::string Guid;

  void Clear() { Guid.clear(); }
  std::string Write() const;
  void Read(std::string_view aMessage);
};

// The plain text of a JSON string body (escape sequences resolved; \u
// escapes, surrogate pairs included, become UTF-8). Throws
// ELoadBalancerMessage for a bad escape.
std::string JSONUnescapeString(std::string_view aBody);

}  // namespace qir
