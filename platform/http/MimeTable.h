// Thread-safe extension-to-MIME-type table: a built-in list, then the
// system's /etc/mime.types. Extensions are stored lower-case with their dot.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plat {

class MimeTable {
 public:
  // load_system: also read /etc/mime.types (entries already present stay).
  explicit MimeTable(bool load_system = true);

  // Adds ext -> type unless ext is already present; returns whether it added.
  bool add(std::string_view ext, std::string_view type);
  // Type for a file name or extension ("a/b.HTML", ".html", "html");
  // def when unknown.
  std::string lookup(std::string_view file_or_ext, std::string_view def = "application/octet-stream") const;
  // Reads a mime.types-format file ("type ext ext ..."); false when unreadable.
  bool load_file(const std::string& path);
  size_t size() const;

 private:
  mutable std::shared_mutex m_;
  std::unordered_map<std::string, std::string> map_;
};

}  // namespace plat
