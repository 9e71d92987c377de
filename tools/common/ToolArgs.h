// The command line of a tool: its options one by one, their values, and
// -h/--help.
//
//   for (ToolArgs args(argc, argv, kUsage); args.Next();) {
//     const std::string a = args.Arg();
//     auto next = [&] { return args.Value(); };
//     if (a == "--port") port = args.Int(next());
//     else args.Unknown();
//   }
//
// -h or --help among the arguments prints the usage on stdout and ends the
// program with status 0 before anything else is read or started. A missing
// value ends it with "missing value after X", Unknown() with "unknown option
// X" (both on stderr, status 2, after the tool's prefix such as "jwt: ").
#pragma once

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace qir::tools {

// A whole decimal number that fits T; false (v untouched) otherwise.
template <class T>
bool ParseNumber(std::string_view text, T& v) {
  T n{};
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || at != end) return false;
  v = n;
  return true;
}

// Ends the program with the usage when argv[first..] holds -h or --help.
inline void AnswerHelp(int argc, char** argv, std::string_view usage, int first = 1) {
  for (int i = first; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << usage;
      if (!usage.empty() && usage.back() != '\n') std::cout << '\n';
      std::cout.flush();
      std::exit(0);
    }
  }
}

class ToolArgs {
 public:
  ToolArgs(int argc, char** argv, std::string_view usage, int first = 1, std::string prefix = "")
      : argc_(argc), argv_(argv), i_(first - 1), prefix_(std::move(prefix)) {
    AnswerHelp(argc, argv, usage, first);
  }

  // Moves to the next argument; false after the last.
  bool Next() {
    if (++i_ >= argc_) return false;
    arg_ = argv_[i_];
    return true;
  }
  const std::string& Arg() const { return arg_; }
  // The argument after the current one, taken as its value.
  std::string Value() {
    if (i_ + 1 >= argc_) Fail("missing value after " + arg_);
    return argv_[++i_];
  }
  // The argument after the current one without taking it; null after the last.
  const char* Peek() const { return i_ + 1 < argc_ ? argv_[i_ + 1] : nullptr; }
  // A whole decimal number that fits, else the program ends ("not a number: X").
  int Int(const std::string& text) const { return Number<int>(text); }
  long long Int64(const std::string& text) const { return Number<long long>(text); }
  unsigned long long Uint64(const std::string& text) const { return Number<unsigned long long>(text); }
  template <class T>
  T Number(const std::string& text) const {
    T v{};
    if (ParseNumber(text, v)) return v;
    Fail("not a number: " + text);
  }

  [[noreturn]] void Unknown() const { Fail("unknown option " + arg_); }
  [[noreturn]] void Fail(const std::string& why) const {
    std::cerr << prefix_ << why << "\n";
    std::exit(2);
  }

 private:
  int argc_;
  char** argv_;
  int i_;
  std::string prefix_;
  std::string arg_;
};

}  // namespace qir::tools
