// Hot library helpers: base64/base64url, JSON escaping and hex.
//   cmake -S . -B build-bench -G Ninja -DQIR_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target helpers_bench && build-bench/bench/helpers_bench
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace {

// Measures the encoding, escaping and hashing helpers one at a time. Each benchmark builds its
// input before the timed loop, so only the helper's own work is timed, and DoNotOptimize keeps the
// unused result from being removed. Byte rates refer to the input of the measured call, which for
// the decoders is the encoded text and not the bytes it yields. The generator has a fixed seed, so
// each run sees the same data.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Typical JSON payload text: mostly ASCII with quotes, slashes and some
// accented letters (the gateway relays German texts).
std::string MixedText(size_t n) {
  static const std::string pieces[] = {"Sehr geehrte ",
                                       "Gr\xC3\xBC\xC3\x9F"
                                       "e ",
                                       "\"id\":",
                                       "https://x/y ",
                                       "M\xC3\xBCller\n",
                                       "plain ascii words "};
  std::string s;
  // Cycles through the six pieces until at least n bytes are there; the resize then cuts to
  // exactly n, possibly in the middle of a two-byte letter.
  for (size_t i = 0; s.size() < n; ++i) s += pieces[i % 6];
  s.resize(n);
  return qir::UTF8BytesToString(qir::AsBytes(s));  // no cut sequence at the end
}

void BM_EncodeBase64(benchmark::State& st) {
  const std::string in = RandomBytes(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(qir::EncodeBase64(in, true));
  st.SetBytesProcessed(st.iterations() * in.size());
}
// 24 bytes divide evenly into base64's groups of three; 1024 and 65536 each leave one byte over,
// so the end-of-input case is measured too.
BENCHMARK(BM_EncodeBase64)->Arg(24)->Arg(1024)->Arg(64 << 10);

void BM_DecodeBase64Bytes(benchmark::State& st) {
  const std::string enc = qir::EncodeBase64(RandomBytes(st.range(0)), true);
  for (auto _ : st) benchmark::DoNotOptimize(qir::DecodeBase64Bytes(enc));
  st.SetBytesProcessed(st.iterations() * enc.size());
}
BENCHMARK(BM_DecodeBase64Bytes)->Arg(24)->Arg(1024)->Arg(64 << 10);

void BM_EncodeBase64Url(benchmark::State& st) {
  const std::string in = RandomBytes(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(qir::EncodeBase64Url(qir::AsBytes(in)));
  st.SetBytesProcessed(st.iterations() * in.size());
}
BENCHMARK(BM_EncodeBase64Url)->Arg(32)->Arg(1024)->Arg(64 << 10);

void BM_DecodeBase64Url(benchmark::State& st) {
  const std::string enc = qir::EncodeBase64Url(qir::AsBytes(RandomBytes(st.range(0))));
  for (auto _ : st) benchmark::DoNotOptimize(qir::DecodeBase64Url(enc));
  st.SetBytesProcessed(st.iterations() * enc.size());
}
BENCHMARK(BM_DecodeBase64Url)->Arg(32)->Arg(1024)->Arg(64 << 10);

void BM_EscapeJsonAscii(benchmark::State& st) {
  // Nothing in this text needs an escape, so this is the cost of passing text through; the mixed
  // benchmark adds quotes, newlines and non-ASCII letters.
  const std::string in(st.range(0), 'a');
  for (auto _ : st) benchmark::DoNotOptimize(qir::EscapeJsonString(in));
  st.SetBytesProcessed(st.iterations() * in.size());
}
BENCHMARK(BM_EscapeJsonAscii)->Arg(64)->Arg(4096)->Arg(64 << 10);

void BM_EscapeJsonMixed(benchmark::State& st) {
  const std::string in = MixedText(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(qir::EscapeJsonString(in));
  // Uses the real length of the text, since MixedText may return a length other than the one asked
  // for.
  st.SetBytesProcessed(st.iterations() * in.size());
}
BENCHMARK(BM_EscapeJsonMixed)->Arg(64)->Arg(4096)->Arg(64 << 10);

void BM_BytesToHex(benchmark::State& st) {
  const std::string in = RandomBytes(st.range(0));
  for (auto _ : st) benchmark::DoNotOptimize(qir::BytesToHex(qir::AsBytes(in)));
  st.SetBytesProcessed(st.iterations() * in.size());
}
BENCHMARK(BM_BytesToHex)->Arg(16)->Arg(1024)->Arg(64 << 10);

void BM_HexToBytes(benchmark::State& st) {
  const std::string hex = qir::BytesToHex(qir::AsBytes(RandomBytes(st.range(0))));
  for (auto _ : st) benchmark::DoNotOptimize(qir::HexToBytes(hex));
  // Counts hex digits, two per decoded byte: the argument 1024 gives 2048 bytes per iteration.
  st.SetBytesProcessed(st.iterations() * hex.size());
}
BENCHMARK(BM_HexToBytes)->Arg(16)->Arg(1024)->Arg(64 << 10);

void BM_AcceptKey(benchmark::State& st) {
  // The client key and the fixed GUID of the WebSocket handshake, already joined, so the
  // concatenation is not timed.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The 20-byte SHA-1 digest becomes 40 hex digits and then 28 base64 characters.
  for (auto _ : st) benchmark::DoNotOptimize(qir::HexToBase64(qir::BytesToHex(qir::SHA1Bytes(qir::AsBytes(key)))));
}
BENCHMARK(BM_AcceptKey);

}  // namespace
