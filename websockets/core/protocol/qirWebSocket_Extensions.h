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
//   ... frame reader: DecodeHeader(first byte), ReadStream(payload, limit)
//   ... frame writer: EncodeHeader(first byte), WriteStream(payload)
//
// Compression is raw deflate (zlib). Each direction of a connection keeps one
// zlib stream, made on first use and flushed with Z_SYNC_FLUSH after every
// message (the trailing 00 00 FF FF is left off on the wire and added back
// before inflating). Without context take-over for a direction its stream is
// reset after every message, so no message refers to an earlier one.
//
// Thread use: negotiation runs once on the connection's thread before the
// connection is enabled; afterwards the reading thread calls DecodeHeader and
// ReadStream, writers call EncodeHeader and WriteStream under the
// connection's general lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/MemoryStream.h"
#include "websockets/core/protocol/qirPersistent.h"
#include "websockets/core/protocol/qirWebSocket_Types.h"

namespace qir {

inline constexpr const char* kqirExtensionsHeader = "Sec-WebSocket-Extensions: ";
inline constexpr uint8_t kqirRSV1 = 0x40;

// zlib failures, with zlib's message.
class EZCompressionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EZDecompressionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Asked before an inflated message's buffer is allocated, with its size:
// false refuses the message.
using TqirInflateGrow = std::function<bool(uint64_t aBytes)>;

// One direction's zlib stream (defined in the source file).
class TqirWSDeflater;
class TqirWSInflater;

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
  std::string HeaderText() const { return std::string(headerText_.empty() ? defaultText_ : headerText_); }

 protected:
  std::string headerText_;        // set by a negotiation
  std::string_view defaultText_;  // the answer text before one (a literal)

 private:
  std::atomic<bool> active_{false};
};

class TqirWSExtension_DeflateFrame : public TqirWSExtension_Base {
 public:
  std::string ClassName() const override { return "TqirWSExtension_DeflateFrame"; }
  TqirWSExtension_DeflateFrame();
  ~TqirWSExtension_DeflateFrame() override;
  // From another deflate-frame object: Mode, Enabled, WindowBits; from any
  // other extension: Enabled. Compression state is dropped.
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
  bool MessageCompressed() const { return compressed_.load(std::memory_order_relaxed); }

  // Payload of one data frame, in place (rewound). Compresses with the
  // default level, memory level 1 and a window of WindowBits, keeping the
  // context. Throws EZCompressionError.
  void WriteStream(plat::MemoryStream& aStream);
  // The same from aPayload into aOut, which it replaces.
  void Deflate(std::string_view aPayload, std::string& aOut);
  // Inflates in place (rewound), with a window of 15 (the peer is not told a
  // limit). Returns false, leaving the stream empty, as soon as the output
  // passes aLimit bytes. Throws EZDecompressionError for corrupt data.
  bool ReadStream(plat::MemoryStream& aStream, uint64_t aLimit = std::numeric_limits<uint64_t>::max(),
                  const TqirInflateGrow& aGrow = {});

 private:
  int windowBits_ = 15;
  std::atomic<bool> compressed_{false};
  std::unique_ptr<TqirWSDeflater> deflater_;
  std::unique_ptr<TqirWSInflater> inflater_;
};

class TqirWSExtension_PerMessage_Deflate : public TqirWSExtension_Base {
 public:
  std::string ClassName() const override { return "TqirWSExtension_PerMessage_Deflate"; }
  TqirWSExtension_PerMessage_Deflate();
  ~TqirWSExtension_PerMessage_Deflate() override;
  // From another permessage-deflate object: Mode, Enabled, the window and
  // context settings and MemLevel; from any other extension: Enabled.
  // Compression state is dropped.
  void Assign(const TqirPersistent& Source) override;

  // The offer in client mode: "permessage-deflate; client_max_window_bits"
  // followed by the non-default settings.
  std::string GetHeaderExtension() const override;
  // Reads an offer (server) or answer (client) item that contains
  // "permessage-deflate" (any case), takes over its parameters and builds
  // the answer text. Window limits of either spelling (the library's
  // "serv_max_window_bits" and RFC 7692's "server_max_window_bits") are
  // honoured: the answer names the one the offer used, and a window is
  // never answered larger than the peer allowed; a server set to inflate
  // without context answers client_no_context_takeover even when not
  // offered. Afterwards the window and context fields hold what this
  // connection uses. Throws std::runtime_error
  // "Invalid Value for WindowBits %d" for a window outside 8..15 and
  // EConvertError for a value that is not a number.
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
  bool MessageCompressed() const { return compressed_.load(std::memory_order_relaxed); }

  // One whole message, in place (rewound): level 1, memory level MemLevel,
  // this side's window (a window of 8, which zlib cannot compress within, is
  // kept by coding literals only). Throws EZCompressionError.
  void WriteStream(plat::MemoryStream& aStream);
  // The same from aMessage into aOut, which it replaces: the output takes
  // the room it fills, not the message's size.
  void Deflate(std::string_view aMessage, std::string& aOut);
  // Inflates one whole message in place (rewound) with the peer's window.
  // Returns false, leaving the stream empty, as soon as the output passes
  // aLimit bytes (counted before any of it is kept: an oversized message is
  // never held) or aGrow refuses the output's size; the output's buffer is
  // allocated once, at its size. Throws
  // EZDecompressionError for corrupt data.
  bool ReadStream(plat::MemoryStream& aStream, uint64_t aLimit = std::numeric_limits<uint64_t>::max(),
                  const TqirInflateGrow& aGrow = {});

 private:
  int serverBits_ = 15;
  int clientBits_ = 15;
  std::atomic<bool> compressed_{false};
  std::unique_ptr<TqirWSDeflater> deflater_;
  std::unique_ptr<TqirWSInflater> inflater_;
};

class TqirWSExtensions : public TqirPersistent {
 public:
  std::string ClassName() const override { return "TqirWSExtensions"; }
  // From another set: Mode, then both extensions through their own Assign.
  void Assign(const TqirPersistent& Source) override;

  // Negotiation over the peer's "Sec-WebSocket-Extensions" value (the
  // client's offer on a server, the server's answer on a client). Both
  // extensions use RSV1, so once permessage-deflate is negotiated
  // deflate-frame is not. Exceptions of the extensions' parsers propagate.
  void DecodeExtensions(const std::string& aValue);
  // Client mode: one offer line per enabled extension (permessage-deflate
  // first); other modes: one answer line per active extension.
  void WriteHeader(std::vector<std::string>& aHeaders) const;
  void DecodeHeader(uint8_t aByte);
  void EncodeHeader(uint8_t& aByte);
  // In place; nothing for an empty stream. See the extensions' own.
  void WriteStream(plat::MemoryStream& aStream);
  // aMessage compressed into aOut (replaced) by the active extension; a
  // copy when none is active.
  void Deflate(std::string_view aMessage, std::string& aOut);
  // False when the inflated message passes aLimit bytes or aGrow refuses
  // its size (the stream is then empty): the caller ends the connection as
  // for any oversized message.
  bool ReadStream(plat::MemoryStream& aStream, uint64_t aLimit = std::numeric_limits<uint64_t>::max(),
                  const TqirInflateGrow& aGrow = {});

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
