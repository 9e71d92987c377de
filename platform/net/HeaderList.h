// Ordered list of header lines with case-insensitive lookup by name.
//
// Lines are kept as they were given ("Name: value", or any other text such as
// a request line), so callers may match whole lines; value() and friends look
// at lines of the form "name:value", comparing names ignoring ASCII case and
// trimming blanks around the value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

class HeaderList {
 public:
  std::size_t size() const noexcept { return lines_.size(); }
  bool empty() const noexcept { return lines_.empty(); }
  const std::string& operator[](std::size_t i) const { return lines_.at(i); }
  const std::vector<std::string>& lines() const noexcept { return lines_; }
  void clear() noexcept { lines_.clear(); }
  void reserve(std::size_t n) { lines_.reserve(n); }

  void add_line(std::string line) { lines_.push_back(std::move(line)); }
  // Appends "name: value".
  void add(std::string_view name, std::string_view value);
  // Replaces the first line with this name (removing any further ones), or
  // appends one; an empty value removes the name, as the framework did.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  bool has(std::string_view name) const noexcept { return index_of(name).has_value(); }
  // Value of the first line with this name, empty when there is none.
  std::string value(std::string_view name) const;
  std::optional<std::size_t> index_of(std::string_view name) const noexcept;
  // Name and value parts of line i (empty name when the line has no colon).
  std::string_view name_at(std::size_t i) const;
  std::string_view value_at(std::size_t i) const;

  // Lines joined with CR LF (no CR LF after the last one).
  std::string text() const;
  // Replaces the list with the lines of `text`, split at LF with a trailing
  // CR removed; a final empty piece after the last LF is not kept.
  void set_text(std::string_view text);

 private:
  std::vector<std::string> lines_;
};

// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace plat
