// Parse and write throughput of the JSON document model on (a) an
// "auth"-like message of about 5 MB, almost all one base64 string, and (b)
// about 1 MB of many small objects, (c) one object of 400k members with
// ordinary or colliding names; (a) and (b) also through the library's JSON
// model, and through nlohmann-json and RapidJSON when they are installed
// (scripts/bench installs them and runs each case in a process of its own,
// scripts/bench-compare, so that no case inherits another's heap).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "testing/CollidingNames.h"
#include "foundation/uXJsonObj.h"
#include "websockets/core/protocol/qirJSON.h"

#ifdef QIR_HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif
#ifdef QIR_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

// Compares JSON parsing and writing across several document models on the same texts. The inputs
// are built on first use from constant seeds and kept in function-local statics; each benchmark
// fetches its text by argument before its loop, so generation is not timed. Parse benchmarks build
// and drop a document in each iteration and count input bytes, while write benchmarks parse once
// and count the bytes they produce.
std::string Base64(const std::string& In) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((In.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < In.size(); i += 3) {
    // Without the casts a byte above 127 could be sign-extended and overwrite the bits of its
    // neighbours.
    unsigned v = static_cast<unsigned char>(In[i]) << 16 | static_cast<unsigned char>(In[i + 1]) << 8 |
                 static_cast<unsigned char>(In[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One or two bytes are left. The single byte "M" (0x4D) gives v = 0x4D0000, indexes 19 and 16,
  // and so "TQ=="; with two bytes the third character carries data and only one '=' follows.
  if (i < In.size()) {
    unsigned v = static_cast<unsigned char>(In[i]) << 16;
    if (i + 1 < In.size()) v |= static_cast<unsigned char>(In[i + 1]) << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < In.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

const std::string& AuthMessage() {
  static const std::string text = [] {
    std::mt19937_64 rng(1);
    // The size is a multiple of three, so the base64 is exactly 5,000,000 characters without
    // padding. Its alphabet has no character that JSON must escape, so the string can be pasted in
    // as it is.
    std::string zip(3750000, '\0');  // 5 MB of base64
    for (auto& c : zip) c = static_cast<char>(rng());
    return "{\"type\":\"auth\",\"token\":\"3f1c0a9e5b7d4e2f8a6c1b0d9e7f5a3c\",\"title\":\"TAVO Web\","
           "\"features\":{\"webauthn\":true,\"mail\":false},\"version\":\"2025.5.0\",\"zip\":\"" +
           Base64(zip) + "\"}";
  }();
  return text;
}

const std::string& SmallObjects() {
  static const std::string text = [] {
    std::mt19937 rng(2);
    std::string s = "[";
    // The size is tested before an object is added, so the text ends a little above 1,000,000
    // bytes and no object is cut.
    for (int i = 0; s.size() < 1000000; ++i) {
      if (i) s += ',';
      s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(rng() % 100000) +
           "\",\"price\":" + std::to_string(rng() % 10000) + "." + std::to_string(rng() % 100) +
           ",\"qty\":" + std::to_string(rng() % 1000) + ",\"active\":" + (rng() % 2 ? "true" : "false") +
           ",\"tags\":[\"a\",\"bb\",\"ccc\"],\"note\":null,\"ratio\":-1.25e-3}";
    }
    return s + "]";
  }();
  return text;
}

// 0 selects the long-string message; any other value selects the small objects.
const std::string& Input(int Which) { return Which == 0 ? AuthMessage() : SmallObjects(); }

void ParseXJson(benchmark::State& State) {
  const std::string& in = Input(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    // The document goes out of scope inside the loop, so its destruction is timed along with the
    // parse.
    auto doc = TXJsonBaseObject::ParseUtf8(in);
    benchmark::DoNotOptimize(doc.get());
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * in.size()));
}

void WriteXJson(benchmark::State& State) {
  const std::string& in = Input(static_cast<int>(State.range(0)));
  auto doc = TXJsonBaseObject::ParseUtf8(in);
  std::size_t n = 0;
  for (auto _ : State) {
    std::string out = doc->ToJSON();
    // The written text need not be as long as the input, so the rate uses the output's own size.
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * n));
}

// The floor for the long-string case: one copy of the input.
void CopyInput(benchmark::State& State) {
  const std::string& in = Input(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    std::string copy(in);
    benchmark::DoNotOptimize(copy.data());
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * in.size()));
}

// One object of 400k members: ordinary names (0) against names that all
// collide under an unkeyed additive hash (1), of the same length.
const std::string& NamesObject(int Which) {
  // The order of these statics matters: both texts are made from names, and the ordinary names
  // take their length from its first entry. All three are built on the first call, whichever text
  // is asked for.
  static const std::vector<std::string> names = jsontest::PairSwapNames(400000);
  static const std::string colliding = jsontest::ObjectOfNames(names);
  static const std::string ordinary = jsontest::ObjectOfNames(jsontest::OrdinaryNames(400000, names[0].size()));
  return Which == 0 ? ordinary : colliding;
}

void ParseManyNames(benchmark::State& State) {
  const std::string& in = NamesObject(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    auto doc = TXJsonBaseObject::ParseUtf8(in);
    benchmark::DoNotOptimize(doc.get());
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * in.size()));
}

void ParseLibraryJSON(benchmark::State& State) {
  const std::string& in = Input(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    qir::TqirJSON doc;
    doc.Read(in);
    // Using the count keeps the parse from looking unused to the compiler.
    benchmark::DoNotOptimize(doc.GetCount());
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * in.size()));
}

BENCHMARK(ParseXJson)->ArgName("auth5MB_small1MB")->Arg(0)->Arg(1);
BENCHMARK(ParseLibraryJSON)->ArgName("auth5MB_small1MB")->Arg(0)->Arg(1);
// Argument 0 is the ordinary text and 1 the colliding one; similar times mean that colliding names
// cost little extra.
BENCHMARK(ParseManyNames)->ArgName("ordinary_colliding")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteXJson)->ArgName("auth5MB_small1MB")->Arg(0)->Arg(1);
// Registered for the long-string message only, where copying bytes is the natural lower bound.
BENCHMARK(CopyInput)->ArgName("auth5MB_small1MB")->Arg(0);

#ifdef QIR_HAVE_NLOHMANN_JSON
void ParseNlohmann(benchmark::State& State) {
  const std::string& in = Input(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    // parse throws on malformed text, so a bad input would not pass as a fast run.
    auto doc = nlohmann::json::parse(in);
    benchmark::DoNotOptimize(&doc);
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * in.size()));
}

void WriteNlohmann(benchmark::State& State) {
  const std::string& in = Input(static_cast<int>(State.range(0)));
  auto doc = nlohmann::json::parse(in);
  std::size_t n = 0;
  for (auto _ : State) {
    std::string out = doc.dump();
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * n));
}
BENCHMARK(ParseNlohmann)->ArgName("auth5MB_small1MB")->Arg(0)->Arg(1);
BENCHMARK(WriteNlohmann)->ArgName("auth5MB_small1MB")->Arg(0)->Arg(1);
#endif

#ifdef QIR_HAVE_RAPIDJSON
void ParseRapidJson(benchmark::State& State) {
  const std::string& in = Input(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    rapidjson::Document doc;
    // This overload takes the length and leaves the source unchanged, which the shared input text
    // requires; the in-situ variant would write into it.
    doc.Parse(in.data(), in.size());
    benchmark::DoNotOptimize(&doc);
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * in.size()));
}

void WriteRapidJson(benchmark::State& State) {
  const std::string& in = Input(static_cast<int>(State.range(0)));
  rapidjson::Document doc;
  doc.Parse(in.data(), in.size());
  std::size_t n = 0;
  for (auto _ : State) {
    // A new buffer each time includes its growth in the timing, as the other writers also return a
    // new string per iteration.
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    doc.Accept(w);
    n = buf.GetSize();
    benchmark::DoNotOptimize(buf.GetString());
  }
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * n));
}
BENCHMARK(ParseRapidJson)->ArgName("auth5MB_small1MB")->Arg(0)->Arg(1);
BENCHMARK(WriteRapidJson)->ArgName("auth5MB_small1MB")->Arg(0)->Arg(1);
#endif

}  // namespace
