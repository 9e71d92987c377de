/*
 * Keeps a header block as plain text lines in their order and parses a line's name and value
 * whenever they are asked for. Lookup, replacement and removal compare names through name_of and
 * iequals, so ASCII case and blanks around a name do not matter. A line without a colon has an
 * empty name: no lookup finds it and remove() leaves it, yet text() still returns it.
 */
#include "platform/net/HeaderList.h"

namespace plat {

namespace {

char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view name_of(std::string_view line) noexcept {
  const auto colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : trim(line.substr(0, colon));
}

std::string_view value_of(std::string_view line) noexcept {
  // Only the first colon splits, so "Host: a:80" gives "a:80".
  const auto colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view{} : trim(line.substr(colon + 1));
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void HeaderList::add(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name).append(": ").append(value);
  lines_.push_back(std::move(line));
}

void HeaderList::set(std::string_view name, std::string_view value) {
  const auto first = index_of(name);
  // An empty value means removal; add() is the way to store a header with no value.
  if (value.empty()) {
    remove(name);
    return;
  }
  if (!first) {
    add(name, value);
    return;
  }
  std::string line;
  line.append(name).append(": ").append(value);
  lines_[*first] = std::move(line);
  // Later duplicates go, from the back so that the indexes still to visit stay right: with matches
  // at 0, 2 and 3, it erases 3, then 2, and keeps 0.
  for (std::size_t i = lines_.size(); i-- > *first + 1;)
    if (iequals(name_of(lines_[i]), name)) lines_.erase(lines_.begin() + std::ptrdiff_t(i));
}

void HeaderList::remove(std::string_view name) {
  std::erase_if(lines_, [&](const std::string& l) {
    const auto n = name_of(l);
    return !n.empty() && iequals(n, name);
  });
}

std::optional<std::size_t> HeaderList::index_of(std::string_view name) const noexcept {
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 0; i < lines_.size(); ++i)
    if (iequals(name_of(lines_[i]), name)) return i;
  return std::nullopt;
}

std::string HeaderList::value(std::string_view name) const {
  const auto i = index_of(name);
  // A missing header and one with an empty value both give an empty string; index_of tells them
  // apart.
  return i ? std::string(value_of(lines_[*i])) : std::string();
}

// The view points into the stored line, so a change to the list can invalidate it; an index past
// the end throws.
std::string_view HeaderList::name_at(std::size_t i) const { return name_of(lines_.at(i)); }
std::string_view HeaderList::value_at(std::size_t i) const { return value_of(lines_.at(i)); }

std::string HeaderList::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += "\r\n";
    out += lines_[i];
  }
  return out;
}

void HeaderList::set_text(std::string_view text) {
  lines_.clear();
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Bare LF and CRLF both end a line. "a: 1\r\n" gives one line, not a second empty one, while a
    // blank line in the middle is kept.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines_.emplace_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

}  // namespace plat
