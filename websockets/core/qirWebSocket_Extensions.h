// WebSocket compression extensions: "permessage-deflate" (RFC 7692) and the
// older "x-webkit-deflate-frame", their settings and their negotiation in the
// handshake header "Sec-WebSocket-Extensions: ".
//
// A component owns one TqirWSExtensions with the application's settings;
// every connection gets its own copy (Assign) when it is set up, negotiates
// it once in its handshake and then uses it for its frames:
//
//   conn->Extensions().DecodeExtensions(offer);   // server: the client's offer
//   conn->Extensions().WriteHeader(headers);      // the answer lines
//   ... frame reader: DecodeHeader(first byte), ReadStream(payload)
//   ... frame writer: EncodeHeader(first byte), WriteStream(payload)
//
// Compression itself is not built yet: WriteStream and ReadStream leave the
// payload as it is.
//
// Thread use: negotiation runs once on the connection's thread before the
// connection is enabled; afterwards the reading thread calls DecodeHeader and
// ReadStream, writers call EncodeHeader and WriteStream under the
// connection's general lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/runtime/MemoryStream.h"
#include "websockets/core/qirSocket_Options.h"
#include "websockets/core/qirWebSocket_Types.h"

namespace qir {

inline constexpr const char* kqirExtensionsHeader = "Sec-WebSocket-Extensions: ";
inline constexpr uint8_t kqirRSV1 = 0x40;

class TqirWSExtension_Base : public TqirPersistent {
 public:
  std::string ClassName() const override { return "TqirWSExtension_Base"; }
  // Copies Enabled from any extension.
  void Assign(const TqirPersistent& Source) override;

  // "Sec-WebSocket-Extensions: " + the header text (the offer in client
  // mode, the answer otherwise).
  virtual std::string GetHeaderExtension() const;
  // Reads one item of an offer or answer; true when it names this extension
  // (and then the answer text is set). False in the base.
  virtual bool DecodeExtension(const std::string& aItem);
  // Per received frame: remembers whether the frame is compressed (RSV1).
  virtual void DecodeHeader(uint8_t aByte) = 0;
  // Per sent data frame: sets RSV1.
  virtual void EncodeHeader(uint8_t& aByte) = 0;
  virtual std::string GetName() const = 0;

  bool Active() const { return active_.load(); }
  void SetActive(bool v) { active_ = v; }
  bool Enabled = false;
  TwsApplicationMode Mode = TwsApplicationMode::appNone;
  // Answer text of the negotiation (without the header name).
  std::string HeaderText() const { return headerText_; }

 protected:
  std::string headerText_;

 private:
  std::atomic<bool> active_{false};
};

class TqirWSExtension_DeflateFrame : public TqirWSExtension_Base {
 public:
  std::string ClassName() const override { return "TqirWSExtension_DeflateFrame"; }
  TqirWSExtension_DeflateFrame();
  // From another deflate-frame object: Mode, Enabled, WindowBits; from any
  // other extension: Enabled.
  void Assign(const TqirPersistent& Source) override;

  // True when the item contains "x-webkit-deflate-frame" (any case).
  bool DecodeExtension(const std::string& aItem) override;
  void DecodeHeader(uint8_t aByte) override;
  void EncodeHeader(uint8_t& aByte) override;
  std::string GetName() const override { return "x-webkit-deflate-frame"; }

  int WindowBits() const { return windowBits_; }
  // Accepts 8 to 15; otherwise throws std::runtime_error
  // "Invalid Value for WindowBits %d".
  void SetWindowBits(int aValue);
  // RSV1 of the frame being read.
  bool MessageCompressed() const { return compressed_.load(); }

  // Payload of one data frame, in place (rewound). Not compressing yet: the
  // payload passes unchanged.
  void WriteStream(plat::MemoryStream& aStream);
  void ReadStream(plat::MemoryStream& aStream);

 private:
  int windowBits_ = 15;
  std::atomic<bool> compressed_{false};
};

class TqirWSExtension_PerMessage_Deflate : public TqirWSExtension_Base {
 public:
  std::string ClassName() const override { return "TqirWSExtension_PerMessage_Deflate"; }
  TqirWSExtension_PerMessage_Deflate();
  // From another permessage-deflate object: Mode, Enabled, the window and
  // context settings and MemLevel; from any other extension: Enabled.
  void Assign(const TqirPersistent& Source) override;

  // The offer in client mode: "permessage-deflate; client_max_window_bits"
  // followed by the non-default settings.
  std::string GetHeaderExtension() const override;
  // Reads an offer (server) or answer (client) item that contains
  // "permessage-deflate" (any case), takes over its parameters and builds
  // the answer text. Throws std::runtime_error "Invalid Value for WindowBits
  // %d" for a window outside 8..15 and EConvertError for a value that is not
  // a number.
  bool DecodeExtension(const std::string& aItem) override;
  void DecodeHeader(uint8_t aByte) override;
  void EncodeHeader(uint8_t& aByte) override;
  // "permessage-deflate" in server mode, the bare client offer in client mode.
  std::string GetName() const override;

  int ServerMaxWindowBits() const { return serverBits_; }
  int ClientMaxWindowBits() const { return clientBits_; }
  // Accept 8 to 15; otherwise throw "Invalid Value for WindowBits %d".
  void SetServerMaxWindowBits(int aValue);
  void SetClientMaxWindowBits(int aValue);
  bool ServerNoContextTakeOver = false;
  bool ClientNoContextTakeOver = false;
  int MemLevel = 9;
  bool MessageCompressed() const { return compressed_.load(); }

  // One whole message, in place (rewound). Not compressing yet: the payload
  // passes unchanged.
  void WriteStream(plat::MemoryStream& aStream);
  void ReadStream(plat::MemoryStream& aStream);

 private:
  int serverBits_ = 15;
  int clientBits_ = 15;
  std::atomic<bool> compressed_{false};
};

class TqirWSExtensions : public TqirPersistent {
 public:
  std::string ClassName() const override { return "TqirWSExtensions"; }
  // From another set: Mode, then both extensions through their own Assign.
  void Assign(const TqirPersistent& Source) override;

  // Negotiation over the peer's "Sec-WebSocket-Extensions" value (the
  // client's offer on a server, the server's answer on a client). Exceptions
  // of the extensions' parsers propagate.
  void DecodeExtensions(const std::string& aValue);
  // Client mode: one offer line per enabled extension (permessage-deflate
  // first); other modes: one answer line per active extension.
  void WriteHeader(std::vector<std::string>& aHeaders) const;
  void DecodeHeader(uint8_t aByte);
  void EncodeHeader(uint8_t& aByte);
  // In place; nothing for an empty stream.
  void WriteStream(plat::MemoryStream& aStream);
  void ReadStream(plat::MemoryStream& aStream);

  // Names of the active extensions, permessage-deflate first.
  std::vector<std::string> List() const;
  // Either extension is active.
  bool Compression() const;
  bool ExtensionNegotiated() const { return negotiated_.load(); }

  TwsApplicationMode Mode() const { return mode_; }
  // Sets the mode of both extensions too.
  void SetMode(TwsApplicationMode aMode);

  TqirWSExtension_DeflateFrame DeflateFrame;
  TqirWSExtension_PerMessage_Deflate PerMessage_Deflate;

 private:
  TwsApplicationMode mode_ = TwsApplicationMode::appNone;
  std::atomic<bool> negotiated_{false};
};

}  // namespace qir
