// Lock and connection-cache costs of the qir core.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "websockets/core/base/qirBase_Queues.h"

namespace {

struct BenchConn : qir::TqirTCPConnection {
  bool GetActive() override { return true; }
  qir::TwsIPVersion GetIPVersion() override { return qir::TwsIPVersion::ipV4; }
};

void BM_CriticalSectionAcquireRelease(benchmark::State& state) {
  qir::TqirCriticalSection cs;
  for (auto _ : state) {
    cs.Acquire();
    cs.Release();
  }
}
BENCHMARK(BM_CriticalSectionAcquireRelease);

// Look-ups by Guid in the server's connection cache (16 buckets by the first
// hex digit, a FIFO cache of 100 per bucket). Arg: connections held.
void BM_ConnectionCacheLookUp(benchmark::State& state) {
  qir::TqirCacheQueueListConnections cache;
  cache.SetCacheSize(100);
  cache.SetGroupLevel(1);
  std::vector<std::shared_ptr<BenchConn>> conns;
  for (int i = 0; i < state.range(0); ++i) {
    conns.push_back(std::make_shared<BenchConn>());
    auto item = std::make_shared<qir::TqirQueueItemConnection>();
    item->SetConnection(conns.back());
    cache.AddItem(item);
  }
  std::vector<std::string> hot;  // a few connections asked for again and again
  for (int i = 0; i < 8 && i < state.range(0); ++i) hot.push_back(conns[i * 7 % conns.size()]->Guid());
  size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(cache.GetConnection(hot[n++ % hot.size()]));
}
BENCHMARK(BM_ConnectionCacheLookUp)->Arg(100)->Arg(10000);

}  // namespace
