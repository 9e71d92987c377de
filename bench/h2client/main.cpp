// Load of the HTTP/2 client: asynchronous GETs of one URL, a fixed number in
// flight on one connection, until a number of responses arrived; prints the
// requests per second and the heap allocations per request.
//
//   h2client-load URL [IN_FLIGHT=100] [REQUESTS=200000] [CA_FILE]
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

#include "websockets/core/clients/qirHTTP2_Client.h"

// ---- allocation counter: one padded slot per thread, summed on demand ----
namespace {
// Counts heap allocations by replacing the global operator new and delete, then loads one HTTP/2
// client with GETs in a closed loop. main starts the first batch; after that the response callback
// starts one request per answer until the total is reached, then wakes main, which prints the rate
// and the allocations per answer. The count covers the whole process, client threads included.
// Each counter has a 64-byte line to itself, so counting threads do not slow each other.
struct alignas(64) Slot {
  std::atomic<uint64_t> n{0};
};
constexpr int kSlots = 256;
Slot gSlots[kSlots];
std::atomic<int> gNextSlot{0};
thread_local int tSlot = -1;

inline void CountAllocation() {
  // A thread takes its slot at its first allocation. Slots wrap, so the 257th thread shares slot
  // 0; the atomic add keeps that count right.
  if (tSlot < 0) tSlot = gNextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  gSlots[tSlot].n.fetch_add(1, std::memory_order_relaxed);
}

uint64_t Allocations() {
  uint64_t s = 0;
  for (auto& slot : gSlots) s += slot.n.load(std::memory_order_relaxed);
  return s;
}
}  // namespace

void* operator new(std::size_t n) {
  CountAllocation();
  // malloc(0) may return null, which would look like exhausted memory here, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  CountAllocation();
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: h2client-load URL [IN_FLIGHT] [REQUESTS] [CA_FILE]\n");
    return 2;
  }
  const std::string url = argv[1];
  const int inFlight = argc > 2 ? std::atoi(argv[2]) : 100;
  const uint64_t total = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200000;
  // The first batch counts towards the total, so it must not exceed it. The sign is checked first,
  // which keeps the cast from turning a negative number into a huge one.
  if (inFlight <= 0 || total < static_cast<uint64_t>(inFlight)) {
    std::fprintf(stderr, "IN_FLIGHT must be positive and at most REQUESTS\n");
    return 2;
  }
  qir::TqirHTTP2CLient_Base c;
  c.TLS = url.rfind("https:", 0) == 0;
  c.TLSOptions.Version = qir::TwsTLSVersions::tlsUndefined;
  // Stream (and so connection) receive windows of 1 MiB, as h2load -w 20 -W 20.
  c.Settings.InitialWindowSize = (1u << 20) - 1;
  if (argc > 4) {
    c.TLSOptions.VerifyCertificate = true;
    c.TLSOptions.RootCertFile = argv[4];
  }
  std::atomic<uint64_t> ok{0}, failed{0}, started{0};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  c.OnHTTP2Response = [&](qir::TqirHTTP2CLient_Base& s, qir::TqirHTTP2ConnectionClient&,
                          const qir::TqirHTTP2RequestProperty&, const qir::TqirHTTP2ResponseProperty& r) {
    (r.Status() == 200 ? ok : failed)++;
    // fetch_add returns the value before the add. With 100 in flight and a total of 200000, the
    // values 100 to 199999 each start a request and the last 100 answers start none.
    if (started.fetch_add(1) < total) {
      s.GetAsync(url);
    } else if (ok + failed == total) {
      // Setting the flag under the mutex keeps the wake-up from falling between main's check of it
      // and its sleep.
      std::lock_guard g(mu);
      done = true;
      cv.notify_all();
    }
  };
  c.OnHTTP2Exception = [&](qir::TqirHTTP2CLient_Base&, qir::TqirHTTP2ConnectionClient*, const std::exception& e) {
    std::fprintf(stderr, "exception %s\n", e.what());
  };
  c.Get(url);  // connected before the clock starts
  const uint64_t allocStart = Allocations();
  const auto start = std::chrono::steady_clock::now();
  // Set before the loop, because answers may arrive and draw on this count while the first batch
  // is still being sent.
  started = inFlight;
  for (int i = 0; i < inFlight; ++i) c.GetAsync(url);
  bool finished;
  {
    std::unique_lock l(mu);
    // Gives false if the flag is still unset after 120 seconds; the exit code is then 1.
    finished = cv.wait_for(l, std::chrono::seconds(120), [&] { return done; });
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t allocs = Allocations() - allocStart;
  const uint64_t n = ok.load() + failed.load();
  std::printf("requests %llu failed %llu seconds %.3f allocations/request %.1f req/s %.0f\n",
              static_cast<unsigned long long>(ok.load()), static_cast<unsigned long long>(failed.load()), secs,
              n ? static_cast<double>(allocs) / static_cast<double>(n) : 0.0, static_cast<double>(n) / secs);
  return finished && failed.load() == 0 ? 0 : 1;
}
