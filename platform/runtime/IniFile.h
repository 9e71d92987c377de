// Ini files as the programs' configuration: "[section]" headers and
// "key=value" lines; section and key names compare case-insensitively;
// values are taken as they stand after the "=" (trailing CR removed).
// A missing or unreadable file reads as empty: every lookup gives its default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class IniFile {
 public:
  explicit IniFile(std::string path);

  const std::string& path() const { return path_; }
  bool has(std::string_view section, std::string_view key) const;
  std::string read_string(std::string_view section, std::string_view key, std::string_view def) const;
  // Decimal, or hexadecimal after "0x"/"0X" or "$"; anything else (blank,
  // trailing garbage, out of 32-bit range) gives def.
  int32_t read_int(std::string_view section, std::string_view key, int32_t def) const;

  // Sets one value and rewrites the file, keeping every other line. The file
  // is replaced atomically (temporary file + rename). Throws std::runtime_error.
  void write_string(std::string_view section, std::string_view key, std::string_view value);
  void write_int(std::string_view section, std::string_view key, int32_t value);

  static bool parse_int(std::string_view text, int32_t& out);

 private:
  struct Line {
    std::string text;     // original line without line end
    std::string section;  // lower-case section this line belongs to
    std::string key;      // lower-case key, empty for non key lines
    std::string value;
  };
  const Line* find(std::string_view section, std::string_view key) const;
  void load();

  std::string path_;
  std::vector<Line> lines_;
};

}  // namespace plat
