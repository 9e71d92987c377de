/*
 * Runs a step in a loop on a std::thread until a flag ends it, and starts and stops groups of such
 * loops. Start and Stop pass from the pool through its items to their threads, while an exception
 * thrown by a step travels the other way, with item and pool each putting themselves in as Sender.
 * The handlers are members read without a lock, so set them before Start. The loop looks at its
 * flag only between steps, so stopping a step that blocks also means waking it.
 */
#include "websockets/core/websocket/qirWebSocket_Classes_Threads.h"

#include <stdexcept>
#include <vector>

namespace qir {

// ---- TqirThread

TqirThread::~TqirThread() {
  Terminate();
  WaitFor();
}

std::string TqirThread::ThreadName() const {
  std::lock_guard g(nameMu_);
  return name_;
}

void TqirThread::SetThreadName(std::string aValue) {
  std::lock_guard g(nameMu_);
  name_ = std::move(aValue);
}

void TqirThread::Start() {
  std::lock_guard g(startMu_);
  // A call while the thread is running, or has ended but is not yet joined, does nothing.
  // terminated_ is never reset, so a Start after Terminate makes a loop that ends without a step.
  if (!thread_.joinable()) thread_ = std::thread([this] { Execute(); });
}

void TqirThread::WaitFor() {
  std::lock_guard g(startMu_);
  // A thread cannot join itself, so a call from inside the step skips the join; a later call finds
  // nothing left to join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TqirThread::DoExecute() {
  if (OnExecute) OnExecute(*this);
}

void TqirThread::DoException(const std::exception& E) {
  if (OnException) OnException(this, *this, E);
}

void TqirThread::Execute() {
  while (!Terminated()) {
    try {
      DoExecute();
    } catch (const std::exception& e) {
      // An exception leaving a thread function calls std::terminate, so one thrown by the handler
      // itself is dropped and the loop goes on.
      try {
        DoException(e);
      } catch (...) {
      }
    } catch (...) {
      try {
        DoException(std::runtime_error("Unknown exception."));
      } catch (...) {
      }
    }
  }
}

// ---- TqirPoolOfThreadsItem

TqirPoolOfThreadsItem::TqirPoolOfThreadsItem() : thread_(std::make_unique<TqirThread>()) {
  thread_->OnExecute = [this](TqirThread& t) { OnExecuteEvent(t); };
  thread_->OnException = [this](void* s, TqirThread& t, const std::exception& e) { OnExceptionEvent(s, t, e); };
}

TqirPoolOfThreadsItem::~TqirPoolOfThreadsItem() {
  // Passing through idleMu_ before the notify lets a step that has just tested the flag get into
  // its wait, so the wake-up is not lost.
  terminated_ = true;
  { std::lock_guard g(idleMu_); }
  idleCv_.notify_all();
  // Joined here, while idleMu_ and idleCv_ still exist: they are declared after thread_ and so
  // would be destroyed before it.
  thread_.reset();
}

void TqirPoolOfThreadsItem::OnExecuteEvent(TqirThread&) {
  std::unique_lock l(idleMu_);
  idleCv_.wait(l, [this] { return Terminated(); });
}

void TqirPoolOfThreadsItem::OnExceptionEvent(void*, TqirThread& aThread, const std::exception& E) {
  DoException(aThread, E);
}

void TqirPoolOfThreadsItem::DoStart() { thread_->Start(); }

void TqirPoolOfThreadsItem::DoStop() {
  {
    std::lock_guard g(idleMu_);
    terminated_ = true;
  }
  idleCv_.notify_all();
  thread_->Terminate();
  thread_->WaitFor();
}

void TqirPoolOfThreadsItem::DoException(TqirThread& aThread, const std::exception& E) {
  if (OnException) OnException(this, aThread, E);
}

// ---- TqirPoolOfThreads

TqirPoolOfThreads::~TqirPoolOfThreads() { Stop(); }

void TqirPoolOfThreads::AddThread(const std::shared_ptr<TqirPoolOfThreadsItem>& aThread) {
  if (!aThread) return;
  aThread->OnException = [this](void* s, TqirThread& t, const std::exception& e) { OnThreadExceptionEvent(s, t, e); };
  Locked list(*this);
  for (const auto& item : *list)
    if (item.get() == aThread.get()) return;
  list->push_back(aThread);
}

bool TqirPoolOfThreads::RemoveThread(const TqirPoolOfThreadsItem& aThread) { return DeleteItem(aThread.ID); }

void TqirPoolOfThreads::OnThreadExceptionEvent(void*, TqirThread& aThread, const std::exception& E) {
  DoException(aThread, E);
}

void TqirPoolOfThreads::DoStart() {
  std::vector<std::shared_ptr<TqirPoolOfThreadsItem>> items;
  {
    Locked list(*this);
    for (const auto& item : *list)
      if (auto t = std::dynamic_pointer_cast<TqirPoolOfThreadsItem>(item)) items.push_back(t);
  }
  for (auto& t : items) t->Start();
}

void TqirPoolOfThreads::DoStop() {
  // Taken out under the lock, stopped outside it: a step never waits for
  // the pool's list lock.
  std::vector<std::shared_ptr<TqirQueueItemBase>> items;
  {
    Locked list(*this);
    items.swap(*list);
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (auto t = std::dynamic_pointer_cast<TqirPoolOfThreadsItem>(*it)) t->Stop();
}

void TqirPoolOfThreads::DoException(TqirThread& aThread, const std::exception& E) {
  if (OnException) OnException(this, aThread, E);
}

}  // namespace qir
