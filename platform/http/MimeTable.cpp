/*
 * Maps file extensions to MIME types. Every key passes through one normalising helper on insertion
 * and on lookup, except the built-in ones, which are already written in that form. All insertions
 * use emplace, so whichever entry comes first wins: built-in types beat the system file, and both
 * beat later additions. Writers take the lock exclusively, readers share it.
 */
#include "platform/http/MimeTable.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace plat {
namespace {

// Lower-cases ASCII only and adds a missing dot: "MJS" gives ".mjs", and an empty string gives
// ".".
std::string norm_ext(std::string_view e) {
  std::string r;
  if (e.empty() || e.front() != '.') r += '.';
  for (char c : e) r += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return r;
}

constexpr std::pair<const char*, const char*> kBuiltIn[] = {
    {".html", "text/html"},
    {".htm", "text/html"},
    {".css", "text/css"},
    {".js", "application/javascript"},
    {".json", "application/json"},
    {".txt", "text/plain"},
    {".xml", "text/xml"},
    {".csv", "text/csv"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".wasm", "application/wasm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
};

}  // namespace

MimeTable::MimeTable(bool load_system) {
  // No lock is needed, as no other thread can know the object yet.
  for (auto& [e, t] : kBuiltIn) map_.emplace(e, t);
  if (load_system) load_file("/etc/mime.types");
}

bool MimeTable::add(std::string_view ext, std::string_view type) {
  std::unique_lock lk(m_);
  return map_.emplace(norm_ext(ext), std::string(type)).second;
}

std::string MimeTable::lookup(std::string_view name, std::string_view def) const {
  // The directory is cut off first, so the dot in "a.b/mod" is not taken for an extension. A name
  // without a dot is itself tried as one: "html" finds ".html".
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  std::string key = norm_ext(dot == std::string_view::npos ? name : name.substr(dot));
  std::shared_lock lk(m_);
  auto it = map_.find(key);
  return it == map_.end() ? std::string(def) : it->second;
}

bool MimeTable::load_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::unique_lock lk(m_);
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string type, ext;
    // Skips lines of blanks only; a type without extensions adds nothing.
    if (!(ls >> type)) continue;
    while (ls >> ext) map_.emplace(norm_ext(ext), type);
  }
  return true;
}

size_t MimeTable::size() const {
  std::shared_lock lk(m_);
  return map_.size();
}

}  // namespace plat
