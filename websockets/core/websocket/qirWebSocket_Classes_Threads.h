// Named worker threads and a pool of them.
//
// TqirThread calls its step (OnExecute / DoExecute) again and again until it
// is terminated; TqirPoolOfThreadsItem owns one such thread and turns its
// events into virtual operations; TqirPoolOfThreads is a queue of items that
// starts and stops them together and funnels their exceptions to one
// handler. A step that has nothing to do waits on its own condition (the
// default step waits until Stop), never in a sleep loop.
//
//   TqirPoolOfThreads pool;
//   auto w = std::make_shared<MyWorker>();   // overrides OnExecuteEvent
//   w->SetThreadName("worker 1");
//   pool.AddThread(w);
//   pool.Start();
//   ...
//   pool.Stop();                             // last to first, each joined
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "websockets/core/base/qirBase_Queues.h"

namespace qir {

class TqirThread;

using TqirThreadExceptionEvent = std::function<void(void* Sender, TqirThread& aThread, const std::exception& E)>;

class TqirThread {
 public:
  TqirThread() = default;
  // Terminates and joins a running thread.
  virtual ~TqirThread();
  TqirThread(const TqirThread&) = delete;
  TqirThread& operator=(const TqirThread&) = delete;

  std::string ThreadName() const;
  void SetThreadName(std::string aValue);
  std::function<void(TqirThread& Sender)> OnExecute;
  TqirThreadExceptionEvent OnException;

  // Starts the thread (once).
  void Start();
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_.load(); }
  // Waits for the thread to end (a thread never started counts as ended).
  void WaitFor();

 protected:
  virtual void DoExecute();
  virtual void DoException(const std::exception& E);

 private:
  void Execute();

  mutable std::mutex nameMu_;
  std::string name_;
  std::atomic<bool> terminated_{false};
  std::mutex startMu_;
  std::thread thread_;
};

class TqirPoolOfThreadsItem : public TqirQueueItemBase {
 public:
  TqirPoolOfThreadsItem();
  ~TqirPoolOfThreadsItem() override;

  bool Terminated() const { return terminated_.load(); }
  std::string ThreadName() const { return Thread().ThreadName(); }
  void SetThreadName(std::string aValue) { Thread().SetThreadName(std::move(aValue)); }
  TqirThread& Thread() const { return *thread_; }
  TqirThreadExceptionEvent OnException;

  void Start() { DoStart(); }
  void Stop() { DoStop(); }

 protected:
  // One step; the default waits until Stop.
  virtual void OnExecuteEvent(TqirThread& Sender);
  virtual void OnExceptionEvent(void* Sender, TqirThread& aThread, const std::exception& E);
  virtual void DoStart();
  // Terminated := true, the thread told to end and joined. Descendants
  // that wait inside their step wake it first.
  virtual void DoStop();
  virtual void DoException(TqirThread& aThread, const std::exception& E);

 private:
  std::atomic<bool> terminated_{false};
  std::unique_ptr<TqirThread> thread_;
  std::mutex idleMu_;
  std::condition_variable idleCv_;
};

class TqirPoolOfThreads : public TqirQueue {
 public:
  TqirPoolOfThreads() { OwnObjects = true; }
  ~TqirPoolOfThreads() override;

  TqirThreadExceptionEvent OnException;

  // Binds the item's exceptions to the pool; an item already in it is not
  // added twice.
  void AddThread(const std::shared_ptr<TqirPoolOfThreadsItem>& aThread);
  bool RemoveThread(const TqirPoolOfThreadsItem& aThread);
  // Starts the items first to last; Stop stops them last to first and
  // empties the pool.
  void Start() { DoStart(); }
  void Stop() { DoStop(); }

 protected:
  virtual void OnThreadExceptionEvent(void* Sender, TqirThread& aThread, const std::exception& E);
  virtual void DoStart();
  virtual void DoStop();
  virtual void DoException(TqirThread& aThread, const std::exception& E);
};

}  // namespace qir
