/*
 * Finds embedded assets by name in a list of tables that begins with the library's own and grows
 * through AddResourceTable. One mutex guards the list only: Find returns a pointer into a table,
 * and the callers copy the bytes after the lock is released.
 */
#include "websockets/core/base/qirWebSocket_Resources.h"

#include <mutex>
#include <vector>

namespace qir {

namespace {

std::mutex& TablesLock() {
  static std::mutex mu;
  return mu;
}

std::vector<std::span<const TqirResource>>& Tables() {
  static std::vector<std::span<const TqirResource>> tables{qirEmbeddedAssets()};
  return tables;
}

const TqirResource* Find(std::string_view aName) {
  std::lock_guard l(TablesLock());
  // Tables are searched in the order they were added, so for a duplicate name the library's own
  // asset wins.
  for (const auto& table : Tables())
    for (const auto& r : table)
      if (r.Name && aName == r.Name) return &r;
  return nullptr;
}

}  // namespace

void AddResourceTable(std::span<const TqirResource> aTable) {
  std::lock_guard l(TablesLock());
  Tables().push_back(aTable);
}

std::string GetResourceText(std::string_view aName) {
  if (aName.empty()) return {};
  const TqirResource* r = Find(aName);
  if (!r) throw EResNotFound("Resource " + std::string(aName) + " not found");
  return std::string(reinterpret_cast<const char*>(r->Data), r->Size);
}

bool GetResourceStream(std::string_view aName, plat::MemoryStream& aStream) {
  if (aName.empty()) return false;
  const TqirResource* r = Find(aName);
  if (!r) return false;
  aStream.assign(std::string(reinterpret_cast<const char*>(r->Data), r->Size));
  return true;
}

}  // namespace qir
