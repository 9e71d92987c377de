// The HPACK decoder on random bytes. Byte 0: table size and Huffman choice,
// byte 1: split seed; then blocks, each a length byte and that many bytes.
// Decoding a block whole and split at random points, a field at a time or
// all fields of each piece at once, gives the same fields or the same error;
// decoded fields re-encode and decode to themselves; the decoder's table never
// exceeds its maximum.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzKit.h"
#include "websockets/core/protocol/qirHTTP2_HPACK.h"

using namespace qir;

namespace {

using fuzzkit::Check;
using fuzzkit::Rng;

struct Result {
  std::vector<std::vector<std::pair<std::string, std::string>>> blocks;
  std::string error;
  bool operator==(const Result&) const = default;
};

Result Run(const std::vector<std::string>& blocks, uint32_t table, uint32_t seed, bool atOnce = false) {
  TqirHTTP2_HPACK dec;
  dec.SetInitialTableSize(table);
  dec.SetMaxHeaderListSize(4096);
  Rng rng{seed | 1};
  Result r;
  try {
    for (const auto& b : blocks) {
      const auto* p = reinterpret_cast<const uint8_t*>(b.data());
      size_t n = b.size();
      std::vector<std::pair<std::string, std::string>> fields;
      dec.BeginBlock();
      while (n > 0) {
        const size_t piece = seed == 0 ? n : std::min<size_t>(n, 1 + rng.Next() % 7);
        if (atOnce) {
          TqirHTTP2_HeaderList list;
          dec.DecodeFields(p, piece, list);
          for (const auto& f : list) fields.emplace_back(f.FName, f.FValue);
          p += piece;
          n -= piece;
          Check(dec.GetDynamicTableUsedSize() <= dec.GetDynamicTableSize());
          continue;
        }
        const size_t used = dec.Decode(p, piece);
        Check(used <= piece);
        p += used;
        n -= used;
        if (dec.FieldReady()) {
          auto f = dec.TakeField();
          fields.emplace_back(f.FName, f.FValue);
        } else {
          Check(used == piece);
        }
        Check(dec.GetDynamicTableUsedSize() <= dec.GetDynamicTableSize());
      }
      dec.EndBlock();
      r.blocks.push_back(std::move(fields));
    }
  } catch (const TqirHTTP2Exception& e) {
    Check(e.ErrorCode == h2erCOMPRESSION_ERROR);
    r.error = e.what();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t kTables[] = {0, 64, 256, 4096};
  const uint32_t table = kTables[data[0] & 3];
  const auto strategy = static_cast<TqirHPackHuffmanStrategy>((data[0] >> 2) % 3);
  std::vector<std::string> blocks;
  for (size_t i = 2; i < size;) {
    const size_t len = std::min<size_t>(data[i], size - i - 1);
    blocks.emplace_back(reinterpret_cast<const char*>(data + i + 1), len);
    i += 1 + len;
  }
  const Result whole = Run(blocks, table, 0);
  Check(Run(blocks, table, data[1] + 1u) == whole);
  Check(Run(blocks, table, 0, true) == whole);
  Check(Run(blocks, table, data[1] + 1u, true) == whole);

  // What decoded re-encodes and decodes to the same fields.
  TqirHTTP2_HPACK enc, dec;
  enc.SetInitialTableSize(table);
  dec.SetInitialTableSize(table);
  dec.SetMaxHeaderListSize(1 << 20);
  enc.FHuffmanStrategy = strategy;
  for (const auto& fields : whole.blocks) {
    TqirHTTP2_HeaderList list;
    for (const auto& [n, v] : fields) list.push_back({n, v, false});
    std::string block;
    enc.Encode(list, block);
    TqirHTTP2_HeaderList back;
    dec.Decode(reinterpret_cast<const uint8_t*>(block.data()), block.size(), back);
    Check(back == list);
    Check(dec.GetDynamicTableUsedSize() == enc.GetDynamicTableUsedSize());
  }

  // Huffman coding of the raw bytes round-trips.
  const std::string raw(reinterpret_cast<const char*>(data), size);
  std::string h, back;
  HuffmanEncode(raw, h);
  Check(h.size() == HuffmanEncodedLength(raw));
  HuffmanDecode(reinterpret_cast<const uint8_t*>(h.data()), h.size(), back);
  Check(back == raw);
  return 0;
}
