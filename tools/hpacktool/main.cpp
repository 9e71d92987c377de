// hpacktool: one HPACK decoder or encoder over stdin and stdout.
//
//   hpacktool decode [--table-size N]
//     reads one header block per line in hex; prints per block one line with
//     a JSON array of [name, value] pairs, every byte as the character
//     U+0000-U+00FF. A decoding error prints "error: ..." and exits 1.
//   hpacktool encode [--table-size N] [--huffman never|always|smaller]
//     reads such lines (a line {"table_size": N} changes the table size,
//     signalled in the next block) and prints one block per line in hex.
//
// --table-size is the size both ends start with, without an update.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "websockets/core/protocol/qirHTTP2_HPACK.h"
#include "tools/common/ToolArgs.h"

using namespace qir;

namespace {

// Decodes one line of hex digits into raw bytes. Upper and lower case mix freely, and blanks, tabs
// and a trailing CR are skipped even between the two digits of a byte. An empty line gives an
// empty block.
std::string FromHex(const std::string& line) {
  std::string out;
  // Holds the first digit of a byte until its partner arrives; -1 means none is pending. For "8a"
  // it becomes 8, then 8 * 16 + 10 = 138 is appended and it returns to -1.
  int hi = -1;
  for (const char c : line) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c == ' ' || c == '\r' || c == '\t')
      continue;
    else
      throw std::runtime_error("bad hex input");
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  // A digit left without a partner means a truncated line, so it is refused instead of dropped.
  if (hi >= 0) throw std::runtime_error("odd hex input");
  return out;
}

std::string ToHex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    // The cast comes before the shift because char may be signed: byte 0x8A would otherwise shift
    // as a negative number and index before the table. Here it gives 8 and 10, so "8a".
    out += d[static_cast<uint8_t>(c) >> 4];
    out += d[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

// A JSON string of the bytes as characters U+0000-U+00FF.
void JsonString(std::string& out, const std::string& s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      // Escaped, so that the output is ASCII and one line per block.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The small JSON subset the encoder reads.
struct Parser {
  // A reference, not a copy: the line must outlive the parser and stay unchanged while it reads.
  const std::string& s;
  size_t i = 0;

  void Ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  }
  // Consumes c if it is the next character after blanks. On a mismatch only the blanks are passed,
  // so the caller can test for something else at the same place.
  bool Eat(char c) {
    Ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Eat(c)) throw std::runtime_error(std::string("expected '") + c + "'");
  }
  uint32_t Hex4() {
    // Checked first because substr would quietly return fewer than four characters at the end of
    // the line.
    if (i + 4 > s.size()) throw std::runtime_error("bad escape");
    const uint32_t v = static_cast<uint32_t>(std::stoul(s.substr(i, 4), nullptr, 16));
    i += 4;
    return v;
  }
  // Characters above U+00FF cannot stand for one byte.
  std::string String() {
    Expect('"');
    std::string out;
    while (i < s.size() && s[i] != '"') {
      uint32_t cp;
      const auto c = static_cast<uint8_t>(s[i]);
      if (c == '\\') {
        ++i;
        // A backslash that ends the line leaves the loop, and the Expect below then reports the
        // missing quote.
        if (i >= s.size()) break;
        const char e = s[i++];
        switch (e) {
          case 'n':
            cp = '\n';
            break;
          case 'r':
            cp = '\r';
            break;
          case 't':
            cp = '\t';
            break;
          case 'b':
            cp = '\b';
            break;
          case 'f':
            cp = '\f';
            break;
          case 'u':
            cp = Hex4();
            break;
          default:
            // A quote, backslash or slash after the backslash stands for itself.
            cp = static_cast<uint8_t>(e);
        }
      } else if (c < 0x80) {
        cp = c;
        ++i;
      } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
        // Joins five bits of the lead byte with six of the next: C3 A9 gives 3 * 64 + 41 = 233,
        // the byte E9. Two byte forms reach U+07FF, so the range check below is still needed.
        cp = ((c & 0x1F) << 6) | (static_cast<uint8_t>(s[i + 1]) & 0x3F);
        i += 2;
      } else {
        throw std::runtime_error("character above U+00FF");
      }
      if (cp > 0xFF) throw std::runtime_error("character above U+00FF");
      out += static_cast<char>(cp);
    }
    Expect('"');
    return out;
  }
  uint32_t Number() {
    Ws();
    size_t n = 0;
    // std::stoul reports in n how many characters it used, which moves the cursor past the number.
    // It throws when no number starts here.
    const unsigned long v = std::stoul(s.substr(i), &n);
    i += n;
    // unsigned long may have 64 bits, so the range is checked before the value is narrowed.
    if (v > 0xFFFFFFFFul) throw std::runtime_error("number too large");
    return static_cast<uint32_t>(v);
  }
};

constexpr const char* kUsage =
    "usage: hpacktool decode [--table-size N]\n"
    "       hpacktool encode [--table-size N] [--huffman never|always|smaller]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tools::AnswerHelp(argc, argv, kUsage);
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode != "decode" && mode != "encode") return Usage();
  // One codec serves the whole run. Its dynamic table carries over from line to line, so blocks
  // must arrive in the order in which they were encoded.
  TqirHTTP2_HPACK hpack;
  hpack.SetMaxHeaderListSize(0x7FFFFFFF);
  // An option that lacks its value fails the i + 1 test and falls through to the usage text.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--table-size" && i + 1 < argc) {
      hpack.SetInitialTableSize(static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10)));
    } else if (a == "--huffman" && i + 1 < argc) {
      const std::string h = argv[++i];
      if (h == "never")
        hpack.FHuffmanStrategy = TqirHPackHuffmanStrategy::h2huNever;
      else if (h == "always")
        hpack.FHuffmanStrategy = TqirHPackHuffmanStrategy::h2huAlways;
      else if (h == "smaller")
        hpack.FHuffmanStrategy = TqirHPackHuffmanStrategy::h2huIfSmaller;
      else
        return Usage();
    } else {
      return Usage();
    }
  }
  std::ios::sync_with_stdio(false);
  std::string line, out;
  try {
    while (std::getline(std::cin, line)) {
      out.clear();
      if (mode == "decode") {
        const std::string block = FromHex(line);
        TqirHTTP2_HeaderList fields;
        try {
          hpack.Decode(reinterpret_cast<const uint8_t*>(block.data()), block.size(), fields);
        } catch (const TqirHTTP2Exception& e) {
          std::cout << "error: " << H2ErrorCodeName(e.ErrorCode) << ": " << e.what() << "\n";
          // Stops at the first bad block: later ones may refer to table entries that this one
          // should have added, so decoding them would mean nothing.
          return 1;
        }
        out += '[';
        for (size_t k = 0; k < fields.size(); ++k) {
          if (k) out += ", ";
          out += '[';
          JsonString(out, fields[k].FName);
          out += ", ";
          JsonString(out, fields[k].FValue);
          out += ']';
        }
        out += "]\n";
      } else {
        Parser p{line};
        // A line that starts with a brace is a setting, not a block. It prints nothing, so output
        // lines can be fewer than input lines.
        if (p.Eat('{')) {
          if (p.String() != "table_size") throw std::runtime_error("unknown key");
          p.Expect(':');
          hpack.SetDynamicTableSize(p.Number());
          p.Expect('}');
          continue;
        }
        TqirHTTP2_HeaderList fields;
        p.Expect('[');
        // Tests for the empty list first, since the loop below demands at least one pair. A
        // trailing comma is refused because another pair must follow it.
        if (!p.Eat(']')) {
          do {
            p.Expect('[');
            TqirHTTP2_TableEntry e;
            e.FName = p.String();
            p.Expect(',');
            e.FValue = p.String();
            p.Expect(']');
            fields.push_back(std::move(e));
          } while (p.Eat(','));
          p.Expect(']');
        }
        std::string block;
        hpack.Encode(fields, block);
        out = ToHex(block) + "\n";
      }
      std::cout << out;
      // Flushed per line so that a program driving this one through pipes can read each answer
      // before it sends the next line.
      std::cout.flush();
    }
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
