// The HTTP/2 frame reader in the server role: a connection's worth of
// browser requests (HEADERS with a 16-field block, the first ones literal,
// later ones mostly indexed) and one 1 MiB upload in 16 KiB DATA frames;
// and the writer sending a 1 MiB response under flow control.
#include <benchmark/benchmark.h>

#include <string>

#include "websockets/core/protocol/qirHTTP2_Frame.h"
#include "websockets/core/protocol/qirHTTP2_Helpers.h"

using namespace qir;

namespace {

// Assembles raw HTTP/2 frames and feeds them to the frame reader in the server role; the last run
// also joins a writer to it and sends a response. HPACK state carries over from one header block
// to the next, so blocks must be read in the order they were encoded, by a reader whose table
// starts empty. That is why each pass makes a new reader. The read runs prepare their bytes before
// the loop, and callbacks check that everything arrived, so a run that loses data is reported as
// an error.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  // The frame header takes 9 bytes: 24-bit length, type, flags and stream identifier. The length
  // counts the payload alone.
  AppendIntBE(out, static_cast<uint32_t>(payload.size()), 3);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  AppendIntBE(out, stream);
  out += payload;
  return out;
}

// Only the path depends on i, so later blocks can refer to the table for the other fields.
TqirHTTP2_HeaderList Request(int i) {
  return {{":method", "GET", false},
          {":authority", "app.example.com", false},
          {":scheme", "https", false},
          {":path", "/static/asset-" + std::to_string(i) + ".js", false},
          {"sec-ch-ua", "\"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"", false},
          {"sec-ch-ua-mobile", "?0", false},
          {"sec-ch-ua-platform", "\"Linux\"", false},
          {"user-agent",
           "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36", false},
          {"accept", "*/*", false},
          {"sec-fetch-site", "same-origin", false},
          {"sec-fetch-mode", "no-cors", false},
          {"sec-fetch-dest", "script", false},
          {"referer", "https://app.example.com/", false},
          {"accept-encoding", "gzip, deflate, br", false},
          {"accept-language", "de-DE,de;q=0.9,en;q=0.8", false},
          {"cookie", "session=3f2a9c0e8b7d4f1a9e6c5b4a3d2f1e0c; prefs=theme%3Ddark", false}};
}

void BM_HTTP2_ReadRequests(benchmark::State& state) {
  const int n = 100;
  std::string wire;
  TqirHTTP2_HPACK enc;
  for (int i = 0; i < n; ++i) {
    std::string block;
    enc.Encode(Request(i), block);
    // Type 1 is HEADERS, and 0x5 combines END_STREAM with END_HEADERS, so one frame is a whole
    // request. Client streams have odd numbers: i = 0, 1, 2 give 1, 3, 5.
    wire += Frame(1, 0x5, static_cast<uint32_t>(2 * i + 1), block);
  }
  for (auto _ : state) {
    TqirHTTP2_Frame reader(Th2FrameRole::h2frServerRead);
    int got = 0;
    reader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse&) { ++got; };
    reader.ReadBytes(wire);
    if (got != n) state.SkipWithError("requests lost");
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_HTTP2_ReadRequests);

void BM_HTTP2_ReadUpload(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::string wire;
  TqirHTTP2_HPACK enc;
  std::string block;
  TqirHTTP2_HeaderList req = Request(0);
  // Relies on :method being the first entry of Request.
  req[0].FValue = "POST";
  enc.Encode(req, block);
  // END_HEADERS without END_STREAM, because the body is still to come.
  wire += Frame(1, 0x4, 1, block);
  const std::string data(16384, 'd');
  const size_t total = 1 << 20;
  // 1 MiB makes 64 DATA frames; only the last, at sent = 1032192, carries END_STREAM.
  for (size_t sent = 0; sent < total; sent += 16384) wire += Frame(0, sent + 16384 >= total ? 1 : 0, 1, data);
  for (auto _ : state) {
    TqirHTTP2_Frame reader(Th2FrameRole::h2frServerRead);
    TqirHTTP2Settings local;
    // The largest window HTTP/2 permits. The default of 65535 is far smaller than the 1 MiB body.
    local.InitialWindowSize = 2147483647;
    reader.SetLocalSettings(local);
    // The connection window is refilled by our own WINDOW_UPDATEs.
    reader.OnWriteBytes = [](std::string_view) {};
    size_t body = 0;
    reader.OnReadStreamResponse = [&](TqirHTTP2_StreamResponse& s) { body = s.FBody.size(); };
    // Cuts the bytes as socket reads might. With 1400 a frame of 16393 bytes is spread over about
    // twelve calls and has to be joined; with 65536 one call can hold several frames.
    for (size_t pos = 0; pos < wire.size(); pos += chunk)
      reader.ReadBytes(reinterpret_cast<const uint8_t*>(wire.data()) + pos, std::min(chunk, wire.size() - pos));
    if (body != total) state.SkipWithError("body lost");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_HTTP2_ReadUpload)->Arg(1400)->Arg(65536);

void BM_HTTP2_WriteResponse(benchmark::State& state) {
  const std::string body(1 << 20, 'b');
  size_t written = 0;
  for (auto _ : state) {
    TqirHTTP2_Frame reader(Th2FrameRole::h2frServerRead), writer(Th2FrameRole::h2frServerWrite);
    // Window changes come in through the reader but govern the writer, so the two are joined
    // before any bytes are read.
    reader.AttachWriter(writer);
    writer.OnWriteBytes = [&](std::string_view b) { written += b.size(); };
    TqirHTTP2_HPACK enc;
    std::string block;
    enc.Encode(Request(0), block);
    // SETTINGS with identifier 4 raises the initial stream window to 2147483647. The WINDOW_UPDATE
    // on stream 0 then adds 0x7fff0000 to the default 65535, which lands exactly on the same
    // maximum. The explicit lengths are needed because the payloads contain zero bytes.
    std::string in = Frame(4, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6));
    in += Frame(8, 0, 0, std::string("\x7f\xff\x00\x00", 4));
    in += Frame(1, 0x5, 1, block);
    // Must come before the writes: it opens stream 1 and widens the windows.
    reader.ReadBytes(in);
    writer.WriteHeaders(1, {{":status", "200", false}}, false);
    writer.WriteData(1, body, true);
  }
  // written already sums all passes, and includes everything the writer emits, frame headers too.
  state.SetBytesProcessed(static_cast<int64_t>(written));
}
BENCHMARK(BM_HTTP2_WriteResponse);

}  // namespace
