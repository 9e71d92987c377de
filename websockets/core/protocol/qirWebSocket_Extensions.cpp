#include "websockets/core/protocol/qirWebSocket_Extensions.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {

namespace {

constexpr const char* kPerMessage = "permessage-deflate";
constexpr const char* kPerMessageClientOffer = "permessage-deflate; client_max_window_bits";
constexpr const char* kDeflateFrame = "x-webkit-deflate-frame";

void CheckWindowBits(int aValue) {
  if (aValue < 8 || aValue > 15) throw std::runtime_error(WSMessage(TqirWSMsg::InvalidWindowBits, aValue));
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

std::string ZMessage(const z_stream& z, int rc) { return z.msg ? z.msg : zError(rc); }

// What Z_SYNC_FLUSH ends every message with; left off on the wire.
constexpr unsigned char kSyncTail[4] = {0x00, 0x00, 0xFF, 0xFF};

// zlib counts in uInt: larger buffers go in slices.
constexpr size_t kZSlice = size_t{1} << 30;

uInt ZSize(size_t n) { return static_cast<uInt>(std::min(n, kZSlice)); }

}  // namespace

// ---- zlib streams ----

// The compressing stream of one direction.
class TqirWSDeflater {
 public:
  // zlib cannot compress raw deflate within a window of 8 bits; such a
  // window is kept by coding literals only (no back-references at all).
  TqirWSDeflater(int aLevel, int aWindowBits, int aMemLevel) {
    int strategy = Z_DEFAULT_STRATEGY;
    if (aWindowBits < 9) {
      aWindowBits = 9;
      strategy = Z_HUFFMAN_ONLY;
    }
    const int rc = deflateInit2(&z_, aLevel, Z_DEFLATED, -aWindowBits, aMemLevel, strategy);
    if (rc != Z_OK) throw EZCompressionError(ZMessage(z_, rc));
  }
  ~TqirWSDeflater() { deflateEnd(&z_); }
  TqirWSDeflater(const TqirWSDeflater&) = delete;
  TqirWSDeflater& operator=(const TqirWSDeflater&) = delete;

  // The raw deflate of aMessage into aOut (replaced), ending at a byte
  // boundary, without the 00 00 FF FF of the flush. Without aKeepContext the
  // next message starts from an empty window.
  void Compress(std::string_view aMessage, std::string& aOut, bool aKeepContext) {
    // Small messages compress on the stack; a larger one into aOut, whose
    // room for deflate's bound is reserved at once but only used as the
    // output grows: what is not written is never touched.
    char first[4096];
    char* buf = first;
    size_t size = sizeof first;
    const size_t bound = deflateBound(&z_, aMessage.size()) + 16;
    aOut.clear();
    if (bound > sizeof first) {
      aOut.reserve(bound);
      aOut.resize(std::min(bound, kOutStep));
      buf = aOut.data();
      size = aOut.size();
    }
    size_t used = 0;
    size_t fed = 0;
    z_.avail_in = 0;
    for (;;) {
      if (z_.avail_in == 0 && fed < aMessage.size()) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aMessage.data() + fed));
        z_.avail_in = ZSize(aMessage.size() - fed);
        fed += z_.avail_in;
      }
      if (used == size) {
        // Within the reserved room; past it only if zlib's bound fell short.
        aOut.resize(size < bound ? std::min(bound, size + kOutStep) : size + kOutStep);
        if (buf == first) std::memcpy(aOut.data(), first, used);
        buf = aOut.data();
        size = aOut.size();
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf + used);
      z_.avail_out = ZSize(size - used);
      const uInt room = z_.avail_out;
      const int rc = deflate(&z_, fed < aMessage.size() ? Z_NO_FLUSH : Z_SYNC_FLUSH);
      used += room - z_.avail_out;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        const std::string msg = ZMessage(z_, rc);
        deflateReset(&z_);
        throw EZCompressionError(msg);
      }
      // The flush is complete once it leaves output space unused.
      if (fed == aMessage.size() && z_.avail_in == 0 && z_.avail_out > 0) break;
    }
    if (used >= 4 && std::memcmp(buf + used - 4, kSyncTail, 4) == 0) used -= 4;
    if (buf == first)
      aOut.assign(first, used);
    else
      aOut.resize(used);
    if (!aKeepContext) deflateReset(&z_);
  }

 private:
  // Output room is zeroed (so touched) this much at a time.
  static constexpr size_t kOutStep = 1 << 20;

  z_stream z_{};
};

// The inflating stream of one direction.
class TqirWSInflater {
 public:
  explicit TqirWSInflater(int aWindowBits) {
    const int rc = inflateInit2(&z_, -aWindowBits);
    if (rc != Z_OK) throw EZDecompressionError(ZMessage(z_, rc));
  }
  ~TqirWSInflater() { inflateEnd(&z_); }
  TqirWSInflater(const TqirWSInflater&) = delete;
  TqirWSInflater& operator=(const TqirWSInflater&) = delete;

  // Replaces the payload in aData by the inflated message (the flush tail
  // is added here). Returns false, aData emptied, as soon as the output
  // passes aLimit bytes or aGrow refuses the output's size. Output beyond a
  // small first buffer is held in passing up to kSpill bytes; what a larger
  // message has beyond that is counted on a copy of the stream
  // first, so its buffer is allocated once at its exact size. Throws
  // EZDecompressionError.
  bool Decompress(std::string& aData, uint64_t aLimit, bool aKeepContext, const TqirInflateGrow& aGrow) {
    Input in;
    // A small payload goes in with its tail in one piece: one inflate call.
    char joined[2048];
    if (aData.size() + sizeof kSyncTail <= sizeof joined) {
      std::memcpy(joined, aData.data(), aData.size());
      std::memcpy(joined + aData.size(), kSyncTail, sizeof kSyncTail);
      in.part[0] = std::string_view(joined, aData.size() + sizeof kSyncTail);
    } else {
      in.part[0] = aData;
      in.part[1] = std::string_view(reinterpret_cast<const char*>(kSyncTail), sizeof kSyncTail);
    }
    z_.avail_in = 0;
    char first[8192];
    size_t used = 0;
    std::string out;
    bool ok = true;
    try {
      Step st = Run(z_, in, first, sizeof first, used);
      if (used > aLimit) {
        ok = false;
      } else if (st == Step::Done) {
        ok = !aGrow || aGrow(used);
        if (ok) out.assign(first, used);
      } else {
        // On into a passing buffer that grows up to kSpill bytes: a message
        // that ends within it is inflated once and then copied into its own
        // buffer at its size; only the rest of a larger one is counted on a
        // copy of the stream before it is inflated.
        const uint64_t room = aLimit - used + 1;  // one byte past the limit tells
        const size_t cap = static_cast<size_t>(std::min<uint64_t>(kSpill, room));
        std::unique_ptr<char[]> spill;
        size_t spillSize = 0, spilled = 0;
        while (st == Step::Full && spillSize < cap) {
          const size_t grown = std::min(cap, std::max(spillSize * 2, kSpillStart));
          auto bigger = std::make_unique<char[]>(grown);
          if (spilled) std::memcpy(bigger.get(), spill.get(), spilled);
          spill = std::move(bigger);
          spillSize = grown;
          st = Run(z_, in, spill.get(), spillSize, spilled);
        }
        const uint64_t sofar = used + spilled;
        if (st == Step::Done) {
          ok = sofar <= aLimit && (!aGrow || aGrow(sofar));
          if (ok) {
            out.resize(static_cast<size_t>(sofar));
            std::memcpy(out.data(), first, used);
            if (spilled) std::memcpy(out.data() + used, spill.get(), spilled);
          }
        } else if (sofar > aLimit) {
          ok = false;
        } else {
          const uint64_t total = CountRest(in, sofar, aLimit);
          ok = total <= aLimit && (!aGrow || aGrow(total));
          if (ok) {
            // One spare byte lets the last call see that no output is left.
            out.resize(static_cast<size_t>(total) + 1);
            std::memcpy(out.data(), first, used);
            std::memcpy(out.data() + used, spill.get(), spilled);
            size_t at = static_cast<size_t>(sofar);
            if (Run(z_, in, out.data(), out.size(), at) != Step::Done || at != total)
              throw EZDecompressionError("inflated size changed");
            out.resize(at);
          }
        }
      }
    } catch (...) {
      inflateReset(&z_);
      throw;
    }
    if (!ok) {
      std::string().swap(aData);
      inflateReset(&z_);
      return false;
    }
    aData = std::move(out);
    if (!aKeepContext) inflateReset(&z_);
    return true;
  }

 private:
  // The payload, then the flush tail.
  struct Input {
    std::string_view part[2];
    int at = 0;
    size_t pos = 0;
    void Feed(z_stream& z) {
      if (z.avail_in) return;
      while (at < 2 && pos == part[at].size()) {
        ++at;
        pos = 0;
      }
      if (at == 2) return;
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part[at].data() + pos));
      z.avail_in = ZSize(part[at].size() - pos);
      pos += z.avail_in;
    }
    size_t Left(const z_stream& z) const {
      size_t n = z.avail_in;
      for (int i = at; i < 2; ++i) n += part[i].size() - (i == at ? pos : 0);
      return n;
    }
  };
  enum class Step { Done, Full };

  // Inflates into buf from used on until the input is done or buf is full.
  static Step Run(z_stream& z, Input& in, char* buf, size_t size, size_t& used) {
    for (;;) {
      in.Feed(z);
      if (used == size) return Step::Full;
      z.next_out = reinterpret_cast<Bytef*>(buf + used);
      z.avail_out = ZSize(size - used);
      const uInt room = z.avail_out;
      const int rc = inflate(&z, Z_SYNC_FLUSH);
      used += room - z.avail_out;
      const size_t left = in.Left(z);
      if (rc == Z_STREAM_END) {
        // A block with BFINAL set: the stream goes on with the same window,
        // and input beyond the flush tail is read as more of the message.
        Restart(z);
        if (left <= sizeof kSyncTail) return Step::Done;
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw EZDecompressionError(ZMessage(z, rc));
      // Done once all input is taken and the output was not cut short; "no
      // progress" with an exactly full buffer only asks for more room.
      if (left == 0 && z.avail_out > 0) return Step::Done;
      if (rc == Z_BUF_ERROR && left > 0 && z.avail_out > 0) throw EZDecompressionError(zError(rc));
    }
  }

  // The whole output's size, counted on a copy of the stream from where it
  // stands (aUsed bytes out so far); stops once it passes aLimit.
  uint64_t CountRest(const Input& aIn, uint64_t aUsed, uint64_t aLimit) {
    z_stream probe{};
    const int rc = inflateCopy(&probe, &z_);
    if (rc != Z_OK) throw EZDecompressionError(ZMessage(z_, rc));
    struct End {
      z_stream& z;
      ~End() { inflateEnd(&z); }
    } end{probe};
    Input in = aIn;
    auto scratch = std::make_unique<char[]>(kScratch);
    uint64_t total = aUsed;
    for (;;) {
      size_t n = 0;
      const Step st = Run(probe, in, scratch.get(), kScratch, n);
      total += n;
      if (total > aLimit || st == Step::Done) return total;
    }
  }

  // After the end of a stream: a new one that sees the old window.
  static void Restart(z_stream& z) {
    std::string window(32768, '\0');
    uInt n = static_cast<uInt>(window.size());
    if (inflateGetDictionary(&z, reinterpret_cast<Bytef*>(window.data()), &n) != Z_OK) n = 0;
    inflateReset(&z);
    if (n > 0) inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(window.data()), n);
  }

  static constexpr size_t kScratch = 64 * 1024;
  // Output past the first buffer that is held in passing rather than counted
  // first (growing from kSpillStart; no more than counting holds).
  static constexpr size_t kSpillStart = 16 * 1024;
  static constexpr size_t kSpill = kScratch;

  z_stream z_{};
};

namespace {

// One message's payload inflated in place; see ReadStream.
bool InflateStream(std::unique_ptr<TqirWSInflater>& aInflater, int aWindowBits, bool aKeepContext,
                   plat::MemoryStream& aStream, uint64_t aLimit, const TqirInflateGrow& aGrow) {
  if (aStream.size() == 0) {
    aStream.seek(0);
    return true;
  }
  if (!aInflater) aInflater = std::make_unique<TqirWSInflater>(aWindowBits);
  std::string data = aStream.release();
  const bool ok = aInflater->Decompress(data, aLimit, aKeepContext, aGrow);
  aStream.assign(std::move(data));
  return ok;
}

void DeflateMessage(std::unique_ptr<TqirWSDeflater>& aDeflater, int aLevel, int aWindowBits, int aMemLevel,
                    bool aKeepContext, std::string_view aMessage, std::string& aOut) {
  if (!aDeflater) aDeflater = std::make_unique<TqirWSDeflater>(aLevel, aWindowBits, aMemLevel);
  aDeflater->Compress(aMessage, aOut, aKeepContext);
}

// In place: the stream's content replaced by its deflate, rewound.
template <class Ext>
void DeflateStream(Ext& aExtension, plat::MemoryStream& aStream) {
  std::string out;
  aExtension.Deflate(aStream.view(), out);
  aStream.assign(std::move(out));
}

}  // namespace

// ---- TqirWSExtension_Base ----

void TqirWSExtension_Base::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSExtension_Base*>(&Source);
  if (!s) return AssignError(Source);
  Enabled = s->Enabled;
}

std::string TqirWSExtension_Base::GetHeaderExtension() const { return kqirExtensionsHeader + HeaderText(); }

bool TqirWSExtension_Base::DecodeExtension(const std::string&) { return false; }

// ---- deflate-frame ----

TqirWSExtension_DeflateFrame::TqirWSExtension_DeflateFrame() { defaultText_ = kDeflateFrame; }

TqirWSExtension_DeflateFrame::~TqirWSExtension_DeflateFrame() = default;

void TqirWSExtension_DeflateFrame::Assign(const TqirPersistent& Source) {
  if (auto s = dynamic_cast<const TqirWSExtension_DeflateFrame*>(&Source)) {
    Mode = s->Mode;
    Enabled = s->Enabled;
    windowBits_ = s->windowBits_;
    deflater_.reset();
    inflater_.reset();
    return;
  }
  TqirWSExtension_Base::Assign(Source);
}

bool TqirWSExtension_DeflateFrame::DecodeExtension(const std::string& aItem) {
  return TextContains(aItem, kDeflateFrame);
}

// Written and read by the reading thread only.
void TqirWSExtension_DeflateFrame::DecodeHeader(uint8_t aByte) {
  compressed_.store((aByte & kqirRSV1) != 0, std::memory_order_relaxed);
}

void TqirWSExtension_DeflateFrame::EncodeHeader(uint8_t& aByte) { aByte |= kqirRSV1; }

void TqirWSExtension_DeflateFrame::SetWindowBits(int aValue) {
  CheckWindowBits(aValue);
  windowBits_ = aValue;
}

void TqirWSExtension_DeflateFrame::WriteStream(plat::MemoryStream& aStream) { DeflateStream(*this, aStream); }

void TqirWSExtension_DeflateFrame::Deflate(std::string_view aPayload, std::string& aOut) {
  DeflateMessage(deflater_, Z_DEFAULT_COMPRESSION, windowBits_, 1, true, aPayload, aOut);
}

bool TqirWSExtension_DeflateFrame::ReadStream(plat::MemoryStream& aStream, uint64_t aLimit,
                                              const TqirInflateGrow& aGrow) {
  return InflateStream(inflater_, 15, true, aStream, aLimit, aGrow);
}

// ---- permessage-deflate ----

TqirWSExtension_PerMessage_Deflate::TqirWSExtension_PerMessage_Deflate() { defaultText_ = kPerMessage; }

TqirWSExtension_PerMessage_Deflate::~TqirWSExtension_PerMessage_Deflate() = default;

void TqirWSExtension_PerMessage_Deflate::Assign(const TqirPersistent& Source) {
  if (auto s = dynamic_cast<const TqirWSExtension_PerMessage_Deflate*>(&Source)) {
    Mode = s->Mode;
    Enabled = s->Enabled;
    serverBits_ = s->serverBits_;
    clientBits_ = s->clientBits_;
    ServerNoContextTakeOver = s->ServerNoContextTakeOver;
    ClientNoContextTakeOver = s->ClientNoContextTakeOver;
    MemLevel = s->MemLevel;
    deflater_.reset();
    inflater_.reset();
    return;
  }
  TqirWSExtension_Base::Assign(Source);
}

std::string TqirWSExtension_PerMessage_Deflate::GetName() const {
  return Mode == TwsApplicationMode::appClient ? kPerMessageClientOffer : kPerMessage;
}

void TqirWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int aValue) {
  CheckWindowBits(aValue);
  serverBits_ = aValue;
}

void TqirWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int aValue) {
  CheckWindowBits(aValue);
  clientBits_ = aValue;
}

std::string TqirWSExtension_PerMessage_Deflate::GetHeaderExtension() const {
  if (Mode != TwsApplicationMode::appClient) return TqirWSExtension_Base::GetHeaderExtension();
  // client_max_window_bits is named once: bare, or with a smaller window.
  std::string offer = clientBits_ != 15 ? std::string(kPerMessage) + "; client_max_window_bits=" +
                                              std::to_string(clientBits_)
                                        : std::string(kPerMessageClientOffer);
  if (ClientNoContextTakeOver) offer += ";client_no_context_takeover";
  if (serverBits_ != 15) offer += ";serv_max_window_bits=" + std::to_string(serverBits_);
  if (ServerNoContextTakeOver) offer += ";server_no_context_takeover";
  return kqirExtensionsHeader + offer;
}

bool TqirWSExtension_PerMessage_Deflate::DecodeExtension(const std::string& aItem) {
  if (!TextContains(aItem, kPerMessage)) return false;
  const bool server = Mode != TwsApplicationMode::appClient;
  // What the item says; the answer names each parameter once, in the order
  // the item named it.
  enum Param { ClientBits, ClientNoContext, ServerBits, ServerNoContext };
  std::vector<Param> order;
  int clientValue = 0, serverValue = 0;  // 0: named without a value
  std::string serverName = "serv_max_window_bits";
  bool clientNoContext = false, serverNoContext = false;
  // An item that is not a valid permessage-deflate offer: a server declines
  // it (and may take a later one); a client fails on such an answer.
  auto invalid = [&](const std::string& why) {
    if (server) return false;
    throw std::runtime_error("Invalid permessage-deflate answer: " + why);
  };
  // A window: a decimal number 8..15 without leading zeros (a quoted
  // string of one is the same). Outside 8..15 a client raises
  // "Invalid Value for WindowBits %d".
  auto window = [&](std::string v, int& out) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.empty() || v.size() > 2 || v[0] == '0' ||
        std::any_of(v.begin(), v.end(), [](char c) { return c < '0' || c > '9'; }))
      return false;
    out = std::stoi(v);
    if (out >= 8 && out <= 15) return true;
    if (!server) CheckWindowBits(out);
    return false;
  };
  TqirDelimitedStringList parts(';');
  parts.SetDelimitedText(aItem);
  const auto& items = parts.Items();
  if (items.empty()) return false;
  const std::string extName = Trim(items[0]);
  if (extName.size() != std::strlen(kPerMessage) || !TextStartsWith(extName, kPerMessage)) return false;
  for (size_t i = 1; i < items.size(); ++i) {
    const std::string part = Trim(items[i]);
    const auto eq = part.find('=');
    const bool hasValue = eq != std::string::npos;
    const std::string name = hasValue ? Trim(std::string_view(part).substr(0, eq)) : part;
    const std::string value = hasValue ? Trim(std::string_view(part).substr(eq + 1)) : std::string();
    Param p;
    bool ok = true;
    if (name == "client_max_window_bits") {
      p = ClientBits;
      // A server answer must give the value; an offer may leave it out.
      ok = hasValue ? window(value, clientValue) : server;
    } else if (name == "client_no_context_takeover") {
      p = ClientNoContext;
      ok = !hasValue;
      clientNoContext = true;
    } else if (name == "serv_max_window_bits" || name == "server_max_window_bits") {
      p = ServerBits;
      // The library's own spelling may come bare; RFC 7692's needs a value.
      ok = hasValue ? window(value, serverValue) : name == "serv_max_window_bits";
      serverName = name;
    } else if (name == "server_no_context_takeover") {
      p = ServerNoContext;
      ok = !hasValue;
      serverNoContext = true;
    } else {
      return invalid("unknown parameter " + name);
    }
    if (!ok) return invalid("bad value of " + name);
    if (std::find(order.begin(), order.end(), p) != order.end()) return invalid(name + " given twice");
    order.push_back(p);
  }
  auto note = [&order](Param p) {
    if (std::find(order.begin(), order.end(), p) == order.end()) order.push_back(p);
  };
  const bool clientNamed = std::find(order.begin(), order.end(), ClientBits) != order.end();
  const bool serverNamed = std::find(order.begin(), order.end(), ServerBits) != order.end();
  // A window that the item limits is used within that limit (and within this
  // side's setting); one it does not name keeps the setting, except the
  // window a server inflates with: a client that did not name it may use 15.
  if (clientValue > 0) {
    clientBits_ = std::min(clientBits_, clientValue);
  } else if (server && !clientNamed) {
    clientBits_ = 15;
  }
  if (serverValue > 0) {
    serverBits_ = std::min(serverBits_, serverValue);
  } else if (!server && !serverNamed) {
    serverBits_ = 15;
  }
  ClientNoContextTakeOver = ClientNoContextTakeOver || clientNoContext;
  ServerNoContextTakeOver = ServerNoContextTakeOver || serverNoContext;
  // A server that inflates without context must tell the client so.
  if (server && ClientNoContextTakeOver) note(ClientNoContext);

  std::string answer = GetName();
  for (Param p : order) {
    switch (p) {
      case ClientBits:
        answer += ";client_max_window_bits=" + std::to_string(clientBits_);
        break;
      case ClientNoContext:
        answer += ";client_no_context_takeover";
        break;
      case ServerBits:
        answer += ";" + serverName + "=" + std::to_string(serverBits_);
        break;
      case ServerNoContext:
        answer += ";server_no_context_takeover";
        break;
    }
  }
  headerText_ = answer;
  deflater_.reset();
  inflater_.reset();
  return true;
}

// Written and read by the reading thread only.
void TqirWSExtension_PerMessage_Deflate::DecodeHeader(uint8_t aByte) {
  compressed_.store((aByte & kqirRSV1) != 0, std::memory_order_relaxed);
}

void TqirWSExtension_PerMessage_Deflate::EncodeHeader(uint8_t& aByte) { aByte |= kqirRSV1; }

void TqirWSExtension_PerMessage_Deflate::WriteStream(plat::MemoryStream& aStream) { DeflateStream(*this, aStream); }

void TqirWSExtension_PerMessage_Deflate::Deflate(std::string_view aMessage, std::string& aOut) {
  const bool server = Mode != TwsApplicationMode::appClient;
  DeflateMessage(deflater_, 1, server ? serverBits_ : clientBits_, MemLevel,
                 !(server ? ServerNoContextTakeOver : ClientNoContextTakeOver), aMessage, aOut);
}

bool TqirWSExtension_PerMessage_Deflate::ReadStream(plat::MemoryStream& aStream, uint64_t aLimit,
                                                    const TqirInflateGrow& aGrow) {
  const bool server = Mode != TwsApplicationMode::appClient;
  return InflateStream(inflater_, server ? clientBits_ : serverBits_,
                       !(server ? ClientNoContextTakeOver : ServerNoContextTakeOver), aStream, aLimit, aGrow);
}

// ---- the set ----

void TqirWSExtensions::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSExtensions*>(&Source);
  if (!s) return AssignError(Source);
  SetMode(s->mode_);
  DeflateFrame.Assign(s->DeflateFrame);
  PerMessage_Deflate.Assign(s->PerMessage_Deflate);
}

void TqirWSExtensions::SetMode(TwsApplicationMode aMode) {
  mode_ = aMode;
  DeflateFrame.Mode = aMode;
  PerMessage_Deflate.Mode = aMode;
}

void TqirWSExtensions::DecodeExtensions(const std::string& aValue) {
  TqirDelimitedStringList items(',');
  items.SetDelimitedText(aValue);
  const bool client = mode_ == TwsApplicationMode::appClient;
  for (const auto& item : items.Items()) {
    if (client) {
      if (Trim(item).empty()) continue;
      // A server may answer only with what was offered, each once.
      const bool pmd = PerMessage_Deflate.Enabled && !PerMessage_Deflate.Active() && !DeflateFrame.Active() &&
                       PerMessage_Deflate.DecodeExtension(item);
      const bool df = !pmd && DeflateFrame.Enabled && !DeflateFrame.Active() && !PerMessage_Deflate.Active() &&
                      DeflateFrame.DecodeExtension(item);
      if (!pmd && !df) throw std::runtime_error("Extension not offered: " + Trim(item));
      (pmd ? static_cast<TqirWSExtension_Base&>(PerMessage_Deflate) : DeflateFrame).SetActive(true);
      continue;
    }
    if (PerMessage_Deflate.Enabled && !PerMessage_Deflate.Active())
      PerMessage_Deflate.SetActive(PerMessage_Deflate.DecodeExtension(item));
    // once matched it stays active: a later item of another name does not
    // undo the match
    if (DeflateFrame.Enabled && !PerMessage_Deflate.Active() && DeflateFrame.DecodeExtension(item))
      DeflateFrame.SetActive(true);
  }
  // Both mark frames with RSV1: only one of them can be in use.
  if (PerMessage_Deflate.Active()) DeflateFrame.SetActive(false);
  negotiated_ = Compression();
}

void TqirWSExtensions::WriteHeader(std::vector<std::string>& aHeaders) const {
  const bool client = mode_ == TwsApplicationMode::appClient;
  for (const TqirWSExtension_Base* e : {static_cast<const TqirWSExtension_Base*>(&PerMessage_Deflate),
                                        static_cast<const TqirWSExtension_Base*>(&DeflateFrame)}) {
    if (client ? e->Enabled : e->Active()) aHeaders.push_back(e->GetHeaderExtension());
  }
}

void TqirWSExtensions::DecodeHeader(uint8_t aByte) {
  if (PerMessage_Deflate.Active()) PerMessage_Deflate.DecodeHeader(aByte);
  if (DeflateFrame.Active()) DeflateFrame.DecodeHeader(aByte);
}

void TqirWSExtensions::EncodeHeader(uint8_t& aByte) {
  if (PerMessage_Deflate.Active()) PerMessage_Deflate.EncodeHeader(aByte);
  if (DeflateFrame.Active()) DeflateFrame.EncodeHeader(aByte);
}

void TqirWSExtensions::WriteStream(plat::MemoryStream& aStream) {
  if (aStream.size() == 0 || !Compression()) return;
  DeflateStream(*this, aStream);
}

void TqirWSExtensions::Deflate(std::string_view aMessage, std::string& aOut) {
  if (PerMessage_Deflate.Active())
    PerMessage_Deflate.Deflate(aMessage, aOut);
  else if (DeflateFrame.Active())
    DeflateFrame.Deflate(aMessage, aOut);
  else
    aOut.assign(aMessage);
}

bool TqirWSExtensions::ReadStream(plat::MemoryStream& aStream, uint64_t aLimit, const TqirInflateGrow& aGrow) {
  if (aStream.size() == 0) return true;
  if (PerMessage_Deflate.Active()) {
    if (PerMessage_Deflate.MessageCompressed()) return PerMessage_Deflate.ReadStream(aStream, aLimit, aGrow);
  } else if (DeflateFrame.Active() && DeflateFrame.MessageCompressed()) {
    return DeflateFrame.ReadStream(aStream, aLimit, aGrow);
  }
  return true;
}

std::vector<std::string> TqirWSExtensions::List() const {
  std::vector<std::string> names;
  if (PerMessage_Deflate.Active()) names.push_back(PerMessage_Deflate.GetName());
  if (DeflateFrame.Active()) names.push_back(DeflateFrame.GetName());
  return names;
}

bool TqirWSExtensions::Compression() const { return PerMessage_Deflate.Active() || DeflateFrame.Active(); }

}  // namespace qir
