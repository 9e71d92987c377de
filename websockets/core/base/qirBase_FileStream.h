// The library's file stream: a plat::Stream over one file that remembers
// its name, usable as the HTTP engine's body destination (plat::PostStream).
//
//   auto s = TqirFileStream::CreateUnique("/srv/up/", ".qir_ps");  // new file, 0600
//   s->write(bytes); s->seek(0); s->read(buf, n);
//   s->SetKeep(true);    // otherwise the destructor deletes the file
//
// A stream made by CreateUnique deletes its file when it is destroyed,
// unless SetKeep(true) was called: a body that is refused, fails or throws
// leaves nothing behind. Not thread-safe: one owner at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/HttpRequestInfo.h"
#include "platform/runtime/MemoryStream.h"

namespace qir {

class TqirFileStream : public plat::Stream, public plat::PostStream {
 public:
  // A new file named aPrefix + local time as "yyyymmddhhnnsszzz" + "_" + 16
  // random hex digits + aSuffix, created exclusively (O_EXCL, never through
  // a symbolic link), mode 0600. Throws TqirWSException when it cannot be
  // created.
  static std::unique_ptr<TqirFileStream> CreateUnique(const std::string& aPrefix, const std::string& aSuffix);
  ~TqirFileStream() override;
  TqirFileStream(const TqirFileStream&) = delete;
  TqirFileStream& operator=(const TqirFileStream&) = delete;

  const std::string& FileName() const { return FFileName; }
  // Keep the file when the stream is destroyed.
  void SetKeep(bool aKeep) { FKeep = aKeep; }
  bool Keep() const { return FKeep; }
  // Writes that would make the file larger raise (negative: no limit).
  void SetMaxSize(int64_t aMax) { FMaxSize = aMax; }

  size_t read(void* buf, size_t n) override;
  void write(const void* buf, size_t n) override;
  // Body bytes from the HTTP engine: appended at the position.
  void write(std::string_view bytes) override { write(bytes.data(), bytes.size()); }
  uint64_t size() const override { return FSize; }
  uint64_t position() const override { return FPos; }
  void seek(uint64_t pos) override { FPos = pos; }

  // Closes the file (further reads and writes raise); keeps or deletes it
  // as the destructor would.
  void Close();

 private:
  TqirFileStream(int aFd, std::string aFileName) : FFd(aFd), FFileName(std::move(aFileName)) {}
  int FFd = -1;
  std::string FFileName;
  uint64_t FPos = 0;
  uint64_t FSize = 0;
  int64_t FMaxSize = -1;
  bool FKeep = false;
};

}  // namespace qir
