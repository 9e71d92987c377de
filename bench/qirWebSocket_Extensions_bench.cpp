// permessage-deflate through the extension set (what the frame engine calls
// per message) beside bare zlib on the same messages in the same run:
// compress and inflate of 200-byte JSON messages and 64 KiB messages, with
// and without context take-over. BM_MemoryPerConnection reports the heap a
// connection holds for compression.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "websockets/core/protocol/qirWebSocket_Extensions.h"

namespace {

using namespace qir;

// Similar messages as a web application sends them: JSON records that differ
// in a few fields.
std::vector<std::string> Messages(size_t size, size_t count) {
  std::vector<std::string> out;
  for (size_t m = 0; m < count; ++m) {
    std::string s;
    for (size_t i = 0; s.size() < size; ++i) {
      s += "{\"seq\":" + std::to_string(m * 1000 + i) + ",\"type\":\"update\",\"user\":\"user" +
           std::to_string((m + i) % 37) + "\",\"text\":\"status " + std::to_string((m * 7 + i * 13) % 101) +
           "\",\"ok\":true},";
    }
    s.resize(size);
    out.push_back(std::move(s));
  }
  return out;
}

const std::vector<std::string>& Data(size_t size) {
  static const std::vector<std::string> small = Messages(200, 256);
  static const std::vector<std::string> large = Messages(64 * 1024, 32);
  return size == 200 ? small : large;
}

std::string Offer(bool context) {
  return context ? "permessage-deflate; client_max_window_bits"
                 : "permessage-deflate; client_max_window_bits; server_no_context_takeover; "
                   "client_no_context_takeover";
}

std::unique_ptr<TqirWSExtensions> Connection(bool context) {
  auto set = std::make_unique<TqirWSExtensions>();
  set->SetMode(TwsApplicationMode::appServer);
  set->PerMessage_Deflate.Enabled = true;
  set->DecodeExtensions(Offer(context));
  return set;
}

// Bare zlib with the same settings: level 1, window 15, memory level 9, one
// stream flushed per message; reset per message without context.
struct ZDeflate {
  z_stream z{};
  std::string out;
  ZDeflate() { deflateInit2(&z, 1, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY); }
  ~ZDeflate() { deflateEnd(&z); }
  size_t Compress(const std::string& in, bool context) {
    out.resize(deflateBound(&z, in.size()) + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    const size_t n = out.size() - z.avail_out - 4;
    if (!context) deflateReset(&z);
    return n;
  }
};

struct ZInflate {
  z_stream z{};
  std::string in;
  std::string out = std::string(1 << 20, '\0');
  ZInflate() { inflateInit2(&z, -15); }
  ~ZInflate() { inflateEnd(&z); }
  size_t Inflate(const std::string& payload, bool context) {
    in.assign(payload).append("\x00\x00\xff\xff", 4);
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_SYNC_FLUSH);
    if (!context) inflateReset(&z);
    return out.size() - z.avail_out;
  }
};

// The compressed stream of all messages in order, as a peer with the same
// context choice sends it.
std::vector<std::string> Payloads(size_t size, bool context) {
  ZDeflate d;
  std::vector<std::string> out;
  for (const auto& m : Data(size)) {
    const size_t n = d.Compress(m, context);
    out.push_back(d.out.substr(0, n));
  }
  return out;
}

void Report(benchmark::State& state, size_t size, size_t wire) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["ratio"] = static_cast<double>(wire) / static_cast<double>(size);
}

void BM_Compress(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool context = state.range(1) != 0;
  const auto& data = Data(size);
  auto set = Connection(context);
  size_t i = 0, wire = 0;
  // The frame engine's message buffer is kept from message to message.
  plat::MemoryStream s;
  for (auto _ : state) {
    const std::string& m = data[i++ % data.size()];
    s.clear();
    s.write(m.data(), m.size());
    s.seek(0);
    set->WriteStream(s);
    wire = s.size();
    benchmark::DoNotOptimize(s.bytes().data());
  }
  Report(state, size, wire);
}

void BM_CompressZlib(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool context = state.range(1) != 0;
  const auto& data = Data(size);
  ZDeflate d;
  size_t i = 0, wire = 0;
  for (auto _ : state) {
    wire = d.Compress(data[i++ % data.size()], context);
    benchmark::DoNotOptimize(d.out.data());
  }
  Report(state, size, wire);
}

void BM_Inflate(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool context = state.range(1) != 0;
  const auto payloads = Payloads(size, context);
  auto set = Connection(context);
  size_t i = 0;
  plat::MemoryStream s;
  for (auto _ : state) {
    if (i == payloads.size()) {
      // The context stream starts again on a new connection.
      state.PauseTiming();
      set = Connection(context);
      i = 0;
      state.ResumeTiming();
    }
    set->DecodeHeader(0xC1);
    s.clear();
    s.write(payloads[i].data(), payloads[i].size());
    s.seek(0);
    ++i;
    if (!set->ReadStream(s, 64u << 20) || s.size() != size) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(s.bytes().data());
  }
  Report(state, size, payloads[0].size());
}

void BM_InflateZlib(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool context = state.range(1) != 0;
  const auto payloads = Payloads(size, context);
  auto z = std::make_unique<ZInflate>();
  size_t i = 0;
  for (auto _ : state) {
    if (i == payloads.size()) {
      state.PauseTiming();
      z = std::make_unique<ZInflate>();
      i = 0;
      state.ResumeTiming();
    }
    if (z->Inflate(payloads[i++], context) != size) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(z->out.data());
  }
  Report(state, size, payloads[0].size());
}

// Args: message size, context take-over (1) or not (0).
#define QIR_DEFLATE_ARGS ArgsProduct({{200, 64 * 1024}, {1, 0}})
BENCHMARK(BM_Compress)->QIR_DEFLATE_ARGS;
BENCHMARK(BM_CompressZlib)->QIR_DEFLATE_ARGS;
BENCHMARK(BM_Inflate)->QIR_DEFLATE_ARGS;
BENCHMARK(BM_InflateZlib)->QIR_DEFLATE_ARGS;

// Heap held per connection for compression (the gateway's settings: windows
// 15, memory level 9). Arg: 0 negotiated and idle, 1 after one message sent,
// 2 after one received, 3 after one each way.
void BM_MemoryPerConnection(benchmark::State& state) {
  const bool sent = (state.range(0) & 1) != 0;
  const bool received = (state.range(0) & 2) != 0;
  constexpr size_t kConnections = 64;
  const std::string payload = Payloads(200, true)[0];
  double perConnection = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<TqirWSExtensions>> sets;
    const size_t before = mallinfo2().uordblks;
    for (size_t c = 0; c < kConnections; ++c) {
      auto set = Connection(true);
      if (sent) {
        plat::MemoryStream out(Data(200)[c]);
        set->WriteStream(out);
      }
      if (received) {
        set->DecodeHeader(0xC1);
        plat::MemoryStream in(payload);
        set->ReadStream(in);
      }
      sets.push_back(std::move(set));
    }
    const size_t after = mallinfo2().uordblks;
    perConnection = static_cast<double>(after - before) / kConnections;
  }
  state.counters["bytes_per_connection"] = perConnection;
}
BENCHMARK(BM_MemoryPerConnection)->DenseRange(0, 3)->Iterations(3);

}  // namespace
