/*
 * Unpacks a zip archive from memory or from a file below one target folder. Both entry points open
 * it with libzip's consistency checks and pass it to a shared loop, which cleans each stored name,
 * skips refused entries, opens the parent folders and copies the data in blocks. Folders are
 * opened one segment at a time relative to the descriptor of the one above, so a link below the
 * target makes the open fail instead of leading elsewhere. Handles sit in owning types, so an
 * exception releases them.
 */
#include "platform/zip/ZipExtract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/runtime/Paths.h"

namespace plat {
namespace {

// The archive is only read, so it is discarded: there are no changes for zip_close to write back.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the copies, so no two
// objects close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor and then lose it.
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it, for a caller that wants to see the result of
  // close.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads errno, so it has to be called directly after the call that failed.
[[noreturn]] void fail_errno(const std::string& what, const std::string& name) {
  throw ZipError(what + " \"" + name + "\": " + std::strerror(errno));
}

// Empty segments are dropped: "a//b/" gives "a" and "b". After the last segment start becomes size
// + 1, which ends the loop.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Opens (creating when missing) each folder of `parts` below `root`, never
// following a link. Returns the innermost folder.
Fd open_folders(int root, const std::vector<std::string>& parts, size_t count, const std::string& name,
                size_t& created) {
  // A duplicate, because current is closed at each step down while root is needed for the next
  // entry.
  Fd current(::dup(root));
  if (current.get() < 0) fail_errno("Cannot open folder for", name);
  for (size_t i = 0; i < count; ++i) {
    const char* seg = parts[i].c_str();
    // A link or a plain file under this name fails with an error other than ENOENT, so it is
    // reported and not replaced.
    int fd = ::openat(current.get(), seg, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted, as another process may have made the folder meanwhile; the second open
      // decides whether it really is one.
      if (::mkdirat(current.get(), seg, 0755) != 0 && errno != EEXIST) fail_errno("Cannot create folder for", name);
      ++created;
      fd = ::openat(current.get(), seg, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) fail_errno("Cannot open folder for", name);
    current = Fd(fd);
  }
  return current;
}

bool is_link_or_special(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  // Unix archivers keep the file mode in the upper 16 bits. A link with mode 0120777 has type
  // 0120000 and is refused; type 0 means that none was recorded and passes.
  mode_t mode = (attr >> 16) & 0xFFFF;
  mode_t type = mode & S_IFMT;
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

ZipExtractResult extract_all(zip_t* za, const std::string& target, const ZipExtractOptions& options) {
  force_directories(target);
  // The target itself may be a link. O_NOFOLLOW applies only to what lies below it.
  Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) fail_errno("Cannot open target folder", target);

  ZipExtractResult result;
  // Summed over all entries from the bytes really unpacked, so many small entries count like one
  // large one.
  uint64_t total = 0;
  std::vector<char> block(64 * 1024);
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!raw) throw ZipError(std::string("Damaged archive: ") + zip_strerror(za));
    std::string rel = zip_safe_entry_path(raw);
    if (rel.empty() || is_link_or_special(za, static_cast<zip_uint64_t>(i))) {
      ++result.refused;
      continue;
    }
    // zip_safe_entry_path keeps the trailing "/", the only mark of a folder entry used here.
    bool folder = rel.back() == '/';
    std::vector<std::string> parts = split_path(rel);
    if (folder) {
      size_t created = 0;
      open_folders(root.get(), parts, parts.size(), rel, created);
      ++result.folders;
      continue;
    }
    size_t created = 0;
    // A path that is not empty has at least one segment, so size() - 1 cannot wrap around.
    Fd dir = open_folders(root.get(), parts, parts.size() - 1, rel, created);
    Entry entry(zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0));
    if (!entry) throw ZipError("Cannot read entry \"" + rel + "\": " + zip_strerror(za));
    // With O_TRUNC the later of two entries with one name wins.
    Fd out(::openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) fail_errno("Cannot write", rel);
    for (;;) {
      zip_int64_t got = zip_fread(entry.get(), block.data(), block.size());
      // A wrong checksum is also reported through a failed read, so reading must go on until it
      // returns 0.
      if (got < 0) throw ZipError("Cannot read entry \"" + rel + "\": " + zip_file_strerror(entry.get()));
      if (got == 0) break;
      total += static_cast<uint64_t>(got);
      // Tested before the block is written, so the limit is not passed on disk either. A total
      // equal to the limit is accepted.
      if (total > options.max_total_bytes) throw ZipError("Archive exceeds the size limit");
      const char* p = block.data();
      size_t left = static_cast<size_t>(got);
      while (left > 0) {
        ssize_t w = ::write(out.get(), p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          fail_errno("Cannot write", rel);
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    // Some file systems report a failed write only at close. The descriptor is released first so
    // that the destructor does not close it again.
    if (::close(out.release()) != 0) fail_errno("Cannot write", rel);
    ++result.files;
  }
  return result;
}

}  // namespace

std::string zip_safe_entry_path(std::string_view stored_name) {
  std::string name(stored_name);
  // Done before the other tests, so that they see a single kind of separator.
  for (char& c : name)
    if (c == '\\') c = '/';
  // Must come before splitting, which drops empty segments and would turn "/etc/x" into "etc/x".
  if (name.empty() || name.front() == '/') return "";
  bool folder = name.back() == '/';
  std::string out;
  for (const std::string& seg : split_path(name)) {
    if (seg == ".") continue;
    // Refused even where the path would stay inside, as in "a/../b".
    if (seg == "..") return "";
    // A drive letter counts only as the first segment kept: "./c:/x" is refused, "a/c:/x" is not.
    if (out.empty() && seg.size() == 2 && std::isalpha(static_cast<unsigned char>(seg[0])) && seg[1] == ':') return "";
    if (!out.empty()) out += '/';
    out += seg;
  }
  if (out.empty()) return "";
  if (folder) out += '/';
  return out;
}

ZipExtractResult zip_extract(std::string_view archive, const std::string& target, const ZipExtractOptions& options) {
  // libzip reads no bytes at all as an empty archive; a package is never that.
  if (archive.empty()) throw ZipError("Damaged archive: no data");
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the bytes with the caller: libzip reads them in place, so they must outlive the
  // archive handle.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!src) {
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipError("Damaged archive: " + msg);
  }
  Archive za(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!za) {
    // The source passes to the archive only when opening succeeds; after a failure it is still
    // ours to free.
    zip_source_free(src);
    // Copied before zip_error_fini, which may free the text.
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipError("Damaged archive: " + msg);
  }
  zip_error_fini(&error);
  return extract_all(za.get(), target, options);
}

ZipExtractResult zip_extract_file(const std::string& archive_path, const std::string& target,
                                  const ZipExtractOptions& options) {
  int err = 0;
  Archive za(zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!za) {
    zip_error_t error;
    zip_error_init_with_code(&error, err);
    std::string msg = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipError("Cannot open archive \"" + archive_path + "\": " + msg);
  }
  return extract_all(za.get(), target, options);
}

}  // namespace plat
