// Session list: creating a session in a full list (each creation ends the
// longest idle session) and finding one, at 1k, 100k and 1M sessions. The
// rate should not depend on the list's size.
//   cmake -S . -B build-bench -G Ninja -DQIR_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target HttpSession_bench && build-bench/bench/HttpSession_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http/HttpSession.h"

namespace {

void BM_CreateInFullList(benchmark::State& st) {
  const auto n = static_cast<size_t>(st.range(0));
  plat::HttpSessionList list(std::chrono::hours(1), n);
  for (size_t i = 0; i < n; ++i) list.create("10.0.0.1");
  for (auto _ : st) benchmark::DoNotOptimize(list.create("10.0.0.2"));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CreateInFullList)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_FindAndTouch(benchmark::State& st) {
  const auto n = static_cast<size_t>(st.range(0));
  plat::HttpSessionList list(std::chrono::hours(1), n);
  std::vector<std::string> ids;
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i) ids.push_back(list.create("10.0.0.1")->id());
  size_t next = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(list.find(ids[next]));
    next = (next + 7919) % n;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_FindAndTouch)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
