// Small pieces the fuzz targets share: a check that aborts (libFuzzer reports
// the input) and a tiny deterministic generator for split points.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace fuzzkit {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// xorshift32; the seed must not be 0.
struct Rng {
  uint32_t s;
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

}  // namespace fuzzkit
