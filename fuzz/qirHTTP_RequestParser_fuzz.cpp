// The HTTP/1.x request parser on random bytes: limits from the first byte,
// split points from the second, the rest is the wire (several requests may
// follow each other). The parser must stop at the same bytes with the same
// heads and bodies whatever the split, never take more than it is given, and
// end a head where the shared head scan ends it.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzKit.h"
#include "platform/http/HttpParser.h"

namespace {

using fuzzkit::Check;
using fuzzkit::Rng;

std::vector<std::string> Parse(const plat::HttpLimits& limits, std::string_view in, uint32_t seed) {
  plat::HttpRequestParser p(limits);
  Rng rng{seed | 1};
  std::vector<std::string> out;
  size_t pos = 0, start = 0;
  while (pos < in.size()) {
    const size_t chunk = seed == 0 ? in.size() - pos : std::min<size_t>(in.size() - pos, 1 + rng.Next() % 40);
    std::string_view piece = in.substr(pos, chunk);
    while (true) {
      const auto r = p.put(piece);
      Check(r.consumed <= piece.size());
      pos += r.consumed;
      piece.remove_prefix(r.consumed);
      using S = plat::HttpRequestParser::State;
      if (r.state == S::need_more) {
        Check(piece.empty());
        break;
      }
      if (r.state == S::error) {
        out.push_back("error:" + std::to_string(p.error_status()));
        return out;
      }
      if (r.state == S::head_done) {
        const auto& h = p.head();
        std::string e = "head:" + std::to_string(pos) + ":" + h.request_line;
        for (const auto& f : h.headers) e += "|" + f.name + "=" + f.value;
        out.push_back(e);
        // The shared head scan ends this head at the same byte, blank lines
        // before the request line aside.
        std::string_view head = in.substr(start, pos - start);
        while (!head.empty() && (head[0] == '\n' || (head.size() > 1 && head[0] == '\r' && head[1] == '\n')))
          head.remove_prefix(head[0] == '\n' ? 1 : 2);
        Check(plat::request_head_size(head) == head.size());
        continue;
      }
      // done
      out.push_back("done:" + std::to_string(pos) + ":" + p.take_body());
      p.reset();
      start = pos;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const uint32_t seed = data[1] + 1;
  const std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  plat::HttpLimits limits;
  if (flags & 1) {
    limits.max_request_line = 64;
    limits.max_header_bytes = 256;
    limits.max_header_count = 4;
  }
  if (flags & 2) limits.max_body = 32;
  Check(Parse(limits, in, 0) == Parse(limits, in, seed));
  return 0;
}
