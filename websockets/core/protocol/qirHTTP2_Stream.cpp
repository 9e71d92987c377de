/*
 * Keeps the records of one connection's streams and hands out new stream identifiers. A live
 * record is owned by a list in open order and also reached through a hash index of plain pointers,
 * so adding and deleting must change both together. A deleted record may move to a bounded spare
 * list, from which AddStream takes it back once Reuse has reset it. Nothing here takes the Lock,
 * so callers must hold it.
 */
#include "websockets/core/protocol/qirHTTP2_Stream.h"

#include <algorithm>
#include <utility>

namespace qir {

// With EndLocal this reaches closed in either order. A repeated call or any other state changes
// nothing, and the record stays until DeleteStream.
void TqirHTTP2_StreamResponse::EndRemote() {
  switch (FStreamState) {
    case Th2StreamState::h2ssOpen:
      FStreamState = Th2StreamState::h2ssHalfClosedRemote;
      break;
    case Th2StreamState::h2ssHalfClosedLocal:
      FStreamState = Th2StreamState::h2ssClosed;
      break;
    default:
      break;
  }
}

void TqirHTTP2_StreamResponse::EndLocal() {
  switch (FStreamState) {
    case Th2StreamState::h2ssOpen:
      FStreamState = Th2StreamState::h2ssHalfClosedLocal;
      break;
    case Th2StreamState::h2ssHalfClosedRemote:
      FStreamState = Th2StreamState::h2ssClosed;
      break;
    default:
      break;
  }
}

// A field added to the record needs its reset here, or a new stream would start with the old one's
// value.
void TqirHTTP2_StreamResponse::Reuse(uint32_t id) {
  FStreamIdentifier = id;
  FStreamState = Th2StreamState::h2ssIdle;
  FWindowSize = 65535;
  FReadWindowSize = 65535;
  FReadConsumed = 0;
  FHeaders.clear();
  FTrailers.clear();
  FBody.clear();
  if (FBody.capacity() > kReusedBodyCapacity) std::string().swap(FBody);
  FBodyLength = 0;
  FContentLength = -1;
  FHeadersDone = false;
  FRequestIsHead = false;
  FPromisedBy = 0;
  FPromisedRequest.clear();
  FPending.clear();
}

size_t TqirHTTP2_StreamResponse::HeldBytes() const {
  size_t n = FBody.capacity();
  for (const auto* l : {&FHeaders, &FTrailers, &FPromisedRequest})
    for (const auto& f : *l) n += f.FName.size() + f.FValue.size();
  for (const auto& d : FPending) n += d.FData.size();
  return n;
}

void TqirHTTP2_StreamResponses::Recent::Add(uint32_t id) {
  ids_[next_] = id;
  next_ = (next_ + 1) % kSize;
  if (count_ < kSize) ++count_;
}

bool TqirHTTP2_StreamResponses::Recent::Has(uint32_t id) const {
  for (size_t i = 0; i < count_; ++i)
    if (ids_[i] == id) return true;
  return false;
}

// Needs a table whose size is a power of two, for the mask, and at least one empty slot, or the
// search for an unknown id would not end.
size_t TqirHTTP2_StreamResponses::SlotOf(uint32_t id) const {
  const size_t mask = index_.size() - 1;
  size_t i = Home(id);
  while (index_[i] && index_[i]->FStreamIdentifier != id) i = (i + 1) & mask;
  return i;
}

void TqirHTTP2_StreamResponses::Grow() {
  const size_t size = index_.empty() ? 16 : index_.size() * 2;
  // The shift leaves the top log2(size) bits of the 32-bit hash: 16 slots give a shift of 28 and
  // homes 0 to 15.
  shift_ = 32;
  for (size_t n = size; n > 1; n >>= 1) --shift_;
  index_.assign(size, nullptr);
  for (const auto& r : items_) index_[SlotOf(r->FStreamIdentifier)] = r.get();
}

TqirHTTP2_StreamResponses::Ptr TqirHTTP2_StreamResponses::GetStream(uint32_t id) const {
  if (items_.empty()) return nullptr;
  auto* const r = index_[SlotOf(id)];
  return r ? r->shared_from_this() : nullptr;
}

TqirHTTP2_StreamResponses::Ptr TqirHTTP2_StreamResponses::AddStream(uint32_t id, Th2StreamState state,
                                                                    int64_t sendWindow, int64_t readWindow) {
  DeleteStream(id);  // a record of the same identifier is replaced (never done by the layer)
  // Keeps the table at most half full: with 16 slots the ninth record gives 18 > 16 and doubles
  // it.
  if (index_.empty() || (items_.size() + 1) * 2 > index_.size()) Grow();
  Ptr r;
  // The most recently closed first: still warm in the cache.
  for (auto it = spare_.end(); it != spare_.begin();) {
    --it;
    if (it->record.use_count() != 1) continue;
    r = std::move(it->record);
    spareBytes_ -= it->held;
    if (std::next(it) == spare_.end())
      spare_.pop_back();
    else
      spare_.erase(it);
    r->Reuse(id);
    break;
  }
  if (!r) r = std::make_shared<TqirHTTP2_StreamResponse>(id);
  r->FStreamState = state;
  r->FWindowSize = sendWindow;
  r->FReadWindowSize = readWindow;
  index_[SlotOf(id)] = r.get();
  items_.push_back(r);
  if (id & 1) ++odd_;
  NoteOpened(id);
  return r;
}

void TqirHTTP2_StreamResponses::DeleteStream(uint32_t id, bool aReset) {
  if (id == 0) return;
  if (aReset) reset_.Add(id);
  // The index may still have no slots here, and SlotOf cannot run on it.
  if (items_.empty()) return;
  size_t i = SlotOf(id);
  TqirHTTP2_StreamResponse* const found = std::exchange(index_[i], nullptr);
  if (!found) return;
  // Backward-shift deletion keeps every probe sequence unbroken.
  const size_t mask = index_.size() - 1;
  for (size_t j = (i + 1) & mask; index_[j]; j = (j + 1) & mask) {
    const size_t k = Home(index_[j]->FStreamIdentifier);
    // A record stays if its home lies after the hole i and no further than its slot j, going round
    // the end. With i = 14 and j = 1 of 16 slots, home 15 stays, while home 14 moves into the
    // hole, since a search from 14 would stop there.
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (stays) continue;
    index_[i] = std::exchange(index_[j], nullptr);
    i = j;
  }
  // Mostly the only one, the oldest or the newest.
  Ptr gone;
  if (items_.back().get() == found) {
    gone = std::move(items_.back());
    items_.pop_back();
  } else if (items_.front().get() == found) {
    gone = std::move(items_.front());
    items_.pop_front();
  } else {
    const auto it = std::find_if(items_.begin(), items_.end(), [found](const Ptr& r) { return r.get() == found; });
    gone = std::move(*it);
    items_.erase(it);
  }
  if (id & 1) --odd_;
  if (const size_t bytes = gone->HeldBytes(); bytes <= kReusedBodyCapacity) {
    const size_t held = bytes + sizeof(TqirHTTP2_StreamResponse);
    // The oldest spares go first, until both the count and the byte bound leave room for this one.
    while (!spare_.empty() && (spare_.size() >= kSpareStreamRecords || spareBytes_ + held > kSpareStreamBytes)) {
      spareBytes_ -= spare_.front().held;
      spare_.pop_front();
    }
    spareBytes_ += held;
    spare_.push_back({std::move(gone), held});
  }
  closed_.Add(id);
}

int TqirHTTP2_StreamResponses::GetConcurrentStreams(bool odd) const {
  int n = 0;
  for (const auto& r : items_) {
    if (((r->FStreamIdentifier & 1) != 0) != odd) continue;
    const auto s = r->FStreamState;
    if (s == Th2StreamState::h2ssOpen || s == Th2StreamState::h2ssHalfClosedLocal ||
        s == Th2StreamState::h2ssHalfClosedRemote)
      ++n;
  }
  return n;
}

uint32_t TqirHTTP2_StreamIdentifierCounter::GetNewIdentifier() {
  const bool client = FFrameRole == Th2FrameRole::h2frClientRead || FFrameRole == Th2FrameRole::h2frClientWrite;
  FNewStreamIdentifier = FNewStreamIdentifier == 0 ? (client ? 1 : 2) : FNewStreamIdentifier + 2;
  // The counter is 64 bits wide, so passing the limit does not wrap: a client gets 2147483647
  // last, then the step to 2147483649 throws, as do later calls.
  if (FNewStreamIdentifier > kqirHTTP2MaxWindow)
    throw TqirHTTP2Exception(h2erPROTOCOL_ERROR, "Stream identifiers exhausted");
  return static_cast<uint32_t>(FNewStreamIdentifier);
}

}  // namespace qir
