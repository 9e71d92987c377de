/*
 * Finds the program's folder and the temporary folder, joins and tests paths, creates directory
 * chains and detects a tracer, using Linux's /proc where needed.
 */
#include "platform/runtime/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/runtime/Crypto.h"

namespace plat {

std::string program_folder() {
  std::string buf(4096, '\0');
  // readlink adds no terminating zero, so the returned count sets the length.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "./";
  buf.resize(static_cast<size_t>(n));
  auto slash = buf.rfind('/');
  return slash == std::string::npos ? "./" : buf.substr(0, slash + 1);
}

// Hashes the exact text, so "/opt/gw" and "/opt/gw/" give different suffixes.
std::string instance_suffix(std::string_view folder) { return sha256_hex(folder).substr(0, 10); }

std::string temp_folder() {
  const char* t = std::getenv("TMPDIR");
  std::string s = (t && *t) ? t : "/tmp";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// With an empty folder the name is returned unchanged, including a leading slash.
std::string join_path(std::string_view folder, std::string_view name) {
  std::string r(folder);
  if (!r.empty() && r.back() != '/') r += '/';
  while (!name.empty() && name.front() == '/' && !r.empty()) name.remove_prefix(1);
  r += name;
  return r;
}

bool directory_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void force_directories(const std::string& path) {
  if (path.empty()) throw std::runtime_error("Unable to create directory");
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" gives "/a", then npos and the whole
    // path.
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty() || directory_exists(cur)) continue;
    // EEXIST is accepted because another process may create the directory after the check above.
    if (mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
      throw std::runtime_error("Unable to create directory " + path + ": " + std::strerror(errno));
  }
  // Catches a plain file of that name, which EEXIST lets through.
  if (!directory_exists(path)) throw std::runtime_error("Unable to create directory " + path);
}

bool debugger_attached() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The kernel reports TracerPid as 0 when nothing traces the process; the number starts after the
  // 10-character label.
  while (std::getline(in, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  return false;
}

}  // namespace plat
