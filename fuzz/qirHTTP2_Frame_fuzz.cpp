// The HTTP/2 frame reader (server role, writer attached) on random bytes.
// Byte 0: local settings variant, byte 1: split seed; the rest is the
// client's frames after the preface. The events (requests, frames written,
// errors) are the same whatever the split; stream records stay within the
// concurrency limit; a connection error leaves the reader spent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzKit.h"
#include "websockets/core/protocol/qirHTTP2_Frame.h"
#include "websockets/core/protocol/qirHTTP2_Helpers.h"

using namespace qir;

namespace {

using fuzzkit::Check;
using fuzzkit::Rng;

std::vector<std::string> Run(const uint8_t* p, size_t n, uint8_t variant, uint32_t seed) {
  TqirHTTP2_Frame reader(Th2FrameRole::h2frServerRead), writer(Th2FrameRole::h2frServerWrite);
  reader.AttachWriter(writer);
  TqirHTTP2Settings local;
  local.MaxConcurrentStreams = variant & 1 ? 2 : 100;
  local.InitialWindowSize = variant & 2 ? 5 : 65535;
  local.HeaderTableSize = variant & 4 ? 64 : 4096;
  local.MaxHeaderListSize = 8192;
  reader.SetLocalSettings(local);
  reader.FFragmentedData = static_cast<Th2FragmentedData>((variant >> 3) % 3);
  reader.FMaxBodySize = 1 << 16;
  std::vector<std::string> ev;
  std::string fragments;
  writer.OnWriteBytes = [&](std::string_view b) {
    for (size_t pos = 0; pos + 9 <= b.size(); pos += 9 + BytesToIntBE(b, 3, pos))
      ev.push_back("w" + std::to_string(static_cast<int>(b[pos + 3])) + ":" +
                   std::to_string(BytesToIntBE(b, 4, pos + 5)));
  };
  reader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) {
    ev.push_back("r" + std::to_string(s.FStreamIdentifier) + ":" + std::to_string(s.FBodyLength) + ":" +
                 std::to_string(s.FHeaders.size()) + ":" + std::to_string(s.FTrailers.size()));
    // Answer, so that records are freed and the writer runs too.
    writer.WriteHeaders(s.FStreamIdentifier, {{":status", "200", false}}, false);
    writer.WriteData(s.FStreamIdentifier, std::string(s.FBodyLength % 40000, 'x'), true);
  };
  reader.OnReadStreamResponseFragment = [&](TqirHTTP2_StreamResponse& s, std::string_view d) {
    fragments += std::to_string(s.FStreamIdentifier) + ":" + std::to_string(d.size()) + ";";
  };
  Rng rng{seed | 1};
  size_t pos = 0;
  bool spent = false;
  while (pos < n && !spent) {
    const size_t chunk = seed == 0 ? n - pos : std::min<size_t>(n - pos, 1 + rng.Next() % 23);
    const uint8_t* at = p + pos;
    pos += chunk;
    for (bool first = true;; first = false) {
      try {
        reader.ReadBytes(first ? at : nullptr, first ? chunk : 0);
        break;
      } catch (const TqirHTTP2Exception& e) {
        if (e.ErrorResponse == Th2ErrorResponse::h2errGO_AWAY) {
          ev.push_back("c" + std::to_string(e.ErrorCode));
          spent = true;
          bool threw = false;
          try {
            reader.ReadBytes(nullptr, 0);
          } catch (const TqirHTTP2Exception&) {
            threw = true;
          }
          Check(threw);
          break;
        }
        Check(e.StreamIdentifier != 0);
        ev.push_back("s" + std::to_string(e.StreamIdentifier) + ":" + std::to_string(e.ErrorCode));
      }
      Check(reader.Streams().GetConcurrentStreams(true) <= static_cast<int>(local.MaxConcurrentStreams));
    }
  }
  Check(reader.Streams().Count() <= local.MaxConcurrentStreams + 64);
  ev.push_back(fragments);
  return ev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto whole = Run(data + 2, size - 2, data[0], 0);
  Check(Run(data + 2, size - 2, data[0], data[1] + 1u) == whole);
  return 0;
}
