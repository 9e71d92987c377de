// YAML conversion both ways on about 1 MB of small nested objects, and
// path lookups on a document of a thousand members.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/uJsonYaml.h"
#include "foundation/uXJsonObj.h"

namespace {

// Builds one JSON text and times its conversion to YAML and back, and separately times a path
// lookup in a document built in code. Inputs are made before the loops, and each conversion's rate
// counts the bytes of its own input, JSON or YAML.
std::string ManyObjects() {
  std::string s = "{\"items\":[";
  for (int i = 0; s.size() < 1000000; ++i) {
    if (i) s += ',';
    // In YAML a plain "b: c" would read as a mapping and an empty scalar as null, so these tags
    // exercise quoting.
    s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) +
         "\",\"ratio\":0.125,\"on\":true,\"tags\":[\"a\",\"b: c\",\"\"],\"sub\":{\"x\":null}}";
  }
  return s + "]}";
}

void BM_JsonToYaml(benchmark::State& State) {
  std::string json = ManyObjects();
  for (auto _ : State) benchmark::DoNotOptimize(JsonToYaml(json, 2));
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * json.size()));
}
BENCHMARK(BM_JsonToYaml)->Unit(benchmark::kMillisecond);

void BM_YamlToJson(benchmark::State& State) {
  std::string yaml = JsonToYaml(ManyObjects(), 2);
  for (auto _ : State) benchmark::DoNotOptimize(YamlToJson(yaml, 0));
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * yaml.size()));
}
BENCHMARK(BM_YamlToJson)->Unit(benchmark::kMillisecond);

void BM_GetPath(benchmark::State& State) {
  TXJsonObject doc;
  for (int i = 0; i < 1000; ++i) doc.SetPath("m" + std::to_string(i) + ".list", 1);
  auto* list = doc.GetObject("m999")->GetArray("items");
  for (int i = 0; i < 10; ++i) list->AddObject()->SetInt("v", i);
  // The path names the last of the 1000 members and the last of its ten elements, whose v is 9.
  for (auto _ : State) benchmark::DoNotOptimize(doc.GetPath("m999.items[9].v").AsInt());
}
BENCHMARK(BM_GetPath);

}  // namespace
