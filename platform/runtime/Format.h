// printf-style formatting of the runtime's message texts.
//
// The one formatter of the project. g++ 12 has no std::format, and libfmt
// would bring a second placeholder syntax ("{}") next to the "%s"/"%d" texts
// the message tables are written in; so message texts keep their printf
// placeholders and are formatted here, type-safely and without varargs.
//
// Supported: %s %d %u %x %X %%, with the flags "-" and "0", a width and a
// precision ("%.10d" zero-pads to 10 digits, "%.3s" cuts text). Formatting
// never throws, because it runs on error paths: an integer given for %s is
// written in decimal, a text given for %d is written as it is, a placeholder
// without an argument stays in the output verbatim, and extra arguments are
// ignored.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace plat {

class FormatArg {
 public:
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::signed_int;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::unsigned_int;
      u_ = static_cast<uint64_t>(v);
    }
  }
  FormatArg(bool v) : kind_(Kind::text), s_(v ? "True" : "False") {}
  FormatArg(char c) : kind_(Kind::text), s_(&c_, 1), c_(c) {}
  FormatArg(std::string_view s) : kind_(Kind::text), s_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::text), s_(s) {}
  FormatArg(const char* s) : kind_(Kind::text), s_(s ? s : "") {}

  FormatArg(const FormatArg& o) : kind_(o.kind_), i_(o.i_), u_(o.u_), s_(o.s_), c_(o.c_) {
    if (o.s_.data() == &o.c_) s_ = std::string_view(&c_, 1);
  }
  FormatArg& operator=(const FormatArg&) = delete;

 private:
  enum class Kind { signed_int, unsigned_int, text };
  friend std::string format_args(std::string_view fmt, std::initializer_list<FormatArg> args);
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  std::string_view s_;
  char c_ = 0;
};

std::string format_args(std::string_view fmt, std::initializer_list<FormatArg> args);

// format("Error API: %s not supported.", name)
template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return format_args(fmt, {FormatArg(args)...});
}

}  // namespace plat
