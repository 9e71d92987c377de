// The library's English message texts for WebSocket, handshake, server and
// client errors, and the exception that carries them.
//
// Texts are looked up by identifier when an error is raised and formatted
// with plat::format ("%s" text, "%d" integer). All texts live in one table
// (qirWebSocket_Const.cpp) so a translation replaces that table only.
//
//   throw TqirWSException(WSMessage(TqirWSMsg::OriginNotAllowed, origin));
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/runtime/Format.h"

namespace qir {

enum class TqirWSMsg {
  ControlMessageFragmented,       // "Control Message must not be fragmented"
  TextAfterOpenContinuation,      // "OpCode error, received opText after Continuation not finished"
  BinaryAfterOpenContinuation,    // "OpCode error, received opBinary after Continuation not finished"
  UnfragmentedAfterContinuation,  // "Unfragmented message after continuation frame with FIN"
  InvalidControlOpCode,           // "Invalid Control OptCode"
  InvalidRSV,                     // "Invalid value of RSV while no Extension Negotiated"
  MessageNotMasked,               // "Message is not masked"
  ControlFrameTooLong,            // "Control frames are only allowed to have payload up to ..."
  InvalidCloseCodeLength,         // "Invalid Payload length for close code"
  InvalidCloseCode,               // "Invalid close code"
  InvalidUTF8,                    // "Invalid UTF8 message"
  PongMismatch,                   // "Received Pong is different from Sent Ping"
  WriteMessageError,              // "Error writing message %s."
  DeflatingFrameError,            // "Error Deflating Frame: %s"
  InflatingFrameError,            // "Error Inflating Frame: %s"
  DecodeKeyError,                 // "Error decoding sec-webSocket-key."
  InvalidWindowBits,              // "Invalid Value for WindowBits %d"
  APINotSupported,                // "Error API: %s not supported."
  OriginNotAllowed,               // "Origin %s not allowed"
  ProtocolNotSupported,           // "Error Protocol: %s not supported."
  ConnectionRejected,             // "Connection rejected by server."
  HeaderGET,                      // "Error Decoding Header: GET"
  HeaderHost,                     // "Error Decoding Header: Host"
  HeaderOrigin,                   // "Error Decoding Header: Origin"
  HeaderUpgrade,                  // "Error Decoding Header: Upgrade"
  HeaderWebSocket,                // "Error Decoding Header: WebSocket"
  HeaderWebSocketKey,             // "Error Decoding Header: WebSocket-Key"
  HeaderWebSocketKey1,            // "Error Decoding Header: WebSocket-Key1"
  HeaderWebSocketKey2,            // "Error Decoding Header: WebSocket-Key2"
  HeaderWebSocketVersion,         // "Error Decoding Header: WebSocket Version"
  HeaderSwitchingProtocols,       // "Error Decoding Header: Switching Protocols"
  InvalidAcceptKey,               // "Handshake Error: Invalid Accept Key"
  ClientProtocolNotSupported,     // "Protocol not supported %s."
  InvalidFrameType,               // "Invalid Frame Type."
  HTTP2StatusNot200,              // "Error reading Frame Headers: status <> 200"
  HTTP2ConnectNotEnabled,         // "Error reading Frame Settings: connect is not enabled."
  HeartBeatTimeout,               // "HeartBeat Timeout exceeded."
  IOHandlerNotAvailable,          // "The IOHandler %s is not available."
  SSLStartError,                  // "Error starting SSL connection."
  AuthenticationDenied,           // "Authentication Denied"
  Count_
};

// The current text of a message, placeholders unformatted.
std::string_view WSMessageText(TqirWSMsg id);

// The text with its placeholders filled from args.
template <class... Args>
std::string WSMessage(TqirWSMsg id, const Args&... args) {
  return plat::format(WSMessageText(id), args...);
}

// Protocol and connection errors of the WebSocket library.
class TqirWSException : public std::runtime_error {
 public:
  explicit TqirWSException(const std::string& message) : std::runtime_error(message) {}
  explicit TqirWSException(const char* message) : std::runtime_error(message) {}
};

}  // namespace qir
