// HTTP/2 streams of the WebSocket+HTTP server: the read loop switches a
// connection that opened with the HTTP/2 preface to the connection's HTTP/2
// layer (qirHTTP2_Connection.h); every complete request stream is then
// handed off, turned into the platform's request and response objects, run
// through the same steps as HTTP/1.1 (built-in files, authorization
// header, session, request pipeline) and answered on its stream.
//
// Hand-off: the connection's thread only reads. Each request runs on a
// worker of TqirHTTP2StreamRunner (threads made on demand, parked when
// idle), or, with HTTP2Options.PoolOfThreads on, on the server's fixed pool
// (TqirHTTP2PoolOfThreads). A handler that waits (a relay waiting for its
// answer) therefore holds up neither PINGs, WINDOW_UPDATEs nor the other
// streams of its connection. A queued request holds its connection and its
// context, so both live until it was answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "websockets/core/http2/qirHTTP2_Classes.h"
#include "websockets/core/websocket/qirWebSocket_Classes_Threads.h"

namespace qir {

// Runs tasks on worker threads made on demand: an idle worker takes the
// next task. Up to one worker per processor starts as tasks arrive; more
// (up to aMaxThreads) only when every worker is busy and the oldest task
// has waited kqirHTTP2RunnerStallMs (its workers wait, e.g. for relays), so
// a busy server keeps few threads and a waiting one still serves. Workers
// idle for aIdleMs end. The queue is bounded: Submit answers false when it
// is full.
class TqirHTTP2StreamRunner {
 public:
  TqirHTTP2StreamRunner(size_t aMaxThreads, size_t aMaxQueued, int aIdleMs = 10000);
  // Runs the queued tasks to the end and joins every worker.
  ~TqirHTTP2StreamRunner();
  TqirHTTP2StreamRunner(const TqirHTTP2StreamRunner&) = delete;
  TqirHTTP2StreamRunner& operator=(const TqirHTTP2StreamRunner&) = delete;

  bool Submit(std::function<void()> aTask);
  size_t Threads();

 private:
  void Worker();
  void Supervisor();
  void ReapLocked();
  void SpawnLocked();

  using Clock = std::chrono::steady_clock;
  const size_t maxThreads_;
  const size_t coreThreads_;
  const size_t maxQueued_;
  const int idleMs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable supervisorCv_;
  std::deque<std::pair<std::function<void()>, Clock::time_point>> queue_;
  std::list<std::thread> threads_;
  std::thread supervisor_;
  std::vector<std::thread::id> finished_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// One request waiting in a pool thread's queue.
class TqirHttp2AsyncRequest {
 public:
  std::function<void()> Run;
};

// A worker of the HTTP/2 pool: its own queue, woken when a request arrives.
// A batch is taken out of the queue under its lock and run outside it.
class TqirHttp2Thread : public TqirPoolOfThreadsItem {
 public:
  TqirHttp2Thread();
  void AddRequest(std::unique_ptr<TqirHttp2AsyncRequest> aRequest);
  size_t Pending();

 protected:
  void OnExecuteEvent(TqirThread& Sender) override;
  void DoStop() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<TqirHttp2AsyncRequest>> FRequests;
};

// The server's pool: requests go round robin to its threads (the first to
// the second thread).
class TqirHTTP2PoolOfThreads : public TqirPoolOfThreads {
 public:
  // Index of the thread that got the last request; -1 when there is none.
  int AddRequest(std::unique_ptr<TqirHttp2AsyncRequest> aRequest);
  int FThreadNum = 0;
};

// What the HTTP server keeps for its HTTP/2 streams; the pool is created on
// first use and stopped before the runner joins its workers.
class TqirWSHTTP2ServerState {
 public:
  std::mutex Mu;
  std::unique_ptr<TqirHTTP2StreamRunner> Runner;
  std::unique_ptr<TqirHTTP2PoolOfThreads> Pool;
  TqirHTTP2PushPromiseList PushPromises;
};

// Streams a connection may run at once (our MAX_CONCURRENT_STREAMS when
// the options allow more): bounds the requests one peer keeps in flight.
inline constexpr uint32_t kqirHTTP2MaxStreamsPerConnection = 128;
// Bounds of the stream runner.
inline constexpr size_t kqirHTTP2RunnerThreads = 256;
inline constexpr size_t kqirHTTP2RunnerQueue = 16384;
inline constexpr int kqirHTTP2RunnerStallMs = 10;
// Bound of one write on an HTTP/2 connection when the server sets none (ms).
inline constexpr int kqirHTTP2WriteTimeOut = 30000;

}  // namespace qir
