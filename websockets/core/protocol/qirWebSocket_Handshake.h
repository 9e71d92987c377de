// Handshake keys: the RFC 6455 accept key and the Hixie-76 challenge answer.
//
//   TqirWSHandshake::GetAcceptKey("dGhlIHNhbXBsZSBub25jZQ==")  // "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {

class TqirWSHandshake {
 public:
  // Sec-WebSocket-Accept: base64 of SHA-1 over the key and the protocol GUID.
  static std::string GetAcceptKey(std::string_view aKey);
  // The digits of a Hixie-76 key as one decimal number and its count of
  // blanks. Throws TqirWSException "Error decoding sec-webSocket-key." when
  // there is no blank or the number does not fit in 32 bits.
  static void DecodeHixie76Key(std::string_view aKey, uint32_t& aNumber, uint32_t& aSpaces);
  // The 16 answer bytes: MD5 over number/spaces of both keys (32-bit
  // big-endian each) and the 8 bytes of key 3 given as hex text.
  static TBytes GetHixie76Answer(std::string_view aKey1, std::string_view aKey2, std::string_view aKey3Hex);
};

}  // namespace qir
