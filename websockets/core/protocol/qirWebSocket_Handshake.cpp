/*
 * Computes the server's replies for two WebSocket handshakes: a SHA-1 accept key, and an MD5
 * challenge answer built from two decoded Hixie-76 keys plus key 3.
 */
#include "websockets/core/protocol/qirWebSocket_Handshake.h"

#include <cstdio>

#include "platform/runtime/Crypto.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {

namespace {
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}

std::string TqirWSHandshake::GetAcceptKey(std::string_view aKey) {
  std::string text(aKey);
  text.append(kWebSocketGuid);
  return HexToBase64(BytesToHex(SHA1Bytes(AsBytes(text))));
}

void TqirWSHandshake::DecodeHixie76Key(std::string_view aKey, uint32_t& aNumber, uint32_t& aSpaces) {
  uint64_t number = 0;
  uint32_t spaces = 0;
  bool overflow = false;
  for (char c : aKey) {
    if (c >= '0' && c <= '9') {
      number = number * 10 + static_cast<uint64_t>(c - '0');
      // The flag stays set and the value is pinned at the 32-bit maximum, so further digits cannot
      // wrap the 64-bit sum back into range.
      if (number > UINT32_MAX) overflow = true, number = UINT32_MAX;
    } else if (c == ' ') {
      ++spaces;
    }
  }
  if (spaces == 0 || overflow) throw TqirWSException(std::string(WSMessageText(TqirWSMsg::DecodeKeyError)));
  aNumber = static_cast<uint32_t>(number);
  aSpaces = spaces;
}

TBytes TqirWSHandshake::GetHixie76Answer(std::string_view aKey1, std::string_view aKey2, std::string_view aKey3Hex) {
  uint32_t n1 = 0, s1 = 0, n2 = 0, s2 = 0;
  DecodeHixie76Key(aKey1, n1, s1);
  DecodeHixie76Key(aKey2, n2, s2);
  char hex[17];
  // Decoding throws on zero blanks, so both divisors are at least 1. Sixteen hex digits plus the
  // NUL fill the buffer exactly.
  std::snprintf(hex, sizeof(hex), "%08X%08X", n1 / s1, n2 / s2);
  std::string challenge(hex);
  challenge.append(aKey3Hex);
  return HexToBytes(MD5Hex(challenge));
}

}  // namespace qir
