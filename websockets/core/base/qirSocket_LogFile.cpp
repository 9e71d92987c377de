/*
 * Turns traffic blocks and decoded frames into time-stamped lines and appends them to a log file.
 * Each line is built as one string before it reaches LogWriteString, whose lock keeps lines from
 * different threads whole. The client log stamps its lines directly, while the server connection
 * log puts the peer in front, so that many connections can share one writer.
 */
#include "websockets/core/base/qirSocket_LogFile.h"

#include <cstdio>
#include <ctime>
#include <fstream>

#include "websockets/core/protocol/qirBase_Helpers.h"

namespace qir {

void TqirLogFileWriter::LogWriteString(std::string_view aText) {
  if (fileName_.empty()) return;
  std::lock_guard l(lock_);
  try {
    // Opened for each write and closed at the end of the try block, still under the lock, so the
    // text is in the file before the next writer starts.
    std::ofstream f(fileName_, std::ios::binary | std::ios::app);
    f.write(aText.data(), static_cast<std::streamsize>(aText.size()));
  } catch (...) {
  }
}

std::string LogDateTimeText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Stamps are made before the writer's lock is taken, so threads can be here at once; localtime_r
  // fills the caller's own tm instead of a shared one.
  localtime_r(&t, &tm);
  char buf[80];
  // tm_mon counts from 0 and tm_year from 1900: 0 and 125 print as 01 and 2025.
  std::snprintf(buf, sizeof(buf), "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void TqirIdLogFileBase::Write(std::string_view aText) {
  if (writer_) writer_->LogWriteString(aText);
}

void TqirIdLogFileBase::received(std::span<const std::uint8_t> bytes) {
  // The hex and the text are two separate writes, so another thread's line may land between them.
  if (Raw) LogRecvString("[qirHexRCV]" + BytesToHex(bytes));
  LogRecvString(AsChars(bytes));
}

void TqirIdLogFileBase::sent(std::span<const std::uint8_t> bytes) {
  if (Raw) LogSendString("[qirHexSND]" + BytesToHex(bytes));
  LogSendString(AsChars(bytes));
}

void TqirIdLogFileBase::LogSendString(std::string_view aText) {
  Write(LogDateTimeText() + " Sent: " + std::string(aText) + "\r\n");
}

void TqirIdLogFileBase::LogRecvString(std::string_view aText) {
  Write(LogDateTimeText() + " Recv: " + std::string(aText) + "\r\n");
}

void TqirIdLogFileBase::LogSendDecodedString(std::string_view aText) {
  Write("Sent " + LogDateTimeText() + ": " + std::string(aText) + "\r\n");
}

void TqirIdLogFileBase::LogRecvDecodedString(std::string_view aText) {
  Write("Recv " + LogDateTimeText() + ": " + std::string(aText) + "\r\n");
}

void TqirWSIdLogFileClient::sent(std::span<const std::uint8_t> bytes) {
  // SentData starts true, so turning on UnMaskFrames alone drops nothing. Received blocks are not
  // filtered.
  if (UnMaskFrames && !SentData) return;
  TqirIdLogFileBase::sent(bytes);
}

void TqirWSIdLogFileServerConnection::LogRecvDecodedString(std::string_view aText) {
  if (!writer_) return;
  writer_->LogWriteString((peer_.empty() ? std::string("0.0.0.0:0") : peer_) + " <<-- " + LogDateTimeText() + ": " +
                          std::string(aText) + "\r\n");
}

void TqirWSIdLogFileServerConnection::WriteLine(const char* aDirection, std::string_view aText) {
  if (!writer_) return;
  writer_->LogWriteString((peer_.empty() ? std::string("0.0.0.0:0") : peer_) + " " + aDirection + " " +
                          LogDateTimeText() + ": " + std::string(aText) + "\r\n");
}

void TqirWSIdLogFileServerConnection::received(std::span<const std::uint8_t> bytes) {
  // Gates only the raw blocks; decoded lines are written whatever LogTraffic says.
  if (!LogTraffic) return;
  if (Raw) WriteLine("Recv", "[qirHexRCV]" + BytesToHex(bytes));
  WriteLine("Recv", AsChars(bytes));
}

void TqirWSIdLogFileServerConnection::sent(std::span<const std::uint8_t> bytes) {
  if (!LogTraffic) return;
  if (Raw) WriteLine("Sent", "[qirHexSND]" + BytesToHex(bytes));
  WriteLine("Sent", AsChars(bytes));
}

}  // namespace qir
