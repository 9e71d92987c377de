/*
 * Reads an ini file once, in the constructor, into a list of lines that keep their raw text beside
 * the parsed lower-case section and key. Lookups scan this list and do not go back to the disk. A
 * write changes or inserts one entry and then saves the whole list from the raw texts, so comments
 * and blank lines survive, line ends become CRLF, and edits made to the file by others since
 * loading are overwritten.
 */
#include "platform/runtime/IniFile.h"

#include "platform/runtime/Encoding.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace plat {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) { load(); }

void IniFile::load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::string line, section;
  bool first = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Drops a UTF-8 byte order mark, which would otherwise hide a "[" or ";" at the start of the
    // file. The stored text loses it too, so a rewritten file has none.
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    Line l{line, section, {}, {}};
    auto t = trim(line);
    if (!t.empty() && t.front() == '[') {
      auto end = t.find(']');
      // Without a closing bracket the rest of the line is the name: "[web" takes 4 - 1 = 3
      // characters, just as "[web]" does with end = 4.
      section = plat::ascii_lower(trim(t.substr(1, end == std::string_view::npos ? t.size() - 1 : end - 1)));
      l.section = section;
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
      auto eq = t.find('=');
      if (eq != std::string_view::npos) {
        l.key = plat::ascii_lower(trim(t.substr(0, eq)));
        // Cut from the untrimmed line, so that blanks around the value survive; trimming removes
        // no "=", so both searches find the same one.
        auto raw = std::string_view(line).substr(line.find('=') + 1);
        while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        l.value = std::string(raw);
      }
    }
    lines_.push_back(std::move(l));
  }
}

const IniFile::Line* IniFile::find(std::string_view section, std::string_view key) const {
  auto s = plat::ascii_lower(section), k = plat::ascii_lower(key);
  // With duplicate keys the first one wins, here and in write_string.
  for (auto& l : lines_)
    if (!l.key.empty() && l.section == s && l.key == k) return &l;
  return nullptr;
}

bool IniFile::has(std::string_view section, std::string_view key) const { return find(section, key) != nullptr; }

std::string IniFile::read_string(std::string_view section, std::string_view key, std::string_view def) const {
  auto* l = find(section, key);
  return l ? l->value : std::string(def);
}

bool IniFile::parse_int(std::string_view t, int32_t& out) {
  bool neg = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 1 && t[0] == '$') {
    base = 16;
    t.remove_prefix(1);
  } else if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return false;
  int64_t v = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * base + d;
    // v is at most 2^32 before each step, so v * 16 + 15 fits in 64 bits however long the text is.
    if (v > (int64_t{1} << 32)) return false;
  }
  // A minus sign before hexadecimal negates the number: "-0x10" gives -16, and "0xFFFFFFF0"
  // reaches the same -16 through the cast below.
  if (neg) v = -v;
  // Hexadecimal texts name a 32-bit pattern ($FFFFFFFF is -1).
  if (base == 16 && !neg && v <= 0xFFFFFFFFLL) v = static_cast<int32_t>(static_cast<uint32_t>(v));
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(v);
  return true;
}

int32_t IniFile::read_int(std::string_view section, std::string_view key, int32_t def) const {
  auto* l = find(section, key);
  int32_t v;
  if (l && parse_int(trim(l->value), v)) return v;
  return def;
}

void IniFile::write_string(std::string_view section, std::string_view key, std::string_view value) {
  auto s = plat::ascii_lower(section), k = plat::ascii_lower(key);
  std::string text(key);
  text += '=';
  text += value;
  Line nl{text, s, k, std::string(value)};
  bool done = false;
  for (auto& l : lines_)
    if (!l.key.empty() && l.section == s && l.key == k) {
      l = nl;
      done = true;
      break;
    }
  if (!done) {
    // After the last line of the section, or a new section at the end.
    size_t pos = lines_.size();
    bool found = false;
    // Keeps the last match, so a new key lands after any blank or comment lines that close the
    // section.
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].section == s) {
        found = true;
        pos = i + 1;
      }
    if (!found) {
      lines_.push_back(Line{"[" + std::string(section) + "]", s, {}, {}});
      pos = lines_.size();
    }
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(pos), nl);
  }
  // The temporary file sits beside the target because a rename cannot cross file systems.
  std::string tmp = path_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    for (auto& l : lines_) out << l.text << "\r\n";
    // A failed write may show only when the buffer is flushed, so this must precede the check.
    out.flush();
    if (!out) throw std::runtime_error("Cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error("Cannot replace " + path_ + ": " + std::strerror(errno));
  }
}

void IniFile::write_int(std::string_view section, std::string_view key, int32_t value) {
  write_string(section, key, std::to_string(value));
}

}  // namespace plat
