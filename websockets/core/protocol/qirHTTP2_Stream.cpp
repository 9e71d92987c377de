#include "websockets/core/protocol/qirHTTP2_Stream.h"

#include <algorithm>

namespace qir {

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

TqirHTTP2_StreamResponses::Ptr TqirHTTP2_StreamResponses::GetStream(uint32_t id) const {
  const auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

TqirHTTP2_StreamResponses::Ptr TqirHTTP2_StreamResponses::AddStream(uint32_t id, Th2StreamState state,
                                                                    int64_t sendWindow, int64_t readWindow) {
  auto r = std::make_shared<TqirHTTP2_StreamResponse>(id);
  r->FStreamState = state;
  r->FWindowSize = sendWindow;
  r->FReadWindowSize = readWindow;
  items_[id] = r;
  NoteOpened(id);
  return r;
}

void TqirHTTP2_StreamResponses::DeleteStream(uint32_t id, bool aReset) {
  if (id == 0) return;
  if (aReset) {
    reset_.push_back(id);
    if (reset_.size() > 128) reset_.pop_front();
  }
  if (items_.erase(id) == 0) return;
  closed_.push_back(id);
  if (closed_.size() > 128) closed_.pop_front();
}

bool TqirHTTP2_StreamResponses::WasReset(uint32_t id) const {
  return std::find(reset_.begin(), reset_.end(), id) != reset_.end();
}

bool TqirHTTP2_StreamResponses::WasClosed(uint32_t id) const {
  return std::find(closed_.begin(), closed_.end(), id) != closed_.end();
}

int TqirHTTP2_StreamResponses::GetConcurrentStreams(bool odd) const {
  int n = 0;
  for (const auto& [id, r] : items_) {
    if (((id & 1) != 0) != odd) continue;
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
  if (FNewStreamIdentifier > kqirHTTP2MaxWindow)
    throw TqirHTTP2Exception(h2erPROTOCOL_ERROR, "Stream identifiers exhausted");
  return static_cast<uint32_t>(FNewStreamIdentifier);
}

}  // namespace qir
