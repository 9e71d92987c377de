// Member names for hash-flooding tests and benchmarks.
//
// PairSwapNames: every name is a row of 2-byte pairs, each pair written as
// "xy" or "yx"; the pairs differ from name to name only in their order of
// bytes. Any hash that only adds byte values within aligned blocks of even
// length (whatever it does between blocks, whatever its fixed seed) gives
// all of them one value. AdditiveBlockHash is such a hash: the JSON reader's
// fast name hash, the only one it had before it learnt to switch to a keyed
// hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/uXJsonObj_Text.h"

namespace jsontest {

// The reader's fast name hash, under which every PairSwapNames name collides.
inline std::uint32_t AdditiveBlockHash(std::string_view S) { return xjson::NameFastHash(S); }

// Count names of 2 * ceil(log2(count)) bytes (letters only).
inline std::vector<std::string> PairSwapNames(std::size_t Count) {
  std::size_t pairs = 1;
  while ((std::size_t{1} << pairs) < Count) ++pairs;
  std::vector<std::string> out;
  out.reserve(Count);
  for (std::size_t n = 0; n < Count; ++n) {
    std::string s;
    for (std::size_t i = 0; i < pairs; ++i) {
      const char a = static_cast<char>('a' + i % 26), b = static_cast<char>('A' + (i * 7 + 3) % 26);
      if (n >> i & 1) {
        s += b;
        s += a;
      } else {
        s += a;
        s += b;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Count distinct random letter names of the given length.
inline std::vector<std::string> OrdinaryNames(std::size_t Count, std::size_t Length, unsigned Seed = 7) {
  std::mt19937 rng(Seed);
  std::vector<std::string> out;
  out.reserve(Count);
  for (std::size_t n = 0; n < Count; ++n) {
    std::string s(Length, 'a');
    for (auto& c : s) c = static_cast<char>((rng() % 2 ? 'a' : 'A') + rng() % 26);
    out.push_back(std::move(s));
  }
  return out;
}

// {"name":0,...} in the order given.
inline std::string ObjectOfNames(const std::vector<std::string>& Names) {
  std::string s = "{";
  for (std::size_t i = 0; i < Names.size(); ++i) {
    if (i) s += ',';
    s += '"';
    s += Names[i];
    s += "\":0";
  }
  return s + "}";
}

}  // namespace jsontest
