#include "foundation/uLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/runtime/Encoding.h"
#include "platform/runtime/Paths.h"

namespace {

void report(const std::string& what, const std::string& path, int err) {
  std::string msg = "lock: " + what + " " + path + ": " + std::strerror(err) + "\n";
  ssize_t ignored = ::write(2, msg.data(), msg.size());
  (void)ignored;
}

enum class Try { taken, held_elsewhere, failed };

Try try_take_once(const std::string& path, int& fd);

// Opens and flocks path; on success fd holds the lock and the file carries
// its eight bytes.
Try try_take(const std::string& path, int& fd) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    Try t = try_take_once(path, fd);
    if (t != Try::taken) return t;
    // A holder may have unlinked the file between our open and our flock;
    // then we locked an orphaned inode and must start again on the new file.
    struct stat a {
    }, b{};
    if (::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev)
      return Try::taken;
    ::close(fd);
    fd = -1;
  }
  return Try::held_elsewhere;
}

Try try_take_once(const std::string& path, int& fd) {
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    report("cannot open", path, errno);
    return Try::failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    fd = -1;
    if (err == EWOULDBLOCK) return Try::held_elsewhere;
    report("cannot lock", path, err);
    return Try::failed;
  }
  // Eight bytes that no reader uses; a failure here does not affect the lock.
  static const char zeros[8] = {};
  [[maybe_unused]] ssize_t written = ::pwrite(fd, zeros, sizeof zeros, 0);
  return Try::taken;
}

// Held by anybody: this process's own flocks are on other descriptors, so a
// second open meets them like a foreign holder.
bool held_by_anybody(const std::string& path) {
  int fd;
  Try t = try_take(path, fd);
  if (t == Try::taken) {
    ::close(fd);
    return false;
  }
  return t == Try::held_elsewhere;
}

std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  return names;
}

}  // namespace

std::string TLock::LockFolder() { return plat::join_path(plat::temp_folder(), "vytlock"); }

TLock::TLock(std::string_view InstanceSuffix) : FTemp(LockFolder()) {
  if (!InstanceSuffix.empty()) FInstanceSuffix = "_" + plat::ascii_lower(InstanceSuffix);
  try {
    plat::force_directories(FTemp);
  } catch (const std::exception& e) {
    std::string msg = std::string("lock: ") + e.what() + "\n";
    ssize_t ignored = ::write(2, msg.data(), msg.size());
    (void)ignored;
  }
}

TLock::~TLock() {
  for (auto& [key, fd] : FLocks) {
    ::unlink(plat::join_path(FTemp, key).c_str());
    ::close(fd);
  }
}

std::string TLock::key_of(std::string_view name) const {
  return plat::ascii_lower(std::string(name) + FInstanceSuffix);
}

bool TLock::Get(std::string_view Name, bool Acquire) {
  std::string key = key_of(Name);
  if (FLocks.count(key)) return true;
  if (key.empty() || key.find('/') != std::string::npos || key == "." || key == "..") return false;
  std::string path = plat::join_path(FTemp, key);
  int fd;
  if (try_take(path, fd) != Try::taken) return false;
  if (Acquire) {
    FLocks.emplace(key, fd);
  } else {
    ::unlink(path.c_str());  // ours for this instant, so removing it is safe
    ::close(fd);
  }
  return true;
}

bool TLock::Have(std::string_view Name) const { return FLocks.count(key_of(Name)) != 0; }

void TLock::Release(std::string_view Name) {
  auto it = FLocks.find(key_of(Name));
  if (it == FLocks.end()) return;
  // Unlink while still holding the flock, then close: nobody else can hold
  // this inode at this point.
  ::unlink(plat::join_path(FTemp, it->first).c_str());
  ::close(it->second);
  FLocks.erase(it);
}

bool TLock::AnyLocks(std::string_view process) {
  std::string folder = LockFolder();
  for (auto& n : folder_entries(folder))
    if (n.compare(0, process.size(), process) == 0 && held_by_anybody(plat::join_path(folder, n))) return true;
  return false;
}

std::string TLock::CurrentLocks() {
  std::string folder = LockFolder(), out;
  for (auto& n : folder_entries(folder))
    if (held_by_anybody(plat::join_path(folder, n))) {
      if (!out.empty()) out += ", ";
      out += plat::ascii_lower(n);
    }
  return out;
}
