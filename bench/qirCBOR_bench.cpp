// Decode throughput of the CBOR decoder on the inputs WebAuthn hands over: a
// packed attestation object (certificate chain, authenticator data) and a
// COSE EC2 key; and of the library's JSON model reading and writing a
// WebAuthn options document and a larger list of credential records.
#include <benchmark/benchmark.h>

#include <string>

#include "websockets/auth/qirCBOR.h"
#include "websockets/core/protocol/qirJSON.h"

#ifdef QIR_HAVE_LIBCBOR
#include <cbor.h>
#endif

namespace {

using qir::TBytes;

// Builds CBOR inputs by hand from item heads and payloads, and times the decoder on them with and
// without asking for the node tree. A container is only a head with a count followed by its items,
// so the nesting lies in the order of the calls, and a wrong count would shift the meaning of what
// follows. Inputs are made before the timed loop, and the CBOR runs use a new decoder in each
// pass. Rates count input bytes, which makes the optional libcbor runs comparable. The JSON runs
// time parsing and writing apart, and the assembly of a small reply.
void Head(TBytes& out, int major, uint64_t n) {
  // Small values share the byte with the major type: major 3 (text) with length 3 gives 0x63.
  if (n < 24) {
    out.push_back(static_cast<uint8_t>(major << 5 | n));
  } else if (n < 256) {
    // 24 in the low five bits announces one length byte: a 71-byte string (major 2) starts with
    // 0x58 0x47.
    out.push_back(static_cast<uint8_t>(major << 5 | 24));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    // 25 announces two length bytes, high byte first: 700 becomes 0x59 0x02 0xBC. This is the
    // widest form written here, so n has to stay below 65536.
    out.push_back(static_cast<uint8_t>(major << 5 | 25));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
}
void Text(TBytes& out, std::string_view s) {
  Head(out, 3, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
void Bytes(TBytes& out, size_t n) {
  Head(out, 2, n);
  // The filler depends only on i and wraps at 256, so the input is the same in every run.
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(i * 31));
}

// {"fmt":"packed","attStmt":{"alg":-7,"sig":h'..',"x5c":[h'..',h'..']},"authData":h'..'}
TBytes Attestation() {
  TBytes out;
  // A map head counts pairs, not items: 3 here stands for three keys and their three values.
  Head(out, 5, 3);
  Text(out, "fmt");
  Text(out, "packed");
  Text(out, "attStmt");
  Head(out, 5, 3);
  Text(out, "alg");
  // Major type 1 stores -1 - n, so n = 6 encodes the algorithm number -7.
  Head(out, 1, 6);
  Text(out, "sig");
  Bytes(out, 71);
  Text(out, "x5c");
  Head(out, 4, 2);
  Bytes(out, 700);
  Bytes(out, 600);
  Text(out, "authData");
  Bytes(out, 164);
  return out;
}

// {1:2, 3:-7, -1:1, -2:h'32 bytes', -3:h'32 bytes'}
TBytes CoseKey() {
  TBytes out;
  Head(out, 5, 5);
  // One pair per line, key before value; the comma operator keeps that order.
  Head(out, 0, 1), Head(out, 0, 2);
  Head(out, 0, 3), Head(out, 1, 6);
  // Major 1 with 0, 1 and 2 gives the keys -1, -2 and -3.
  Head(out, 1, 0), Head(out, 0, 1);
  Head(out, 1, 1), Bytes(out, 32);
  Head(out, 1, 2), Bytes(out, 32);
  return out;
}

// Callers pass a temporary, which lives until this call returns, so the input is built once and
// outside the timing.
void DecodeCBOR(benchmark::State& state, const TBytes& input) {
  for (auto _ : state) {
    qir::TqirCBOR cbor;
    // DoNotOptimize makes the result count as used; otherwise the compiler could drop work whose
    // outcome nobody reads.
    benchmark::DoNotOptimize(cbor.Decode(input));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// The decoder returns the JSON text without building its document; these
// also ask for the document (the node tree), as a caller of JSON() does.
void DecodeCBORDocument(benchmark::State& state, const TBytes& input) {
  for (auto _ : state) {
    qir::TqirCBOR cbor;
    benchmark::DoNotOptimize(cbor.Decode(input));
    // The time above that of the plain run on the same input is the price of the document.
    benchmark::DoNotOptimize(cbor.JSON().GetCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

void BM_CBOR_Attestation(benchmark::State& state) { DecodeCBOR(state, Attestation()); }
void BM_CBOR_CoseKey(benchmark::State& state) { DecodeCBOR(state, CoseKey()); }
void BM_CBOR_AttestationDocument(benchmark::State& state) { DecodeCBORDocument(state, Attestation()); }
void BM_CBOR_CoseKeyDocument(benchmark::State& state) { DecodeCBORDocument(state, CoseKey()); }
BENCHMARK(BM_CBOR_Attestation);
BENCHMARK(BM_CBOR_CoseKey);
BENCHMARK(BM_CBOR_AttestationDocument);
BENCHMARK(BM_CBOR_CoseKeyDocument);

#ifdef QIR_HAVE_LIBCBOR
// The peer: libcbor's decoder building its item tree from the same bytes.
void DecodeLibcbor(benchmark::State& state, const TBytes& input) {
  for (auto _ : state) {
    cbor_load_result result;
    cbor_item_t* item = cbor_load(input.data(), input.size(), &result);
    if (!item) state.SkipWithError("libcbor could not decode");
    benchmark::DoNotOptimize(item);
    // Dropping the one reference from cbor_load frees the whole tree. It happens inside the loop,
    // so the timing includes the release, and trees don't pile up over the passes.
    cbor_decref(&item);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
void BM_Libcbor_Attestation(benchmark::State& state) { DecodeLibcbor(state, Attestation()); }
void BM_Libcbor_CoseKey(benchmark::State& state) { DecodeLibcbor(state, CoseKey()); }
BENCHMARK(BM_Libcbor_Attestation);
BENCHMARK(BM_Libcbor_CoseKey);
#endif

const char kOptions[] =
    R"({"rp":{"name":"Example","id":"example.com"},"user":{"id":"dXNlci1pZC0xMjM0NTY3ODkw","name":"alice",)"
    R"("displayName":"Alice"},"challenge":"c2FtcGxlLWNoYWxsZW5nZS0xMjM0NTY3ODkwYWJjZGVm",)"
    R"("pubKeyCredParams":[{"type":"public-key","alg":-7},{"type":"public-key","alg":-257}],)"
    R"("timeout":60000,"excludeCredentials":[],"authenticatorSelection":{"residentKey":"preferred",)"
    R"("userVerification":"preferred"},"attestation":"direct","extensions":{"credProps":true}})";

// The comma goes before each record except the first, so n = 0 still gives valid JSON, "[]".
std::string Records(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += R"({"id":"Y3JlZGVudGlhbC1pZC0)" + std::to_string(i) +
           R"(","publicKey":"pQECAyYgASFYIGV0rWSmwlrdKvBqvPOJM8mFkTnqzx3GZtvRdWjvUMsZIlggHuR","signCount":)" +
           std::to_string(i * 7) + R"(,"transports":["usb","nfc"],"backedUp":false,"name":"key \")" +
           std::to_string(i) + R"(\" \u00e9"})";
  }
  return out + "]";
}

void ParseJSON(benchmark::State& state, const std::string& text) {
  qir::TqirJSON doc;
  for (auto _ : state) {
    doc.Read(text);
    // Asking for the count after each read also times work that a reader might put off until the
    // document is used.
    benchmark::DoNotOptimize(doc.GetCount());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void WriteJSON(benchmark::State& state, const std::string& text) {
  qir::TqirJSON doc;
  // Parsed once before the loop, so only GetText is timed. The rate below is based on the length
  // of the input text, not of the text written.
  doc.Read(text);
  for (auto _ : state) benchmark::DoNotOptimize(doc.GetText());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_JSON_ReadOptions(benchmark::State& state) { ParseJSON(state, kOptions); }
void BM_JSON_WriteOptions(benchmark::State& state) { WriteJSON(state, kOptions); }
void BM_JSON_ReadRecords(benchmark::State& state) { ParseJSON(state, Records(2000)); }
void BM_JSON_WriteRecords(benchmark::State& state) { WriteJSON(state, Records(2000)); }
BENCHMARK(BM_JSON_ReadOptions);
BENCHMARK(BM_JSON_WriteOptions);
BENCHMARK(BM_JSON_ReadRecords);
BENCHMARK(BM_JSON_WriteRecords);

// Building a reply member by member, as the WebAuthn and JWT code does.
void BM_JSON_AddPairs(benchmark::State& state) {
  for (auto _ : state) {
    qir::TqirJSON doc;
    doc.AddPair("type", "public-key");
    doc.AddPair("id", "Y3JlZGVudGlhbC1pZC0xMjM0NTY3ODkw");
    doc.AddPair("signCount", int64_t{12345});
    doc.AddPair("backedUp", false);
    doc.AddObject("response", R"({"clientDataJSON":"eyJ0eXBlIjoid2ViYXV0aG4uY3JlYXRlIn0","transports":["usb"]})");
    // The quotes need escaping on output, and the last two bytes are the UTF-8 form of é.
    doc.AddPair("name", "Alice \"A\" \xC3\xA9");
    benchmark::DoNotOptimize(doc.GetText());
  }
}
BENCHMARK(BM_JSON_AddPairs);

}  // namespace
