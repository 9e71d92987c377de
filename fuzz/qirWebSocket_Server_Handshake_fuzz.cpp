// The server's upgrade request parsing on random bytes: the header block
// scan, the request classification helpers and the handshake parser with
// its draft third key. Split points from the first byte. The head must end
// at the same byte whatever the split; the handshake parser either parses or
// throws TqirWSException, nothing else.
#include <cstdint>
#include <string>

#include "fuzz/FuzzKit.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"
#include "websockets/server/qirWebSocket_Server_Handshake.h"

using namespace qir;

namespace {

using fuzzkit::Check;
using fuzzkit::Rng;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  // The head scan, growing the buffer as a socket would.
  const auto whole = FindHeaderBlock(in);
  Rng rng{static_cast<uint32_t>(data[0]) + 1};
  size_t have = 0;
  std::optional<TqirHeaderBlock> grown;
  while (!grown && have < in.size()) {
    have = std::min(in.size(), have + 1 + rng.Next() % 40);
    grown = FindHeaderBlock(in.substr(0, have));
  }
  Check(whole.has_value() == grown.has_value());
  if (!whole) return 0;
  Check(whole->Length == grown->Length && whole->Lines == grown->Lines);
  Check(whole->Length <= in.size());
  (void)IsBegunHTTPHead(in);

  const std::string_view rest = in.substr(whole->Length);
  try {
    TqirWSHandShakeServer hs(whole->Lines, [&](size_t count) {
      Check(count == 8);
      return std::string(rest.substr(0, std::min<size_t>(count, rest.size())));
    });
    Check(hs.FKey3.empty() || hs.FKey3.size() == 8);
    try {
      (void)SelectProtocol(hs.Protocols, "chat,superchat");
    } catch (const TqirWSException&) {
    }
    try {
      CheckOrigin("http://a.example", hs);
    } catch (const TqirWSException&) {
    }
  } catch (const TqirWSException&) {
  }
  (void)SplitBasicCredentials(rest.substr(0, std::min<size_t>(rest.size(), 200)));
  (void)URIPart(whole->Lines.empty() ? std::string_view() : std::string_view(whole->Lines[0]), 1, 2);
  return 0;
}
