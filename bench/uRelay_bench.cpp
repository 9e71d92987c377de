// Relay round trips without sockets: HTTP-side threads call ApiRequest, one
// connector thread parses each "request" frame and answers it through the
// "response" handler, as the connector's connection thread would.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "testing/TempDir.h"
#include "foundation/uXJsonObj.h"
#include "testing/GatewayTestPeer.h"

namespace {

struct Bench {
  TempDir dir;
  GatewayFixture gw{dir};
  std::shared_ptr<FakeConnection> conn;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool stop = false;
  std::thread responder;

  Bench() {
    conn = gw.connect_authenticated();
    conn->WriteData = [this](const std::string& text) {
      {
        std::lock_guard lk(mu);
        frames.push_back(text);
      }
      cv.notify_one();
    };
    responder = std::thread([this] {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [this] { return stop || !frames.empty(); });
        if (frames.empty()) return;
        std::string f = std::move(frames.front());
        frames.pop_front();
        lk.unlock();
        auto doc = TXJsonBaseObject::ParseUtf8(f);
        auto* req = dynamic_cast<TXJsonObject*>(doc.get());
        TXJsonObject resp;
        resp.SetString("type", "response");
        resp.SetString("id", req->GetString("id"));
        resp.SetString("payload", "{\"echo\":\"" + req->GetString("payload") + "\"}");
        gw.message(conn, resp.ToJSON());
        lk.lock();
      }
    });
  }
  ~Bench() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    responder.join();
  }
};

}  // namespace

// One shared fixture for all thread counts: made before the runs.
static void RelayRoundTrip(benchmark::State& state) {
  static Bench bench;
  std::string answer;
  for (auto _ : state) {
    if (bench.gw.relay("action=getdata&x=1", answer) != 200) state.SkipWithError("relay failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RelayRoundTrip)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
