// Traffic logs of single connections: intercepts that write what a
// connection sends and receives into a text file, and the decoded-frame
// lines the WebSocket engine adds to them.
//
// A log is attached as the connection's intercept (plat::Connection::
// set_intercept). Lines are appended to FileName (nothing is written while it
// is empty); one lock per file keeps the lines of the reading thread and of
// the writers whole. The WebSocket engine looks for these classes on its
// connection's intercept: a client log gets the frames it writes decoded
// (and skips their masked raw bytes), a server connection log the frames it
// reads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/net/Intercept.h"

namespace qir {

// One log file shared by whoever writes into it.
class TqirLogFileWriter {
 public:
  explicit TqirLogFileWriter(std::string aFileName) : fileName_(std::move(aFileName)) {}
  const std::string& FileName() const { return fileName_; }
  // Appends the text as it is; errors are swallowed (a log never stops traffic).
  void LogWriteString(std::string_view aText);

 private:
  std::string fileName_;
  std::mutex lock_;
};

// "DD.MM.YYYY HH:NN:SS" of the local time now.
std::string LogDateTimeText();

class TqirIdLogFileBase : public plat::Intercept {
 public:
  explicit TqirIdLogFileBase(std::shared_ptr<TqirLogFileWriter> aWriter) : writer_(std::move(aWriter)) {}

  // Received and sent blocks: "[qirHexRCV]"/"[qirHexSND]" + hex when Raw,
  // then the block as text.
  void received(std::span<const std::uint8_t> bytes) override;
  void sent(std::span<const std::uint8_t> bytes) override;

  virtual void LogSendString(std::string_view aText);
  virtual void LogSendDecodedString(std::string_view aText);
  virtual void LogRecvString(std::string_view aText);
  virtual void LogRecvDecodedString(std::string_view aText);

  std::atomic<bool> Raw{false};
  TqirLogFileWriter* Writer() const { return writer_.get(); }

 protected:
  void Write(std::string_view aText);

 private:
  std::shared_ptr<TqirLogFileWriter> writer_;
};

// The log of a WebSocket client connection.
class TqirWSIdLogFileClient : public TqirIdLogFileBase {
 public:
  using TqirIdLogFileBase::TqirIdLogFileBase;
  // Raw sent blocks are skipped while UnMaskFrames is on and SentData is
  // false (the engine logs those frames decoded).
  void sent(std::span<const std::uint8_t> bytes) override;

  std::atomic<bool> SentData{true};
  std::atomic<bool> UnMaskFrames{false};
};

// The per-connection log of a WebSocket server: decoded received frames,
// one line each, "IP:port <<-- date: text".
class TqirWSIdLogFileServerConnection : public plat::Intercept {
 public:
  TqirWSIdLogFileServerConnection(std::shared_ptr<TqirLogFileWriter> aWriter, std::string aPeer)
      : writer_(std::move(aWriter)), peer_(std::move(aPeer)) {}
  virtual void LogRecvDecodedString(std::string_view aText);
  // Blocks moved, when LogTraffic: "IP:port Recv date: text" / "... Sent
  // ...", preceded by a "[qirHexRCV]"/"[qirHexSND]" line with the hex when Raw.
  void received(std::span<const std::uint8_t> bytes) override;
  void sent(std::span<const std::uint8_t> bytes) override;

  std::atomic<bool> UnMaskFrames{false};
  std::atomic<bool> Raw{false};
  std::atomic<bool> LogTraffic{false};

 private:
  void WriteLine(const char* aDirection, std::string_view aText);

  std::shared_ptr<TqirLogFileWriter> writer_;
  std::string peer_;
};

}  // namespace qir
