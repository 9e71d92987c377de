// The WebSocket frame engine in memory: unmasking and UTF-8 checks of 64 KiB
// payloads, and frames per second of 16-byte messages read and written
// (with the allocations each frame costs).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>

#include "websockets/core/protocol/qirWebSocket_Frame.h"

namespace {

// Times the frame code on input held in memory, with each payload or wire text built before the
// timed loop. The global operator new below is replaced to count allocations in this variable, and
// the two 16-byte benchmarks read it before and after their work, so that only the difference is
// charged to a frame. Checks gather results over the whole run and report an error after the loop,
// which keeps reporting out of the timing.
std::atomic<uint64_t> g_allocs{0};

}  // namespace

// malloc may return null for size 0, which would look like exhaustion here, so a request for 0
// bytes asks for 1. The default array form calls this function too and is counted with it.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both delete forms must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qir;

constexpr size_t k64K = 64 * 1024;

// Appends only whole units and pads with 'a', so no multi-byte character is cut at the end. The
// 12-byte emoji unit fits 5461 times into 65536 bytes, which gives 65532, and four 'a' fill the
// rest. The unit must not be empty, or the first loop would not end.
std::string Repeat(std::string_view unit, size_t n) {
  std::string s;
  while (s.size() + unit.size() <= n) s += unit;
  while (s.size() < n) s += 'a';
  return s;
}

void BM_Unmask64K(benchmark::State& state) {
  std::string data(k64K, 'x');
  const std::array<uint8_t, 4> key{0x37, 0xfa, 0x21, 0x3d};
  const size_t offset = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // WebSocket masking is an XOR, so each pass reverses the one before and the buffer needs no
    // reset. Argument 1 starts one byte further in, to time a shifted start address on 65535
    // bytes.
    MaskPayload(reinterpret_cast<uint8_t*>(data.data()) + offset, k64K - offset, key, 0);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (k64K - offset)));
}
BENCHMARK(BM_Unmask64K)->Arg(0)->Arg(1);

// The ceiling for the two above: copying the same bytes once.
void BM_Memcpy64K(benchmark::State& state) {
  std::string from(k64K, 'x'), to(k64K, '\0');
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), k64K);
    benchmark::DoNotOptimize(to.data());
    // Makes the compiler assume the copied bytes are read, so it cannot drop the copy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k64K));
}
BENCHMARK(BM_Memcpy64K);

void UTF8(benchmark::State& state, std::string_view unit) {
  const std::string text = Repeat(unit, k64K);
  bool ok = true;
  for (auto _ : state) {
    // A single refusal keeps ok false for the rest of the run.
    ok &= IsValidUTF8(text);
    benchmark::DoNotOptimize(ok);
  }
  if (!ok) state.SkipWithError("refused");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void BM_UTF8_ASCII64K(benchmark::State& s) { UTF8(s, "The quick brown fox jumps over the lazy dog. {\"id\":42} "); }
void BM_UTF8_German64K(benchmark::State& s) { UTF8(s, "Grüße aus Köln, schöne Straße und übermäßig viel Text. "); }
void BM_UTF8_Cyrillic64K(benchmark::State& s) { UTF8(s, "Съешь же ещё этих мягких французских булок"); }
void BM_UTF8_CJK64K(benchmark::State& s) { UTF8(s, "日本語のテキストと中文文本"); }
void BM_UTF8_Emoji64K(benchmark::State& s) { UTF8(s, "😀🚀𝄞"); }
BENCHMARK(BM_UTF8_ASCII64K);
BENCHMARK(BM_UTF8_German64K);
BENCHMARK(BM_UTF8_Cyrillic64K);
BENCHMARK(BM_UTF8_CJK64K);
BENCHMARK(BM_UTF8_Emoji64K);

// A buffer of 1024 masked 16-byte text frames read by one reader.
void BM_ReadFrames16(benchmark::State& state) {
  constexpr int kFrames = 1024;
  std::string wire, frame;
  for (int i = 0; i < kFrames; ++i) {
    BuildFrame(frame, TOpcode::opText, false, false, true, "0123456789abcdef");
    wire += frame;
  }
  wsframe::TqirWSReaderOptions opt;
  opt.ValidateUTF8 = state.range(0) != 0;
  // One reader serves all iterations, so its construction stays outside the timing and the count.
  wsframe::TqirWSFrameReader reader(opt);
  uint64_t messages = 0, allocs = 0;
  for (auto _ : state) {
    const uint64_t a0 = g_allocs.load(std::memory_order_relaxed);
    std::string_view in = wire;
    wsframe::TqirWSReadEvent ev;
    for (;;) {
      // Read returns how many bytes it took; dropping them leaves the next call at the first
      // unread byte. None ends the pass.
      in.remove_prefix(reader.Read(in, ev));
      if (ev.Kind == ev.None) break;
      messages += ev.Kind == ev.Message;
    }
    allocs += g_allocs.load(std::memory_order_relaxed) - a0;
  }
  // Each pass must yield 1024 messages; any other total would falsify both the rate and the
  // allocations per frame.
  if (messages != state.iterations() * kFrames) state.SkipWithError("messages lost");
  state.SetItemsProcessed(static_cast<int64_t>(messages));
  state.counters["allocs/frame"] = static_cast<double>(allocs) / static_cast<double>(messages);
}
BENCHMARK(BM_ReadFrames16)->ArgName("utf8")->Arg(0)->Arg(1);

// 16-byte frames written into a kept buffer; arg 1: masked (client side).
void BM_WriteFrames16(benchmark::State& state) {
  const bool masked = state.range(0) != 0;
  std::string frame;
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t a0 = g_allocs.load(std::memory_order_relaxed);
    BuildFrame(frame, TOpcode::opText, false, false, masked, "0123456789abcdef");
    benchmark::DoNotOptimize(frame.data());
    allocs += g_allocs.load(std::memory_order_relaxed) - a0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["allocs/frame"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WriteFrames16)->ArgName("masked")->Arg(0)->Arg(1);

// One masked 64 KiB binary frame read whole, in 16 KiB reads.
void BM_ReadFrame64K(benchmark::State& state) {
  std::string frame;
  BuildFrame(frame, TOpcode::opBinary, false, false, true, std::string(k64K, 'z'));
  wsframe::TqirWSFrameReader reader;
  for (auto _ : state) {
    std::string_view in = frame;
    wsframe::TqirWSReadEvent ev;
    // Input may run out while events are still due, so Read is called with an empty view until it
    // reports None. The frame has 65550 bytes (2 of header, 8 of length, 4 of key, 65536 of
    // payload), so four full steps of 16384 leave 14 for a fifth.
    while (!in.empty() || ev.Kind != ev.None) {
      const size_t step = std::min<size_t>(in.size(), 16384);
      in.remove_prefix(reader.Read(in.substr(0, step), ev));
      if (in.empty() && ev.Kind == ev.None) break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ReadFrame64K);

}  // namespace
