// Load of the HTTP/2 client: asynchronous GETs of one URL, a fixed number in
// flight on one connection, for a fixed time; prints the requests per second.
//
//   h2client-load URL [IN_FLIGHT=100] [SECONDS=10] [CA_FILE]
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "websockets/core/clients/qirHTTP2_Client.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: h2client-load URL [IN_FLIGHT] [SECONDS] [CA_FILE]\n");
    return 2;
  }
  const std::string url = argv[1];
  const int inFlight = argc > 2 ? std::atoi(argv[2]) : 100;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  qir::TqirHTTP2CLient_Base c;
  c.TLS = url.rfind("https:", 0) == 0;
  c.TLSOptions.Version = qir::TwsTLSVersions::tlsUndefined;
  if (argc > 4) {
    c.TLSOptions.VerifyCertificate = true;
    c.TLSOptions.RootCertFile = argv[4];
  }
  std::atomic<uint64_t> ok{0}, failed{0};
  std::atomic<bool> stop{false};
  std::atomic<int> outstanding{0};
  std::mutex mu;
  std::condition_variable cv;
  c.OnHTTP2Response = [&](qir::TqirHTTP2CLient_Base& s, qir::TqirHTTP2ConnectionClient&,
                          const qir::TqirHTTP2RequestProperty&, const qir::TqirHTTP2ResponseProperty& r) {
    (r.Status() == 200 ? ok : failed)++;
    if (!stop) {
      s.GetAsync(url);
    } else if (--outstanding == 0) {
      std::lock_guard g(mu);
      cv.notify_all();
    }
  };
  c.OnHTTP2Exception = [&](qir::TqirHTTP2CLient_Base&, qir::TqirHTTP2ConnectionClient*, const std::exception& e) {
    std::fprintf(stderr, "exception %s\n", e.what());
  };
  c.Get(url);  // connected before the clock starts
  outstanding = inFlight;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < inFlight; ++i) c.GetAsync(url);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  const uint64_t done = ok.load();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return outstanding.load() <= 0; });
  }
  std::printf("requests %llu failed %llu seconds %.2f req/s %.0f\n", static_cast<unsigned long long>(done),
              static_cast<unsigned long long>(failed.load()), secs, done / secs);
  return failed.load() == 0 ? 0 : 1;
}
