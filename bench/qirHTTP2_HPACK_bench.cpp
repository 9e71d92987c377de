// HPACK encode and decode of a browser's request header list (16 fields,
// cookies included): the first request of a connection (literals that fill
// the table) followed by a second one (mostly indexed). Beside it the same
// bytes through nghttp2's HPACK, when libnghttp2 is installed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "websockets/core/protocol/qirHTTP2_HPACK.h"

#ifdef QIR_HAVE_NGHTTP2
#include <nghttp2/nghttp2.h>
#endif

using namespace qir;

namespace {

// Sends the same two browser requests through HPACK encoders and decoders, starting each pass with
// empty tables so that the first block pays for its literals and the second can profit from them.
// The library's encoder produces the two blocks once, and both decoders, its own and nghttp2's,
// read those same bytes. The request runs count two items per pass and base their byte rate on the
// size of these blocks, so their figures can be set side by side. Huffman decoding of the field
// values has a run of its own.
TqirHTTP2_HeaderList BrowserRequest(const std::string& path) {
  return {
      {":method", "GET", false},
      {":authority", "app.example.com", false},
      {":scheme", "https", false},
      {":path", path, false},
      {"sec-ch-ua", "\"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"", false},
      {"sec-ch-ua-mobile", "?0", false},
      {"sec-ch-ua-platform", "\"Linux\"", false},
      {"upgrade-insecure-requests", "1", false},
      {"user-agent",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36", false},
      {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8",
       false},
      {"sec-fetch-site", "same-origin", false},
      {"sec-fetch-mode", "navigate", false},
      {"referer", "https://app.example.com/start", false},
      {"accept-encoding", "gzip, deflate, br", false},
      {"accept-language", "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7", false},
      {"cookie",
       "session=3f2a9c0e8b7d4f1a9e6c5b4a3d2f1e0c; _ga=GA1.1.1234567890.1700000000; "
       "prefs=theme%3Ddark%26lang%3Dde; csrftoken=Zk8yR2xWcHdmN0VxS3BmV0dLc2F4",
       false},
  };
}

// The second block may refer to table entries added by the first, so it can be decoded only after
// it and with the same decoder.
struct Blocks {
  std::string first, second;
  size_t bytes() const { return first.size() + second.size(); }
};

const Blocks& Encoded() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const Blocks b = [] {
    Blocks x;
    TqirHTTP2_HPACK enc;
    // One encoder for both calls; with a new one the second block would consist of first-request
    // literals again.
    enc.Encode(BrowserRequest("/index.html"), x.first);
    enc.Encode(BrowserRequest("/api/items?page=2"), x.second);
    return x;
  }();
  return b;
}

void BM_HPACK_Encode(benchmark::State& state) {
  const auto a = BrowserRequest("/index.html");
  const auto b = BrowserRequest("/api/items?page=2");
  std::string out;
  for (auto _ : state) {
    // Created inside the loop: an encoder kept from the previous pass would already know the
    // fields of the first request.
    TqirHTTP2_HPACK enc;
    out.clear();
    enc.Encode(a, out);
    enc.Encode(b, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 2);
  // Counts compressed bytes, not header text. The call comes after the loop, so building the
  // blocks is not timed here.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Encoded().bytes()));
}
BENCHMARK(BM_HPACK_Encode);

void BM_HPACK_Decode(benchmark::State& state) {
  // Fetched before the loop, which keeps the encoding out of the decode time.
  const Blocks& b = Encoded();
  TqirHTTP2_HeaderList fields;
  for (auto _ : state) {
    // The first block was encoded against an empty table, so each replay needs a decoder in that
    // state.
    TqirHTTP2_HPACK dec;
    dec.Decode(reinterpret_cast<const uint8_t*>(b.first.data()), b.first.size(), fields);
    dec.Decode(reinterpret_cast<const uint8_t*>(b.second.data()), b.second.size(), fields);
    benchmark::DoNotOptimize(fields.data());
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.bytes()));
}
BENCHMARK(BM_HPACK_Decode);

void BM_HPACK_HuffmanDecode(benchmark::State& state) {
  std::string enc;
  const auto list = BrowserRequest("/index.html");
  for (const auto& f : list) HuffmanEncode(f.FValue, enc);
  std::string out;
  for (auto _ : state) {
    out.clear();
    HuffmanDecode(reinterpret_cast<const uint8_t*>(enc.data()), enc.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate refers to the coded bytes going in, not to the longer text coming out.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(enc.size()));
}
BENCHMARK(BM_HPACK_HuffmanDecode);

#ifdef QIR_HAVE_NGHTTP2
void BM_nghttp2_Encode(benchmark::State& state) {
  // Has to outlive nvs, whose entries hold bare pointers into these strings.
  std::vector<TqirHTTP2_HeaderList> lists = {BrowserRequest("/index.html"), BrowserRequest("/api/items?page=2")};
  std::vector<std::vector<nghttp2_nv>> nvs;
  // Non-const references, since nghttp2_nv wants writable pointers and data() of a const string
  // gives none.
  for (auto& l : lists) {
    std::vector<nghttp2_nv> v;
    for (auto& f : l)
      v.push_back({reinterpret_cast<uint8_t*>(f.FName.data()), reinterpret_cast<uint8_t*>(f.FValue.data()),
                   f.FName.size(), f.FValue.size(), NGHTTP2_NV_FLAG_NONE});
    nvs.push_back(std::move(v));
  }
  std::vector<uint8_t> buf(8192);
  for (auto _ : state) {
    nghttp2_hd_deflater* d = nullptr;
    // 4096 bytes is HPACK's default table size, which the inflater below starts with as well.
    nghttp2_hd_deflate_new(&d, 4096);
    for (auto& v : nvs) {
      // The same deflater takes both lists, so the second can be indexed. Each call overwrites
      // buf, as only the length is used.
      const auto n = nghttp2_hd_deflate_hd(d, buf.data(), buf.size(), v.data(), v.size());
      benchmark::DoNotOptimize(n);
    }
    nghttp2_hd_deflate_del(d);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Encoded().bytes()));
}
BENCHMARK(BM_nghttp2_Encode);

void BM_nghttp2_Decode(benchmark::State& state) {
  const Blocks& b = Encoded();
  for (auto _ : state) {
    nghttp2_hd_inflater* inf = nullptr;
    nghttp2_hd_inflate_new(&inf);
    for (const std::string* block : {&b.first, &b.second}) {
      auto* in = reinterpret_cast<const uint8_t*>(block->data());
      size_t left = block->size();
      // One call delivers at most one field, so the loop runs until the inflater reports the end
      // of the block.
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        // The last argument, 1, says that the input holds the rest of the block. The result is the
        // number of bytes consumed, or negative on an error, so it is tested before it moves the
        // pointer.
        const auto rv = nghttp2_hd_inflate_hd2(inf, &nv, &flags, in, left, 1);
        if (rv < 0) {
          state.SkipWithError("nghttp2 inflate failed");
          break;
        }
        in += rv;
        left -= static_cast<size_t>(rv);
        if (flags & NGHTTP2_HD_INFLATE_EMIT) benchmark::DoNotOptimize(nv.value);
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          // Readies the inflater for another block while keeping its dynamic table, which the
          // second block depends on.
          nghttp2_hd_inflate_end_headers(inf);
          break;
        }
        // With the input used up and no field delivered, further calls could make no progress, so
        // this ends the loop.
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
      }
    }
    nghttp2_hd_inflate_del(inf);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.bytes()));
}
BENCHMARK(BM_nghttp2_Decode);
#endif

}  // namespace
