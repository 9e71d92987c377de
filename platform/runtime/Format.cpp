/*
 * Expands printf-style placeholders in one pass over the format text. Literal text is copied up to
 * each "%", then flags, width, precision and conversion letter are parsed, and a supported letter
 * takes the next argument. The argument's stored kind, not the letter, decides whether it is
 * rendered as text or number; the letter picks the base and letter case for numbers and whether
 * precision cuts text.
 */
#include "platform/runtime/Format.h"

#include <charconv>

namespace plat {

std::string format_args(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  size_t i = 0;
  while (i < fmt.size()) {
    const size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    size_t p = pct + 1;
    if (p < fmt.size() && fmt[p] == '%') {
      out += '%';
      i = p + 1;
      continue;
    }
    bool left = false, zero = false;
    for (; p < fmt.size() && (fmt[p] == '-' || fmt[p] == '0'); ++p) (fmt[p] == '-' ? left : zero) = true;
    size_t width = 0;
    // Digits stop counting once the value reaches 10000, so width stays below 100000 and padding
    // is bounded.
    for (; p < fmt.size() && fmt[p] >= '0' && fmt[p] <= '9' && width < 10000; ++p) width = width * 10 + (fmt[p] - '0');
    bool has_prec = false;
    size_t prec = 0;
    if (p < fmt.size() && fmt[p] == '.') {
      has_prec = true;
      for (++p; p < fmt.size() && fmt[p] >= '0' && fmt[p] <= '9' && prec < 10000; ++p)
        prec = prec * 10 + (fmt[p] - '0');
    }
    const char conv = p < fmt.size() ? fmt[p] : '\0';
    const bool known = conv == 's' || conv == 'd' || conv == 'u' || conv == 'x' || conv == 'X';
    if (!known || next == args.end()) {
      // Unknown conversion or no argument left: keep the text as written.
      const size_t end = known ? p + 1 : p;
      // An unknown letter is left for the next pass to copy as plain text, and no argument is used
      // up.
      out.append(fmt.substr(pct, end - pct));
      i = end;
      continue;
    }
    const FormatArg& a = *next++;
    i = p + 1;

    std::string piece;
    if (a.kind_ == FormatArg::Kind::text) {
      piece.assign(a.s_);
      if (has_prec && conv == 's' && piece.size() > prec) piece.resize(prec);
    } else {
      const bool neg = a.kind_ == FormatArg::Kind::signed_int && a.i_ < 0;
      // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit in int64_t.
      uint64_t mag = a.kind_ == FormatArg::Kind::signed_int
                         ? (neg ? 0 - static_cast<uint64_t>(a.i_) : static_cast<uint64_t>(a.i_))
                         : a.u_;
      char buf[24];
      const int base = (conv == 'x' || conv == 'X') ? 16 : 10;
      auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
      std::string digits(buf, r.ptr);
      if (conv == 'X')
        for (char& c : digits)
          if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
      if (has_prec && digits.size() < prec) digits.insert(0, prec - digits.size(), '0');
      if (neg) digits.insert(0, 1, '-');
      // Zeros go after the sign: -42 with %05d becomes "-0042". A precision or "-" turns this off,
      // leaving spaces to fill the width.
      if (zero && !left && !has_prec && digits.size() < width) digits.insert(neg ? 1 : 0, width - digits.size(), '0');
      piece = std::move(digits);
    }
    if (piece.size() < width) {
      if (left)
        piece.append(width - piece.size(), ' ');
      else
        piece.insert(0, width - piece.size(), ' ');
    }
    out += piece;
  }
  return out;
}

}  // namespace plat
