// TqirIdThread: the library's looping worker thread.
//
// The thread calls Run() again and again while it is started and not
// terminated. Stop() pauses it after the current Run() (the thread stays and
// waits), Start() resumes it, Terminate() ends it for good. Waits inside
// Run() use WaitStep(), which returns early on Stop() and Terminate(), so no
// body ever sleeps blindly.
//
// Ownership: the creator owns the object (normally a std::unique_ptr). The
// most derived destructor must call TerminateAndWait() first, because Run()
// is virtual and must not run while derived members are being destroyed.
// SetFreeOnTerminate(true) hands the object to its own thread instead: the
// thread deletes it after its loop ends (used to free a timer from inside its
// own handler).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

namespace qir {

class TqirIdThread {
 public:
  TqirIdThread();
  TqirIdThread(const TqirIdThread&) = delete;
  TqirIdThread& operator=(const TqirIdThread&) = delete;
  virtual ~TqirIdThread();

  // Creates the thread on the first call; resumes a stopped thread. No effect
  // on a terminated thread.
  void Start();
  // Pauses the loop after the current Run(); wakes a WaitStep() at once.
  void Stop();
  // Ends the loop; wakes a WaitStep() at once. The thread cannot run again.
  virtual void Terminate();
  // Terminates and waits for the thread to end; from the thread itself it only
  // terminates.
  void TerminateAndWait();

  bool Terminated() const { return terminated_.load(); }
  bool Stopped() const { return stopped_.load(); }
  // True when called on this object's thread.
  bool IsCurrentThread() const;
  // True while a handler of the thread runs.
  virtual bool IsExecuting() const { return executing_.load(); }

  // Label of the thread; given to the operating system (first 15 bytes) when
  // the thread starts.
  void SetDebugName(const std::string& name);
  std::string DebugName() const;

  // Called when the loop has ended; the thread then deletes the object itself.
  // Returns false when the thread has already ended (or never started): the
  // caller still owns the object then.
  bool SetFreeOnTerminate();

 protected:
  // One pass of the loop. Exceptions are caught by the loop and handed to
  // DoRunException().
  virtual void Run() = 0;
  // Receives every exception that escapes Run(); must not throw.
  virtual void DoRunException(std::exception_ptr) noexcept {}

  // Waits up to `d`; returns early (false) when the thread is stopped or
  // terminated meanwhile, even if it was started again at once. True when
  // the full time passed.
  bool WaitStep(std::chrono::milliseconds d);
  // Waits until Stop(), Terminate() or a Wake() after WakeGeneration()
  // returned `since` (read it before the state the wait depends on).
  void WaitForWake(uint64_t since);
  uint64_t WakeGeneration() const;
  // Wakes a WaitStep()/WaitForWake() without stopping the thread.
  void Wake();

  // Descendants set it around the handlers they call.
  void SetExecuting(bool value) { executing_ = value; }

  mutable std::mutex mu_;
  std::condition_variable cv_;

 private:
  void Body();

  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> executing_{false};
  std::atomic<bool> stopped_{true};
  std::atomic<uint64_t> stopGen_{0};
  uint64_t wakeGen_ = 0;  // under mu_
  bool ended_ = false;    // under mu_
  bool freeOnTerminate_ = false;
  std::string debugName_;
};

}  // namespace qir
