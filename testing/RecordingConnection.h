// A WebSocket connection for tests whose transport records the bytes it
// would send. Each message goes out as one frame: a 4-byte big-endian
// payload length, a kind byte ('T' text, 'B' binary, 'P' ping) and the
// payload, written in small pieces under the general lock, so frames of
// concurrent writers would interleave visibly if the lock did not hold.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "websockets/core/websocket/qirWebSocket_Classes.h"

namespace qir::testing {

// Shared counters that outlive the connections they count.
struct Counters {
  std::atomic<int> destroyed{0};
  std::atomic<int> dropped{0};
};

struct RecordedFrame {
  char kind;
  std::string payload;
  bool operator==(const RecordedFrame&) const = default;
};

class RecordingConnection : public TqirWSConnection_Abstract {
 public:
  explicit RecordingConnection(std::shared_ptr<Counters> counters = nullptr) : counters_(std::move(counters)) {}
  ~RecordingConnection() override {
    if (counters_) ++counters_->destroyed;
  }

  std::string GetURL() override { return "/test"; }
  bool GetActive() override { return Enabled() && !Disconnected(); }
  TwsIPVersion GetIPVersion() override { return TwsIPVersion::ipV4; }
  void DropConnection() override {
    if (counters_) ++counters_->dropped;
    SetDisconnected(true);
  }

  void DoWriteData(const std::string& aText, int32_t, TwsStreaming) override {
    if (Enabled()) WriteFrame('T', aText);
  }
  void DoWriteData(plat::MemoryStream& aStream, int32_t, TwsStreaming) override {
    if (Enabled()) WriteFrame('B', aStream.bytes());
  }
  void DoPing(const std::string& aText) override {
    TqirWSConnection::DoPing(aText);
    if (!Enabled()) return;
    WriteFrame('P', aText);
    if (OnPingSent) OnPingSent(aText);
  }

  int GetInputBufferSize() override { return 0; }
  void ReadBytes(TBytes&, int) override {}
  void WriteBytes(ByteSpan aBytes) override {
    if (FailWrites > 0) {
      --FailWrites;
      throw std::runtime_error("write failed");
    }
    std::lock_guard l(wireMu_);
    wire_.append(reinterpret_cast<const char*>(aBytes.data()), aBytes.size());
    SendBytes += static_cast<int64_t>(aBytes.size());
  }
  void WriteLn(const std::string& aText) override { WriteBytes(AsBytes(aText + "\r\n")); }
  void WriteBufferOpen() override {}
  void WriteBufferFlush() override {}
  void WriteBufferClose() override {}

  // The frames recorded so far, in wire order. Throws on a torn frame.
  std::vector<RecordedFrame> Frames() const {
    std::lock_guard l(wireMu_);
    std::vector<RecordedFrame> frames;
    size_t p = 0;
    while (p < wire_.size()) {
      if (wire_.size() - p < 5) throw std::runtime_error("torn frame header");
      const auto* b = reinterpret_cast<const unsigned char*>(wire_.data() + p);
      const size_t n = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
      const char kind = wire_[p + 4];
      if (kind != 'T' && kind != 'B' && kind != 'P') throw std::runtime_error("torn frame kind");
      if (wire_.size() - p - 5 < n) throw std::runtime_error("torn frame payload");
      frames.push_back({kind, wire_.substr(p + 5, n)});
      p += 5 + n;
    }
    return frames;
  }

  // Called after a ping frame went out (a test's peer answers through it).
  std::function<void(const std::string&)> OnPingSent;
  // The next n WriteBytes calls throw.
  std::atomic<int> FailWrites{0};

 private:
  void WriteFrame(char kind, const std::string& payload) {
    DoEnterCS();
    try {
      const uint32_t n = static_cast<uint32_t>(payload.size());
      const unsigned char head[5] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                     static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n),
                                     static_cast<unsigned char>(kind)};
      WriteBytes(ByteSpan(head, 2));
      WriteBytes(ByteSpan(head + 2, 3));
      for (size_t i = 0; i < payload.size(); i += 7) WriteBytes(AsBytes(std::string_view(payload).substr(i, 7)));
    } catch (...) {
      DoLeaveCS();
      throw;
    }
    DoLeaveCS();
  }

  std::shared_ptr<Counters> counters_;
  mutable std::mutex wireMu_;
  std::string wire_;
};

}  // namespace qir::testing
