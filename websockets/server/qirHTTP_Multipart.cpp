/*
 * Splits a multipart/form-data stream into parts, saving file parts to disk and handing named
 * fields to an event. ExtractFiles runs Scan twice over the same stream, first to check and then
 * to save, so the stream must be seekable. Scan is a state machine over a sliding buffer: it
 * searches for delimiters, has ParsePartHeaders and FileNameFault judge each part, and passes
 * content on as it arrives. File content goes to a temporary file that is renamed when its part
 * ends, while field values are collected in memory.
 */
#include "websockets/server/qirHTTP_Multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/runtime/Crypto.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {

namespace {

constexpr size_t kMaxBoundary = 200;  // RFC 2046 allows 70
constexpr size_t kMaxPadding = 256;   // blanks after a delimiter
// In bytes, not characters. FileNameFault's message spells the number out, so change both
// together.
constexpr size_t kMaxFileName = 255;

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A quoted-string's content with \\ and \" undone; a token as it is.
std::string ParamValue(std::string_view raw) {
  // A backslash before any other character stays, so "C:\dir\a.txt" keeps its separators for
  // FileNameFault to cut at. Without a closing quote the value runs to the end.
  if (raw.empty() || raw.front() != '"') return std::string(raw);
  std::string out;
  for (size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) c = raw[++i];
    out += c;
  }
  return out;
}

[[noreturn]] void Raise(const std::string& text) { throw TqirWSException(text); }
[[noreturn]] void Refuse(int status, const std::string& text) { throw TqirHTTPMultipartRefused(status, text); }
[[noreturn]] void RaiseErrno(const std::string& what, const std::string& name, int err) {
  Raise(what + " " + name + ": " + std::strerror(err));
}

// A saved file: written under a temporary name beside its target, which it
// replaces at Commit; removed when it is abandoned.
class TOutFile {
 public:
  // Runs during unwinding too, so a refusal or failed write in the middle of a part removes the
  // temporary file. After a successful Commit there is nothing left to do.
  ~TOutFile() { Abort(); }
  void Open(const std::string& aTarget) {
    target_ = aTarget;
    size_t slash = aTarget.rfind('/');
    // The temporary file shares the target's directory because rename can't cross file systems.
    // For "up/a.txt" dir is "up/"; without a slash it is empty and the working directory is used.
    std::string dir = slash == std::string::npos ? std::string() : aTarget.substr(0, slash + 1);
    // Only a name collision is retried, at most 16 times; other errors, such as a missing
    // directory, raise at once.
    for (int attempt = 0;; ++attempt) {
      temp_ = dir + ".qir_up_" + plat::to_hex_lower(plat::random_bytes(8)) + ".tmp";
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd_ >= 0) return;
      int err = errno;
      // Cleared so that Abort can't unlink a file this object didn't create.
      temp_.clear();
      if (err != EEXIST || attempt >= 16) RaiseErrno("Cannot create file in", dir.empty() ? "." : dir, err);
    }
  }
  void Write(const char* p, size_t n) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (n > 0) {
      ssize_t r = ::write(fd_, p, n);
      if (r < 0) {
        if (errno == EINTR) continue;
        RaiseErrno("Cannot write file", target_, errno);
      }
      p += r;
      n -= static_cast<size_t>(r);
    }
  }
  void Commit() {
    int fd = fd_;
    // Given up before close, so that Abort can't close the descriptor a second time. temp_ stays
    // set until rename succeeds, so after either failure Abort still removes the file.
    fd_ = -1;
    if (::close(fd) != 0) RaiseErrno("Cannot write file", target_, errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) RaiseErrno("Cannot save file", target_, errno);
    temp_.clear();
  }
  void Abort() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

 private:
  int fd_ = -1;
  std::string temp_, target_;
};

// The bytes read and not yet consumed: [pos, len) of mem.
struct TBuffer {
  std::unique_ptr<char[]> mem;
  size_t cap = 0, len = 0, pos = 0;
  bool eof = false;

  // Drops the consumed bytes (offsets shift by the old pos, which is
  // returned) and appends up to `block` bytes of the stream.
  size_t Fill(plat::Stream& s, size_t block, bool& got) {
    size_t shift = pos;
    if (pos > 0) {
      std::memmove(mem.get(), mem.get() + pos, len - pos);
      len -= pos;
      pos = 0;
    }
    // Growing replaces the memory, so pointers into mem taken before the call must not be used
    // after it.
    if (cap < len + block) {
      size_t ncap = len + block;
      std::unique_ptr<char[]> n(new char[ncap]);
      if (len) std::memcpy(n.get(), mem.get(), len);
      mem = std::move(n);
      cap = ncap;
    }
    size_t n = eof ? 0 : s.read(mem.get() + len, block);
    if (n == 0) eof = true;
    len += n;
    got = n > 0;
    return shift;
  }
};

}  // namespace

const char* TqirHTTPMultipartFormDataDecoder::FileNameFault(std::string_view aName, std::string& aSafe) {
  for (unsigned char c : aName)
    if (c < 0x20 || c == 0x7F) return "has a control character";
  // Both separators count on every platform: "C:\docs\a.txt" and "docs/a.txt" give "a.txt", while
  // "docs/" and "docs/.." are refused.
  size_t cut = aName.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? aName : aName.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return "names no file";
  if (last.size() > kMaxFileName) return "is longer than 255 bytes";
  aSafe.assign(last);
  return nullptr;
}

// Finds the first Content-Disposition line and cuts its value at ";" outside quotes. From
// form-data; name="a;b"; filename="x.txt" it skips the type and returns "a;b" and "x.txt". HasName
// and HasFileName tell an empty parameter from an absent one, a difference Scan relies on.
TqirHTTPMultipartFormDataDecoder::TPartHeaders TqirHTTPMultipartFormDataDecoder::ParsePartHeaders(
    std::string_view aHeaderBlock) {
  TPartHeaders h;
  size_t start = 0;
  while (start <= aHeaderBlock.size()) {
    size_t end = aHeaderBlock.find("\r\n", start);
    if (end == std::string_view::npos) end = aHeaderBlock.size();
    std::string_view line = aHeaderBlock.substr(start, end - start);
    start = end + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IEquals(Trim(line.substr(0, colon)), "Content-Disposition")) continue;
    std::string_view v = line.substr(colon + 1);
    // Items separated by ";" outside quotes; the first is the disposition type.
    bool first = true;
    size_t i = 0;
    while (i <= v.size()) {
      size_t s = i;
      bool quoted = false;
      while (i < v.size()) {
        char c = v[i];
        // Steps over the escaped character, so that \" inside a quoted value doesn't end the
        // quoting.
        if (quoted && c == '\\' && i + 1 < v.size()) {
          i += 2;
          continue;
        }
        if (c == '"')
          quoted = !quoted;
        else if (c == ';' && !quoted)
          break;
        ++i;
      }
      std::string_view item = v.substr(s, i - s);
      // Passes the ";" or, after the last item, moves i beyond v.size() and so ends the loop.
      ++i;
      if (first) {
        first = false;
        continue;
      }
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = Trim(item.substr(0, eq));
      std::string_view raw = Trim(item.substr(eq + 1));
      if (!h.HasName && IEquals(name, "name")) {
        h.HasName = true;
        h.Name = ParamValue(raw);
      } else if (!h.HasFileName && IEquals(name, "filename")) {
        h.HasFileName = true;
        h.FileName = ParamValue(raw);
      }
    }
    break;  // the first Content-Disposition counts
  }
  return h;
}

void TqirHTTPMultipartFormDataDecoder::ExtractFiles(plat::Stream& aStream, const std::string& aBoundary,
                                                    const std::string& aPath) {
  // An empty boundary is no error: the call returns without files or events.
  if (aBoundary.empty()) return;
  if (aBoundary.size() > kMaxBoundary) Refuse(400, "Multipart boundary longer than " + std::to_string(kMaxBoundary));
  // The whole body is checked before the first file is created: a refused
  // body leaves nothing and raises no event.
  Scan(aStream, aBoundary, aPath, false);
  Scan(aStream, aBoundary, aPath, true);
}

void TqirHTTPMultipartFormDataDecoder::Scan(plat::Stream& aStream, const std::string& aBoundary,
                                            const std::string& aPath, bool aSave) {
  // The body is read as if it began with CR LF, so the first delimiter
  // needs no case of its own.
  const std::string delim = "\r\n--" + aBoundary;
  const size_t dl = delim.size();
  const size_t block = static_cast<size_t>(FReadBlockSize);
  aStream.seek(0);
  TBuffer b;
  b.mem.reset(new char[2 + block]);
  b.cap = 2 + block;
  b.mem[0] = '\r';
  b.mem[1] = '\n';
  b.len = 2;

  enum class TState { Preamble, Headers, Content } state = TState::Preamble;
  enum class TKind { Skip, File, Field } kind = TKind::Skip;
  TOutFile out;
  std::string fieldName, fieldValue, fileName, filePath;
  size_t fieldSize = 0;
  size_t parts = 0, files = 0;
  size_t searchFrom = 0;  // where the next delimiter search starts

  auto fill = [&]() {
    bool got;
    // Keeps searchFrom on the same byte after the shift. It must not be below b.pos here, or the
    // subtraction would wrap around.
    searchFrom -= b.Fill(aStream, block, got);
    return got;
  };
  auto emit = [&](size_t from, size_t n) {
    if (state != TState::Content || n == 0) return;
    if (kind == TKind::File) {
      if (aSave) out.Write(b.mem.get() + from, n);
    } else if (kind == TKind::Field) {
      // Written as a subtraction because fieldSize + n could overflow. The size is counted in the
      // checking pass too, so an oversized field is refused before anything is saved.
      if (n > MaxInputSize - fieldSize)
        Refuse(413, "Multipart field longer than " + std::to_string(MaxInputSize) + " bytes");
      fieldSize += n;
      if (aSave) fieldValue.append(b.mem.get() + from, n);
    }
  };
  auto startPart = [&](std::string_view headers) {
    TPartHeaders h = ParsePartHeaders(headers);
    kind = TKind::Skip;
    // Skipped parts count as well.
    if (++parts > MaxParts) Refuse(413, "Multipart body with more than " + std::to_string(MaxParts) + " parts");
    // A browser sends an empty file name for a file input left empty.
    if (h.HasFileName && !h.FileName.empty()) {
      if (const char* fault = FileNameFault(h.FileName, fileName))
        Refuse(400, std::string("Multipart file name ") + fault);
      if (++files > MaxFiles) Refuse(413, "Multipart body with more than " + std::to_string(MaxFiles) + " files");
      kind = TKind::File;
      // The checking pass stops here, with the name and the file count tested but no event raised
      // and no file opened.
      if (!aSave) return;
      filePath = aPath;
      if (OnBeforeSaveFile) OnBeforeSaveFile(this, fileName, filePath);
      std::string target = filePath;
      if (!target.empty() && target.back() != '/') target += '/';
      target += fileName;
      out.Open(target);
    } else if (!h.HasFileName && h.HasName && !h.Name.empty()) {
      fieldName = std::move(h.Name);
      fieldValue.clear();
      fieldSize = 0;
      kind = TKind::Field;
    }
  };
  auto finishPart = [&]() {
    if (aSave && kind == TKind::File) {
      // Commit comes first, so the handler finds the complete file under its final name.
      out.Commit();
      if (OnAfterSaveFile) OnAfterSaveFile(this, fileName, filePath);
    } else if (aSave && kind == TKind::Field) {
      if (OnReadInput) OnReadInput(this, fieldName, fieldValue);
    }
    kind = TKind::Skip;
  };

  while (true) {
    // Taken anew each round, because fill may have replaced the memory.
    const char* m = b.mem.get();
    if (state == TState::Headers) {
      size_t avail = b.len - b.pos;
      size_t end = std::string::npos, next = 0;
      // A part that starts with an empty line has no headers: end is 0 and only these two bytes
      // are skipped.
      if (avail >= 2 && m[b.pos] == '\r' && m[b.pos + 1] == '\n') {
        end = 0;
        next = 2;
      } else if (const void* f = avail >= 4 ? ::memmem(m + b.pos, avail, "\r\n\r\n", 4) : nullptr) {
        end = static_cast<size_t>(static_cast<const char*>(f) - (m + b.pos));
        next = end + 4;
      }
      if (end == std::string::npos || end > MaxHeaderSize) {
        // A header of exactly MaxHeaderSize bytes plus its 4-byte terminator still fits. Beyond
        // that, reading on could only grow the buffer for a header that is refused anyway.
        if (end != std::string::npos || avail > MaxHeaderSize + 4)
          Refuse(413, "Multipart part header longer than " + std::to_string(MaxHeaderSize) + " bytes");
        if (!fill()) Refuse(400, "Multipart body ends inside a part's header");
        continue;
      }
      startPart(std::string_view(m + b.pos, end));
      b.pos += next;
      searchFrom = b.pos;
      state = TState::Content;
      continue;
    }

    const void* f = b.len - searchFrom >= dl ? ::memmem(m + searchFrom, b.len - searchFrom, delim.data(), dl) : nullptr;
    if (!f) {
      // All but what may be the start of a delimiter is content.
      size_t keep = b.len >= dl - 1 ? b.len - (dl - 1) : 0;
      if (keep > b.pos) {
        emit(b.pos, keep - b.pos);
        b.pos = keep;
      }
      if (searchFrom < b.pos) searchFrom = b.pos;
      if (!fill()) {
        if (state == TState::Preamble) return;  // no (further) delimiter: nothing
        Refuse(400, "Multipart body ends inside a part");
      }
      continue;
    }
    size_t at = static_cast<size_t>(static_cast<const char*>(f) - m);
    size_t k = at + dl;
    // A delimiter is followed by "--" (the last one) or by blanks and CR LF.
    enum { kMore, kLine, kClose, kNot } verdict = kMore;
    size_t j = k;
    if (b.len - k >= 2 && m[k] == '-' && m[k + 1] == '-') {
      verdict = kClose;
    } else if (b.len > k && m[k] == '-') {
      // A single "-" at the end of the buffer may still become "--", so the verdict waits for more
      // bytes.
      verdict = b.len - k >= 2 ? kNot : kMore;
    } else {
      while (j < b.len && (m[j] == ' ' || m[j] == '\t') && j - k < kMaxPadding) ++j;
      // Limits how much has to be buffered to judge one delimiter: 255 blanks are accepted, 256
      // turn it into content.
      if (j - k >= kMaxPadding)
        verdict = kNot;
      else if (j < b.len && m[j] != '\r')
        verdict = kNot;
      else if (j + 2 <= b.len)
        verdict = m[j + 1] == '\n' ? kLine : kNot;
    }
    size_t after = j + 2;  // where the next part's header begins
    if (verdict == kMore) {
      if (b.eof) {
        // A delimiter line cut by the end of the body still ends its part.
        verdict = j == b.len ? kLine : kNot;
        after = b.len;
      } else {
        // Everything before the possible delimiter is certain to be content and goes out now,
        // which keeps the buffer small. The result of fill isn't needed: at the end of the stream
        // it sets b.eof, which decides the next round.
        emit(b.pos, at - b.pos);
        b.pos = at;
        searchFrom = at;
        fill();
        continue;
      }
    }
    if (verdict == kNot) {
      // With boundary "abc", the text "\r\n--abcd" lands here. b.pos stays put, so these bytes
      // still go out as content later.
      searchFrom = at + 1;
      continue;
    }
    // The CR LF before the dashes belongs to the delimiter, so the content of "x\r\n--abc" is just
    // "x".
    emit(b.pos, at - b.pos);
    if (state == TState::Content) finishPart();
    // Whatever follows the closing delimiter is ignored.
    if (verdict == kClose) return;
    b.pos = after;
    searchFrom = b.pos;
    state = TState::Headers;
  }
}

}  // namespace qir
