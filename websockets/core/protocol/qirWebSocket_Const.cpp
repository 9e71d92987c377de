/*
 * Maps each message identifier to its English text by position in one constant table.
 * WSMessageText turns the identifier into an index and returns the raw text, which WSMessage then
 * formats with its arguments. The order therefore carries the meaning: a text must stand at the
 * place its enumerator has.
 */
#include "websockets/core/protocol/qirWebSocket_Const.h"

#include <array>

namespace qir {
namespace {

// Indexed by TqirWSMsg; the static_assert keeps both in step.
constexpr std::array<std::string_view, static_cast<size_t>(TqirWSMsg::Count_)> kTexts{
    "Control Message must not be fragmented",
    "OpCode error, received opText after Continuation not finished",
    "OpCode error, received opBinary after Continuation not finished",
    "Unfragmented message after continuation frame with FIN",
    "Invalid Control OptCode",
    "Invalid value of RSV while no Extension Negotiated",
    "Message is not masked",
    "Control frames are only allowed to have payload up to and including 125 octets",
    "Invalid Payload length for close code",
    "Invalid close code",
    "Invalid UTF8 message",
    "Received Pong is different from Sent Ping",
    "Error writing message %s.",
    "Error Deflating Frame: %s",
    "Error Inflating Frame: %s",
    "Error decoding sec-webSocket-key.",
    "Invalid Value for WindowBits %d",
    "Error API: %s not supported.",
    "Origin %s not allowed",
    "Error Protocol: %s not supported.",
    "Connection rejected by server.",
    "Error Decoding Header: GET",
    "Error Decoding Header: Host",
    "Error Decoding Header: Origin",
    "Error Decoding Header: Upgrade",
    "Error Decoding Header: WebSocket",
    "Error Decoding Header: WebSocket-Key",
    "Error Decoding Header: WebSocket-Key1",
    "Error Decoding Header: WebSocket-Key2",
    "Error Decoding Header: WebSocket Version",
    "Error Decoding Header: Switching Protocols",
    "Handshake Error: Invalid Accept Key",
    "Protocol not supported %s.",
    "Invalid Frame Type.",
    "Error reading Frame Headers: status <> 200",
    "Error reading Frame Settings: connect is not enabled.",
    "HeartBeat Timeout exceeded.",
    "The IOHandler %s is not available.",
    "Error starting SSL connection.",
    "Authentication Denied",
};
// Count_ fixes the array's size, so a missing text leaves an empty view at the end and fails here,
// while one too many does not compile. The order of the texts before the last is not checked.
static_assert(kTexts.back() == "Authentication Denied", "table out of step with TqirWSMsg");

}  // namespace

// Count_ and anything above it give an empty view; a negative value becomes a huge size_t and
// fails the same comparison.
std::string_view WSMessageText(TqirWSMsg id) {
  const auto i = static_cast<size_t>(id);
  return i < kTexts.size() ? kTexts[i] : std::string_view{};
}

}  // namespace qir
