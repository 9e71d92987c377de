// The main-thread queue: worker threads hand work to the thread that pumps
// the queue (the gateway's supervision loop) and either return at once
// (post) or wait until it has run (post_and_wait).
//
//   plat::MainThreadQueue::main().post([obj] { obj->Drain(); }, obj.get());
//   ...                                   // supervision loop:
//   plat::MainThreadQueue::main().pump(std::chrono::milliseconds(1000));
//
// Tasks run in the order they were posted. An owner tag (any address, e.g.
// the object the task belongs to) lets the owner withdraw its pending tasks
// before it goes away (cancel). Everything is built on one mutex and
// condition variables; nothing polls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace plat {

// Thrown in a post_and_wait caller whose task was cancelled before it ran.
class QueueCancelled : public std::runtime_error {
 public:
  QueueCancelled() : std::runtime_error("queued call cancelled") {}
};

class MainThreadQueue {
 public:
  using Task = std::function<void()>;
  using Owner = const void*;

  MainThreadQueue() = default;
  // Cancels what is still pending (waiters throw QueueCancelled). The queue
  // must outlive every thread that still posts to or waits on it.
  ~MainThreadQueue();
  MainThreadQueue(const MainThreadQueue&) = delete;
  MainThreadQueue& operator=(const MainThreadQueue&) = delete;

  // The process-wide queue; never destroyed, so late posts at exit are safe.
  static MainThreadQueue& main();

  // Queues task and returns at once. An exception of the task is caught on
  // the pumping thread and passed to the error handler.
  void post(Task task, Owner owner = nullptr);

  // Queues task and blocks until the pumping thread has run it; rethrows the
  // task's exception here. Called on the pumping thread (e.g. from inside a
  // task) it runs the task at once. Throws QueueCancelled when the task was
  // cancelled before it ran.
  void post_and_wait(Task task, Owner owner = nullptr);

  // Runs the tasks queued when it starts, in order; when there are none it
  // waits up to timeout for the first one. Returns how many ran. The calling
  // thread is "the main thread" while it pumps.
  size_t pump(std::chrono::milliseconds timeout);

  // Withdraws every pending task of owner (nullptr: of no owner; their
  // waiters throw QueueCancelled). If a task of owner is running on the
  // pumping thread and the caller is another thread, waits until it ends, so
  // after cancel returns no task of owner runs.
  void cancel(Owner owner);

  // Receives exceptions of posted tasks; the default writes them to stderr.
  void set_error_handler(std::function<void(std::exception_ptr)> handler);

  size_t pending() const;

 private:
  struct Waiter {
    bool done = false;
    bool cancelled = false;
    std::exception_ptr error;
  };
  struct Item {
    Task task;
    Owner owner;
    std::shared_ptr<Waiter> waiter;  // null for post
  };

  void report(std::exception_ptr e);

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // an item was queued
  std::condition_variable done_cv_;  // an item finished or was cancelled
  std::deque<Item> items_;
  std::vector<Owner> running_;  // owners of the tasks running now (nested pumps)
  std::thread::id pump_thread_;
  std::function<void(std::exception_ptr)> on_error_;
};

}  // namespace plat
