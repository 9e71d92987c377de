// The WebSocket frame engine on random bytes: options from the first byte,
// split points from the second, the rest is the wire. The reader must give
// the same events whatever the split; the Hixie-76 reader and the raw TCP
// cutter likewise; a frame written from the input reads back as the input;
// the word-wise UTF-8 check agrees with a byte-wise one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzKit.h"
#include "websockets/core/protocol/qirWebSocket_Frame.h"

using namespace qir;

namespace {

using fuzzkit::Check;
using fuzzkit::Rng;

// Stands in for a negotiated extension. When on, it claims bit 0x40 (RSV1), the bit that marks
// compressed messages; when off, it claims no reserved bit.
struct Ext : wsframe::TqirWSFrameExtensions {
  bool on = false;
  bool ExtensionNegotiated() const override { return on; }
  uint8_t ClaimedRSV() const override { return on ? 0x40 : 0; }
  bool Compression() const override { return on; }
};

// Flattens each event to one string, so two runs compare with ==. Seed 0 hands over all bytes in
// one piece; any other seed cuts pieces of 1 to 40 bytes. The end test comes last, so n == 0 still
// makes one Read.
std::vector<std::string> ReadFrames(const wsframe::TqirWSReaderOptions& opt, const uint8_t* p, size_t n,
                                    uint32_t seed) {
  wsframe::TqirWSFrameReader r(opt);
  Rng rng{seed | 1};
  std::vector<std::string> events;
  size_t pos = 0;
  for (;;) {
    const size_t chunk = seed == 0 ? n - pos : std::min<size_t>(n - pos, 1 + rng.Next() % 40);
    size_t off = 0;
    // One Read may stop early to report an event, so the loop ends on None, not on the last byte:
    // an event still pending then comes out too. None must mean the piece is used up, also after
    // an error event, because pos moves on by the whole piece.
    for (;;) {
      wsframe::TqirWSReadEvent ev;
      const size_t used = r.Read(p + pos + off, chunk - off, ev);
      Check(used <= chunk - off);
      off += used;
      if (ev.Kind == ev.None) {
        Check(off == chunk);
        break;
      }
      std::string e = std::to_string(ev.Kind) + ":" + std::to_string(ev.Code) + ":" + ev.Text;
      if (ev.Kind == ev.Message || ev.Kind == ev.Fragment) {
        Check(ev.Msg != nullptr);
        Check(ev.Msg->Stream().size() <= opt.MaxMessageSize);
        if (ev.Msg->OpCode == TOpcode::opClose && ev.Code != 0) Check(IsValidCloseCode(ev.Code));
        if (IsControlOpcode(ev.Msg->OpCode)) Check(ev.Msg->Stream().size() <= kqirMaxControlPayload);
        // Fragments are left out because a cut may fall inside a character, compressed messages
        // because their bytes are not text yet.
        if (opt.ValidateUTF8 && ev.Kind == ev.Message && ev.Msg->OpCode == TOpcode::opText && !ev.Msg->Compressed)
          Check(IsValidUTF8(ev.Msg->Stream().view()));
        e += ":" + std::to_string(static_cast<int>(ev.Msg->OpCode)) + ":" + std::to_string(ev.More) + ":" +
             std::string(ev.Msg->Stream().view());
      }
      events.push_back(std::move(e));
    }
    pos += chunk;
    if (pos >= n) break;
  }
  return events;
}

bool ReferenceUTF8(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end is invalid; this also keeps s[i + k] inside the buffer.
    if (i + len > n) return false;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point per length, indexed by len (2 to 4). C0 80 decodes to 0, below 0x80, and
    // is refused as overlong; ED A0 80 gives the surrogate 0xD800.
    static const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  // Adding 1 gives 1 to 256, never the 0 that means unsplit.
  const uint32_t seed = data[1] + 1;
  const uint8_t* body = data + 2;
  const size_t n = size - 2;

  Ext ext;
  ext.on = flags & 0x40;
  wsframe::TqirWSReaderOptions opt;
  opt.RequireMasked = flags & 1;
  opt.ValidateUTF8 = flags & 2;
  // Two bits give 0 to 3; the remainder folds 3 back to 0, so the cast sees only 0 to 2.
  opt.FragmentedMessages = static_cast<TwsFragmentedMessages>(((flags >> 2) & 3) % 3);
  opt.MaxMessageSize = (flags & 0x20) ? 100 : 1 << 20;
  opt.Extensions = &ext;

  // Same events whatever the split.
  Check(ReadFrames(opt, body, n, 0) == ReadFrames(opt, body, n, seed));

  // Hixie-76 framing, whole and split.
  auto hixie = [&](uint32_t s) {
    wsframe::TqirHixie76Reader r(opt.MaxMessageSize);
    Rng rng{s | 1};
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < n) {
      const size_t chunk = s == 0 ? n - pos : std::min<size_t>(n - pos, 1 + rng.Next() % 40);
      size_t off = 0;
      // Ends once the piece is used up, so a reader that stopped taking bytes would hang here.
      while (off < chunk) {
        wsframe::TqirHixie76Event ev;
        off += r.Read(body + pos + off, chunk - off, ev);
        if (ev.Kind != ev.None) out.push_back(std::to_string(ev.Kind) + ev.Text);
      }
      pos += chunk;
    }
    return out;
  };
  Check(hixie(0) == hixie(seed));

  // Raw TCP cutting: nothing lost, nothing added.
  {
    wsframe::TqirTCPFrameCutter cut(TtcpEOFScanBuffer::eofScanAllBytes, std::string("\r\n", 2), 1 << 20);
    Rng rng{seed};
    std::string all, got;
    size_t pos = 0;
    while (pos < n) {
      const size_t chunk = std::min<size_t>(n - pos, 1 + rng.Next() % 40);
      const std::string part(reinterpret_cast<const char*>(body + pos), chunk);
      all += part;
      Check(cut.Feed(part));
      // The marker may stand only at the end, so each message is cut at its first CR LF.
      for (std::string m; cut.Next(m);) {
        Check(m.size() >= 2 && m.compare(m.size() - 2, 2, "\r\n") == 0);
        Check(m.find("\r\n") == m.size() - 2);
        got += m;
      }
      pos += chunk;
    }
    // For "a\r\nbc", got holds 3 bytes and 2 stay buffered, 5 in all.
    Check(all.compare(0, got.size(), got) == 0 && got.size() + cut.Buffered() == all.size());
  }

  // A frame written from the input reads back as the input.
  if (n <= 70000) {
    // Lengths up to 70000 pass 125 and 65535, where the header's length field changes form.
    const std::string payload(reinterpret_cast<const char*>(body), n);
    const bool masked = flags & 1;
    std::string frame;
    BuildFrame(frame, TOpcode::opBinary, false, false, masked, payload);
    wsframe::TqirWSReaderOptions o;
    o.RequireMasked = masked;
    const auto ev = ReadFrames(o, reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), seed);
    // Kind 1, code 0, empty text, opcode 2 (binary), no more fragments, then the payload.
    Check(ev.size() == 1 && ev[0] == "1:0::2:0:" + payload);
  }

  // Both checks must match the reference on refusals too; empty input counts as valid.
  const bool valid = ReferenceUTF8(body, n);
  Check(IsValidUTF8(body, n) == valid);
  Check(IsValidUTF8Scalar(body, n) == valid);
  return 0;
}
