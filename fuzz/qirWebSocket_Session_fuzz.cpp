// The WebSocket session on random bytes: options from the first byte, split
// points from the second, the rest is the wire. With RFC 6455 and Hixie-76
// framing the session must give the same events and the same output bytes
// whatever the split; every output is whole frames; raw TCP messages end at
// the marker.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzKit.h"
#include "websockets/core/protocol/qirWebSocket_Session.h"

using namespace qir;

namespace {

using fuzzkit::Check;
using fuzzkit::Rng;

struct Ext : wsframe::TqirWSFrameExtensions {
  bool on = false;
  bool ExtensionNegotiated() const override { return on; }
  uint8_t ClaimedRSV() const override { return on ? 0x40 : 0; }
  bool Compression() const override { return on; }
};

struct Run {
  std::vector<std::string> events;
  std::string out;
};

Run Feed(uint8_t flags, TWebSocketFraming framing, const uint8_t* p, size_t n, uint32_t seed) {
  Ext ext;
  ext.on = flags & 0x40;
  WebSocketSession s;
  auto& o = s.Options();
  o.RequireMasked = flags & 1;
  o.ValidateUTF8 = flags & 2;
  o.FragmentedMessages = static_cast<TwsFragmentedMessages>(((flags >> 2) & 3) % 3);
  o.MaxMessageSize = (flags & 0x20) ? 100 : 1 << 20;
  o.CleanDisconnect = !(flags & 0x80);
  o.Extensions = &ext;
  // A stand-in inflater: doubles the payload, bounded like the real one.
  o.Inflate = [](plat::MemoryStream& m, uint64_t limit, const std::function<bool(uint64_t)>&) {
    if (m.size() * 2 > limit) return false;
    const std::string v(m.view());
    m.assign(v + v);
    return true;
  };
  o.TCPEndOfFrameScanBuffer = TtcpEOFScanBuffer::eofScanAllBytes;
  o.TCPEndOfFrame = "\r\n";
  Rng rng{seed | 1};
  Run r;
  size_t pos = 0;
  bool done = false;
  while (!done) {
    const size_t chunk = seed == 0 ? n - pos : std::min<size_t>(n - pos, 1 + rng.Next() % 40);
    s.Receive(std::string_view(reinterpret_cast<const char*>(p + pos), chunk));
    pos += chunk;
    WebSocketEvent ev;
    while (!done && s.Read(framing, ev)) {
      std::string e = std::to_string(static_cast<int>(ev.Kind)) + ":" + std::to_string(ev.Code) + ":" + ev.Text + ":" +
                      std::to_string(ev.More) + ":" + std::to_string(static_cast<int>(ev.OpCode));
      if (ev.Data) {
        Check(ev.Data->size() <= o.MaxMessageSize);
        e += ":" + std::string(ev.Data->view());
      }
      if (ev.Kind == WebSocketEvent::TKind::Text && o.ValidateUTF8 && framing == TWebSocketFraming::RFC6455)
        Check(IsValidUTF8(ev.Text));
      if (ev.Kind == WebSocketEvent::TKind::Binary && framing == TWebSocketFraming::RawTCP)
        Check(ev.Data->size() >= 2 && ev.Data->view().substr(ev.Data->size() - 2) == "\r\n");
      r.events.push_back(std::move(e));
      r.out += s.TakeOutput();
      // The binding ends the connection here.
      done = ev.Kind == WebSocketEvent::TKind::Error || ev.Kind == WebSocketEvent::TKind::Drop ||
             (ev.Kind == WebSocketEvent::TKind::Close && framing == TWebSocketFraming::RFC6455);
    }
    if (pos >= n) break;
  }
  return r;
}

// Output of an unmasked session: whole frames, control frames only.
void CheckFrames(const std::string& out) {
  size_t i = 0;
  while (i < out.size()) {
    Check(i + 2 <= out.size());
    const uint8_t b0 = out[i], b1 = out[i + 1];
    Check((b0 & 0x80) && (b1 & 0x80) == 0);
    const uint8_t op = b0 & 0x0F;
    Check(op == 0x8 || op == 0xA);
    const size_t len = b1 & 0x7F;
    Check(len <= 125);
    i += 2 + len;
  }
  Check(i == out.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const uint32_t seed = data[1] + 1;
  const uint8_t* body = data + 2;
  const size_t n = size - 2;
  try {
    for (auto framing : {TWebSocketFraming::RFC6455, TWebSocketFraming::Hixie76}) {
      const Run whole = Feed(flags, framing, body, n, 0);
      const Run split = Feed(flags, framing, body, n, seed);
      Check(whole.events == split.events);
      Check(whole.out == split.out);
      if (framing == TWebSocketFraming::RFC6455) CheckFrames(whole.out);
    }
    Feed(flags, TWebSocketFraming::RawTCP, body, n, seed);
  } catch (const TqirWSException&) {
    // The stand-in inflater never throws; nothing else may.
    Check(false);
  }
  return 0;
}
