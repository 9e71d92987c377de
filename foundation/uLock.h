// TLock: named locks shared between processes of one user. A lock is the
// file <temp>/vytlock/<lower(name + "_" + suffix)>, held while this process
// keeps an flock on it. Descriptors are opened O_CLOEXEC, so a child never
// inherits a lock; a file is unlinked only by its holder.
// Not thread-safe: one thread per object.
#pragma once

#include <map>
#include <string>
#include <string_view>

class TLock {
 public:
  explicit TLock(std::string_view InstanceSuffix);
  ~TLock();
  TLock(const TLock&) = delete;
  TLock& operator=(const TLock&) = delete;

  // True when this object holds the lock, or when it was free. With Acquire
  // the lock stays held; without, it is only tested (taken and let go).
  // Errors other than "held elsewhere" are logged to stderr and give false.
  bool Get(std::string_view Name, bool Acquire);
  bool Have(std::string_view Name) const;
  void Release(std::string_view Name);

  // True when a file in the lock folder whose name begins with process is
  // held by anybody (this process included).
  static bool AnyLocks(std::string_view process);
  // Lower-case names of all held files in the lock folder, joined by ", ".
  static std::string CurrentLocks();

  static std::string LockFolder();
  const std::string& Folder() const { return FTemp; }

 private:
  std::string key_of(std::string_view name) const;

  std::map<std::string, int> FLocks;  // key -> descriptor holding the flock
  std::string FInstanceSuffix;
  std::string FTemp;
};
