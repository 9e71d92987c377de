/*
 * Implements a file stream that keeps its own position and size and passes explicit offsets to
 * pread and pwrite, so the descriptor's own offset plays no part. CreateUnique opens the file, and
 * Close, which the destructor also calls, ends its life by deleting or keeping it.
 */
#include "websockets/core/base/qirBase_FileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/runtime/Crypto.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {

namespace {

std::string LocalStamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

[[noreturn]] void Fail(const std::string& what, const std::string& name, int err) {
  throw TqirWSException(what + " " + name + ": " + std::strerror(err));
}

}  // namespace

std::unique_ptr<TqirFileStream> TqirFileStream::CreateUnique(const std::string& aPrefix, const std::string& aSuffix) {
  // Only a name that already exists is worth another try, with a fresh stamp and random part;
  // other errors raise at once. Attempts 0 to 16 allow 17 names in all.
  for (int attempt = 0;; ++attempt) {
    std::string name = aPrefix + LocalStamp() + "_" + plat::to_hex_lower(plat::random_bytes(8)) + aSuffix;
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::unique_ptr<TqirFileStream>(new TqirFileStream(fd, std::move(name)));
    if (errno != EEXIST || attempt >= 16) Fail("Cannot create file", name, errno);
  }
}

TqirFileStream::~TqirFileStream() { Close(); }

void TqirFileStream::Close() {
  // Makes a second call harmless, such as the destructor's after an explicit Close.
  if (FFd < 0) return;
  ::close(FFd);
  FFd = -1;
  if (!FKeep) ::unlink(FFileName.c_str());
}

size_t TqirFileStream::read(void* buf, size_t n) {
  if (FFd < 0) throw TqirWSException("File stream closed: " + FFileName);
  if (FPos >= FSize) return 0;
  // With size 11 and position 6, a request for 16 becomes 5.
  if (n > FSize - FPos) n = static_cast<size_t>(FSize - FPos);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(FFd, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(FPos + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot read file", FFileName, errno);
    }
    // The file is shorter than FSize says: return what was read instead of looping forever.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  FPos += done;
  return done;
}

void TqirFileStream::write(const void* buf, size_t n) {
  if (FFd < 0) throw TqirWSException("File stream closed: " + FFileName);
  // The position is tested first because the unsigned subtraction would wrap if it were past the
  // limit.
  if (FMaxSize >= 0 && (FPos > static_cast<uint64_t>(FMaxSize) || n > static_cast<uint64_t>(FMaxSize) - FPos))
    throw TqirWSException("Body larger than " + std::to_string(FMaxSize) + " bytes");
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(FFd, static_cast<const char*>(buf) + done, n - done, static_cast<off_t>(FPos + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot write file", FFileName, errno);
    }
    done += static_cast<size_t>(r);
  }
  // Moves after the last byte is written, so a failed write leaves position and size unchanged.
  FPos += n;
  if (FPos > FSize) FSize = FPos;
}

}  // namespace qir
