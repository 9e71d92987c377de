// A small pool of worker threads for short background tasks (the runtime's
// default pool). Threads start on demand up to a fixed count and stay; the
// queue is bounded, so a flood of tasks is refused instead of growing
// without end. Every task's exceptions are caught and dropped: a task that
// must report failures catches them itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plat {

class ThreadPool {
 public:
  ThreadPool(std::string name, size_t max_threads, size_t max_queued);
  // Runs the queued tasks to the end, then joins the workers.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task; false when the queue is full (the task is not run).
  bool submit(std::function<void()> task);

  // The process-wide pool (4 threads, 1000 queued tasks).
  static ThreadPool& shared();

 private:
  void worker();

  std::string name_;
  size_t max_threads_;
  size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace plat
