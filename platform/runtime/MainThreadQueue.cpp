/*
 * Carries tasks from other threads to whichever thread calls pump. One mutex guards the item list,
 * the owners of running tasks and the pumping thread's id; it is released while a task or the
 * error handler runs, so either may call back into the queue. A blocked caller shares a Waiter
 * with its item: pump, cancel or the destructor sets done under the lock and signals done_cv_, and
 * the caller then returns or throws.
 */
#include "platform/runtime/MainThreadQueue.h"

#include <algorithm>
#include <cstdio>

namespace plat {

MainThreadQueue::~MainThreadQueue() {
  std::lock_guard lk(mu_);
  for (auto& it : items_) {
    if (it.waiter) it.waiter->done = it.waiter->cancelled = true;
  }
  items_.clear();
  done_cv_.notify_all();
}

MainThreadQueue& MainThreadQueue::main() {
  static MainThreadQueue* q = new MainThreadQueue();  // intentionally leaked
  return *q;
}

void MainThreadQueue::post(Task task, Owner owner) {
  {
    std::lock_guard lk(mu_);
    items_.push_back(Item{std::move(task), owner, nullptr});
  }
  work_cv_.notify_one();
}

void MainThreadQueue::post_and_wait(Task task, Owner owner) {
  auto w = std::make_shared<Waiter>();
  {
    std::unique_lock lk(mu_);
    if (pump_thread_ == std::this_thread::get_id()) {
      lk.unlock();
      task();
      return;
    }
    items_.push_back(Item{std::move(task), owner, w});
  }
  work_cv_.notify_one();
  std::unique_lock lk(mu_);
  done_cv_.wait(lk, [&] { return w->done; });
  if (w->cancelled) throw QueueCancelled();
  if (w->error) std::rethrow_exception(w->error);
}

size_t MainThreadQueue::pump(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // A task may itself call pump. Restoring the previous id lets post_and_wait still recognise the
  // outer pump after the inner one ends.
  const auto outer = pump_thread_;
  pump_thread_ = std::this_thread::get_id();
  if (items_.empty()) work_cv_.wait_for(lk, timeout, [&] { return !items_.empty(); });
  // Only what is queued now: a task that posts again cannot starve the caller.
  size_t budget = items_.size();
  size_t ran = 0;
  // A nested pump or a cancel may take items this budget has counted, so the list is checked as
  // well.
  while (budget-- > 0 && !items_.empty()) {
    Item it = std::move(items_.front());
    items_.pop_front();
    running_.push_back(it.owner);
    lk.unlock();
    std::exception_ptr error;
    try {
      it.task();
    } catch (...) {
      error = std::current_exception();
    }
    it.task = nullptr;  // release captures before waking anyone
    lk.lock();
    running_.pop_back();
    ++ran;
    if (it.waiter) {
      it.waiter->error = error;
      it.waiter->done = true;
    } else if (error) {
      lk.unlock();
      report(error);
      lk.lock();
    }
    done_cv_.notify_all();
  }
  pump_thread_ = outer;
  return ran;
}

void MainThreadQueue::cancel(Owner owner) {
  std::unique_lock lk(mu_);
  std::deque<Item> dropped;
  for (auto i = items_.begin(); i != items_.end();) {
    if (i->owner == owner) {
      if (i->waiter) i->waiter->done = i->waiter->cancelled = true;
      // Moved out rather than destroyed here, since a capture's destructor might call the queue
      // and lock mu_ again.
      dropped.push_back(std::move(*i));
      i = items_.erase(i);
    } else {
      ++i;
    }
  }
  done_cv_.notify_all();
  // On the pumping thread the running task may be the caller itself, and waiting for it would
  // never end.
  if (pump_thread_ != std::this_thread::get_id()) {
    done_cv_.wait(lk, [&] { return std::find(running_.begin(), running_.end(), owner) == running_.end(); });
  }
  lk.unlock();
  dropped.clear();  // destroy captures outside the lock
}

void MainThreadQueue::set_error_handler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard lk(mu_);
  on_error_ = std::move(handler);
}

size_t MainThreadQueue::pending() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

void MainThreadQueue::report(std::exception_ptr e) {
  std::function<void(std::exception_ptr)> handler;
  {
    std::lock_guard lk(mu_);
    // Copied so that the handler runs without the lock and may even replace itself.
    handler = on_error_;
  }
  try {
    if (handler) {
      handler(e);
      return;
    }
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "main-thread task failed: %s\n", ex.what());
  } catch (...) {
    std::fprintf(stderr, "main-thread task failed\n");
  }
}

}  // namespace plat
