/*
 * Implements the locks and guarded fields that connections and components share. Each has one
 * general lock and a set of numbered ones; a connection creates a numbered lock on first use,
 * while a component holds them as members. Connection fields are read and replaced under
 * FieldsLock, and getters return copies, so callers never hold a reference into guarded state.
 */
#include "websockets/core/base/qirSocket_Classes.h"

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {

namespace {
// Enter and leave both ignore an id outside 0 to kqirNumberedLocks - 1, so such a pair stays
// balanced but excludes nobody.
bool ValidLock(int aId) { return aId >= 0 && aId < kqirNumberedLocks; }
}  // namespace

TqirSocketConnection_Base::TqirSocketConnection_Base() : CreatedAt(std::chrono::system_clock::now()) {}

TqirSocketConnection_Base::~TqirSocketConnection_Base() {
  // Slots never used are null, which delete accepts. No thread may still hold or enter a numbered
  // lock here.
  for (auto& l : numbered_) delete l.load();
}

void TqirSocketConnection_Base::DoEnterCS() { general_.Acquire(); }
void TqirSocketConnection_Base::DoLeaveCS() { general_.Release(); }
void TqirSocketConnection_Base::DoEnterCS(int aId) {
  if (!ValidLock(aId)) return;
  TqirCriticalSection* l = numbered_[aId].load(std::memory_order_acquire);
  if (!l) {
    auto* fresh = new TqirCriticalSection;
    // If two threads both see null, one exchange succeeds and the other loads the winner's pointer
    // into l. A published lock stays until the destructor, so l remains valid after this.
    if (numbered_[aId].compare_exchange_strong(l, fresh, std::memory_order_acq_rel)) {
      l = fresh;
    } else {
      delete fresh;  // another thread made it first; l holds that one
    }
  }
  l->Acquire();
}
void TqirSocketConnection_Base::DoLeaveCS(int aId) {
  if (!ValidLock(aId)) return;
  // A lock never made was never entered: nothing to leave.
  if (TqirCriticalSection* l = numbered_[aId].load(std::memory_order_acquire)) l->Release();
}

std::string TqirSocketConnection_Base::GetGuid() {
  // Concurrent first callers wait for the one that creates the text, so all get the same value.
  std::call_once(guidOnce_, [this] { guid_ = NewGuidText(); });
  return guid_;
}

bool TqirSocketConnection_Base::GetCanFree() { return general_.CanFree(); }

std::exception_ptr TqirSocketConnection_Base::RawException() const {
  std::lock_guard l(FieldsLock);
  return rawException_;
}

void TqirSocketConnection_Base::SetRawException(std::exception_ptr e) {
  std::lock_guard l(FieldsLock);
  rawException_ = std::move(e);
}

std::shared_ptr<void> TqirSocketConnection_Base::Data() const {
  std::lock_guard l(FieldsLock);
  return data_;
}

void TqirSocketConnection_Base::SetData(std::shared_ptr<void> data) {
  std::lock_guard l(FieldsLock);
  data_ = std::move(data);
}

std::string TqirTCPConnection_Base::MsgReceived() const {
  std::lock_guard l(FieldsLock);
  return msgReceived_ ? *msgReceived_ : std::string();
}

void TqirTCPConnection_Base::SetMsgReceived(std::string text) {
  // Empty text is stored as null, which MsgReceived() turns back into an empty string.
  SetMsgReceived(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text)));
}

void TqirTCPConnection_Base::SetMsgReceived(std::shared_ptr<const std::string> text) {
  {
    std::lock_guard l(FieldsLock);
    // The swap leaves the old text in the parameter, which lives until the function returns.
    msgReceived_.swap(text);
  }
  // The previous text is freed outside the lock.
}

std::string TqirTCPConnection_Base::MsgException() const {
  std::lock_guard l(FieldsLock);
  return msgException_;
}

void TqirTCPConnection_Base::SetMsgException(std::string text) {
  std::lock_guard l(FieldsLock);
  msgException_ = std::move(text);
}

std::vector<uint8_t> TqirTCPConnection_Base::TCPEndOfFrame() const {
  std::lock_guard l(FieldsLock);
  return endOfFrame_;
}

void TqirTCPConnection_Base::AddTCPEndOfFrame(uint8_t b) {
  std::lock_guard l(FieldsLock);
  endOfFrame_.push_back(b);
}

void TqirTCPConnection_Base::ClearTCPEndOfFrame() {
  std::lock_guard l(FieldsLock);
  endOfFrame_.clear();
}

void TqirSocketComponent_Base::DoEnterCS() { general_.Acquire(); }
void TqirSocketComponent_Base::DoLeaveCS() { general_.Release(); }
void TqirSocketComponent_Base::DoEnterCS(int aId) {
  if (ValidLock(aId)) numbered_[aId].Acquire();
}
void TqirSocketComponent_Base::DoLeaveCS(int aId) {
  if (ValidLock(aId)) numbered_[aId].Release();
}

// Taken by value: a caller that passes a copy keeps its own reference, and one that moves its
// pointer in gives it up.
void TqirSocketComponent_Base::DoFreeConnection(std::shared_ptr<TqirSocketConnection_Base> aConnection) {
  aConnection.reset();  // the caller's claim ends here; others keep theirs
}

}  // namespace qir
