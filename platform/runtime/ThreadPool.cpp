/*
 * Runs queued tasks on threads that submit() starts when needed. submit() and the workers share
 * the queue, idle count and stop flag under one mutex, while tasks run with it released.
 * Destruction sets the flag, and workers leave once the queue is empty.
 */
#include "platform/runtime/ThreadPool.h"

#include <pthread.h>

namespace plat {

ThreadPool::ThreadPool(std::string name, size_t max_threads, size_t max_queued)
    : name_(std::move(name)), max_threads_(max_threads ? max_threads : 1), max_queued_(max_queued) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool ThreadPool::submit(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(task));
    // A woken worker still counts as idle until it gets the lock, so waiting workers are compared
    // with queued tasks: one idle worker and two tasks start another thread.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { worker(); });
      } catch (...) {
        // Threads that already run take the task.
        if (threads_.empty()) {
          queue_.pop_back();
          return false;
        }
      }
    }
  }
  cv_.notify_one();
  return true;
}

void ThreadPool::worker() {
  try {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  } catch (...) {
  }
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (...) {
    }
    // Destroys the captures before relocking, so their destructors may call submit().
    task = nullptr;
    lk.lock();
  }
}

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool("Pool", 4, 1000);
  return pool;
}

}  // namespace plat
