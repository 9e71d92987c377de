#include "websockets/core/protocol/qirJSON.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/runtime/Encoding.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qir {

namespace {

const char kHex[] = "0123456789ABCDEF";

void AppendU16Escape(std::string& out, uint32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 15];
  out += kHex[(unit >> 8) & 15];
  out += kHex[(unit >> 4) & 15];
  out += kHex[unit & 15];
}

// Short escape for the control characters that have one; 0 otherwise.
char ShortEscape(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

void AppendControlEscape(std::string& out, unsigned char c) {
  if (char e = ShortEscape(c)) {
    out += '\\';
    out += e;
  } else {
    AppendU16Escape(out, c);
  }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string JSONEscapeString(std::string_view aText, bool aFull) {
  std::string out;
  out.reserve(aText.size() + 8);
  for (size_t i = 0; i < aText.size();) {
    const auto c = static_cast<unsigned char>(aText[i]);
    if (c < 0x80) {
      if (c < 32) {
        AppendControlEscape(out, c);
      } else if (c == '"' || c == '\\' || (aFull && c == '/')) {
        out += '\\';
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = plat::decode_utf8(aText, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    if (aFull) {
      if (cp >= 0x10000) {
        const uint32_t v = cp - 0x10000;
        AppendU16Escape(out, 0xD800 + (v >> 10));
        AppendU16Escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        AppendU16Escape(out, cp);
      }
    } else {
      plat::append_utf8(out, cp);
    }
    i += n;
  }
  return out;
}

bool JSONUnescapeString(std::string_view s, std::string& out) {
  auto hex4 = [&s](size_t at, uint32_t& v) {
    if (at + 4 > s.size()) return false;
    v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  };
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '"':
      case '\\':
      case '/':
        out += s[i];
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = 0, lo = 0;
        if (!hex4(i + 1, cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u' &&
            hex4(i + 3, lo) && lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        } else if (cp >= 0xD800 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        plat::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// ---- Scanner ----------------------------------------------------------------

// Eight bytes at a time: whether any of them is a quote, a backslash or a
// control character (the bytes a string body cannot simply copy).
inline bool HasStringSpecial(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return (zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh)) != 0;
}

// aText itself when it is well-formed UTF-8 (no copy), else a sanitized copy
// kept in aKeep.
std::string_view WellFormed(std::string_view aText, std::string& aKeep) {
  const char* d = aText.data();
  const size_t n = aText.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, d + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(d[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = plat::decode_utf8(aText, i, cp);
    if (len == 0) {
      aKeep = plat::sanitize_utf8(aText);
      return aKeep;
    }
    i += len;
  }
  return aText;
}

// Storage for the nodes and child documents made by one Read: carved from a
// few large blocks instead of one heap allocation each, and given back when
// the last of them is gone (a node that outlives its document keeps its
// blocks). Objects are only taken while the reader runs, on its thread; the
// count of live ones is atomic because their references may be dropped on
// any thread.
class NodeArena {
 public:
  static NodeArena* Create(size_t first_block) { return new NodeArena(first_block); }
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // align: a power of two up to kAlign.
  void* Take(size_t n, size_t align) {
    char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(cur_) + align - 1) & ~(align - 1));
    if (cur_ == nullptr || static_cast<size_t>(end_ - p) < n) {
      Grow(n);
      p = cur_;
    }
    cur_ = p + n;
    ++taken_;
    return p;
  }
  void Give() noexcept;
  // Gives back N objects at once.
  void Give(size_t n) noexcept {
    if (live_.fetch_sub(n, std::memory_order_acq_rel) == n) delete this;
  }
  // The reader is done: from now on the arena lives as long as the objects
  // taken from it.
  void Seal() noexcept {
    const size_t add = taken_ - kHold;
    if (live_.fetch_add(add, std::memory_order_acq_rel) + add == 0) delete this;
  }

 private:
  static constexpr size_t kAlign = 16;
  static constexpr size_t kMinBlock = 16384;
  // Stands for the reader until Seal, so that objects given back while it
  // runs never bring the count to zero.
  static constexpr size_t kHold = size_t(1) << 62;
  struct Block {
    Block* next;
  };
  static constexpr size_t kHeader = (sizeof(Block) + kAlign - 1) & ~(kAlign - 1);

  explicit NodeArena(size_t first_block) : next_size_(first_block < kMinBlock ? kMinBlock : first_block) {}
  ~NodeArena() {
    while (blocks_) {
      Block* b = blocks_;
      blocks_ = b->next;
      ::operator delete(b);
    }
  }
  void Grow(size_t n) {
    size_t size = next_size_;
    if (size < n + kHeader) size = n + kHeader;
    auto* b = static_cast<Block*>(::operator new(size));
    b->next = blocks_;
    blocks_ = b;
    cur_ = reinterpret_cast<char*>(b) + kHeader;
    end_ = reinterpret_cast<char*>(b) + size;
    next_size_ = size < (size_t(1) << 24) ? size * 2 : size;
  }

  std::atomic<size_t> live_{kHold};
  size_t taken_ = 0;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  Block* blocks_ = nullptr;
  size_t next_size_;
};

// While one lives on this thread, objects given back to the same arena
// are counted here and handed over in one step when it goes (or when one of
// another arena comes): a document is freed with one atomic step per arena
// rather than one per node.
class GiveBatch {
 public:
  GiveBatch() noexcept { ++depth_; }
  ~GiveBatch() {
    if (--depth_ == 0) Flush();
  }
  GiveBatch(const GiveBatch&) = delete;
  GiveBatch& operator=(const GiveBatch&) = delete;

  // false when no batch is open.
  static bool Add(NodeArena* a) noexcept {
    if (depth_ == 0) return false;
    if (a != arena_) {
      Flush();
      arena_ = a;
    }
    ++count_;
    return true;
  }

 private:
  static void Flush() noexcept {
    NodeArena* a = arena_;
    const size_t n = count_;
    arena_ = nullptr;
    count_ = 0;
    if (a) a->Give(n);
  }
  static constinit thread_local int depth_;
  static constinit thread_local NodeArena* arena_;
  static constinit thread_local size_t count_;
};
constinit thread_local int GiveBatch::depth_ = 0;
constinit thread_local NodeArena* GiveBatch::arena_ = nullptr;
constinit thread_local size_t GiveBatch::count_ = 0;

void NodeArena::Give() noexcept {
  if (!GiveBatch::Add(this)) Give(1);
}

// The arena that node lists are taken from while a read runs on this thread.
constinit thread_local NodeArena* tListArena = nullptr;

template <class T>
struct ArenaAlloc {
  using value_type = T;
  NodeArena* arena;
  explicit ArenaAlloc(NodeArena* a) noexcept : arena(a) {}
  template <class U>
  ArenaAlloc(const ArenaAlloc<U>& o) noexcept : arena(o.arena) {}
  static_assert(alignof(T) <= 16);
  T* allocate(size_t n) { return static_cast<T*>(arena->Take(n * sizeof(T), alignof(T))); }
  void deallocate(T*, size_t) noexcept { arena->Give(); }
  friend bool operator==(const ArenaAlloc& a, const ArenaAlloc& b) { return a.arena == b.arena; }
};

// Every list allocation carries its arena (nullptr: the heap) in front.
constexpr size_t kListHeader = 16;

void* NodeListAllocate(size_t aBytes) {
  NodeArena* a = tListArena;
  void** h = a ? static_cast<void**>(a->Take(aBytes + kListHeader, kListHeader))
               : static_cast<void**>(::operator new(aBytes + kListHeader));
  h[0] = a;
  return reinterpret_cast<char*>(h) + kListHeader;
}

void NodeListFree(void* aPtr) noexcept {
  if (!aPtr) return;
  void** h = reinterpret_cast<void**>(static_cast<char*>(aPtr) - kListHeader);
  if (auto* a = static_cast<NodeArena*>(h[0]))
    a->Give();
  else
    ::operator delete(h);
}

// Bytes that begin or separate nodes (":" for members, "," "[" "{" for the
// rest), strings included, counted in the first 64 KiB and scaled to the
// whole text: the first block of a read is sized from it, so a text of few
// large values takes little. Capped at one node per 8 bytes of text: denser
// input (or those bytes inside strings) gets further blocks as the nodes are
// really made.
size_t RoughNodeCount(std::string_view t) {
  constexpr size_t kSample = 65536;
  const char* p = t.data();
  const char* e = p + (t.size() < kSample ? t.size() : kSample);
  size_t n = 0;
#if defined(__SSE2__)
  const __m128i colon = _mm_set1_epi8(':'), comma = _mm_set1_epi8(','), bracket = _mm_set1_epi8('['),
                brace = _mm_set1_epi8('{');
  for (; e - p >= 16; p += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, colon), _mm_cmpeq_epi8(w, comma)),
                                   _mm_or_si128(_mm_cmpeq_epi8(w, bracket), _mm_cmpeq_epi8(w, brace)));
    for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m)); bits; bits &= bits - 1) ++n;
  }
#endif
  for (; p < e; ++p) n += *p == ':' || *p == ',' || *p == '[' || *p == '{';
  if (t.size() > kSample) n = static_cast<size_t>(static_cast<double>(n) * (static_cast<double>(t.size()) / kSample));
  return n < t.size() / 8 ? n : t.size() / 8;
}

// Recursive-descent reader over one text. Every failing token makes the
// enclosing object or array fail; the nodes made so far stay.
//
// The nodes of the open containers gather on one stack and move into their
// document, sized exactly, when it closes: one allocation per document
// instead of one per growth step. The stack is kept per thread between
// reads (up to kKeptNodes places).
class JsonScanner {
 public:
  JsonScanner(std::string_view text, int max_depth) : t_(text), max_depth_(max_depth) {}
  ~JsonScanner() {
    tListArena = outer_list_arena_;
    if (arena_) arena_->Seal();
    stack_.clear();
    if (stack_.capacity() > kKeptNodes) std::vector<IqirObjectJSON>().swap(stack_);
    scratch_->busy = false;
  }
  JsonScanner(const JsonScanner&) = delete;
  JsonScanner& operator=(const JsonScanner&) = delete;

  void ReadDocument(TqirJSON& doc) {
    if (!t_.empty() && t_[0] == '[') {
      doc.FIsArray = true;
      ReadArray(doc, 1);
    } else {
      SkipBlanks();
      ReadObject(doc, 1);
    }
  }

 private:
  void SkipBlanks() {
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (IsBlank(c)) {
        ++p_;
      } else if (c == '#') {
        while (p_ < t_.size() && t_[p_] != '\n') ++p_;
      } else {
        break;
      }
    }
  }

  bool At(char c) const { return p_ < t_.size() && t_[p_] == c; }

  // Moves the nodes gathered since aMark into doc.
  void Close(TqirJSON& doc, size_t aMark) {
    doc.FData.reserve(doc.FData.size() + (stack_.size() - aMark));
    for (size_t i = aMark; i < stack_.size(); ++i) doc.FData.push_back(std::move(stack_[i]));
    stack_.resize(aMark);
  }

  bool ReadObject(TqirJSON& doc, int depth) {
    if (depth > max_depth_ || !At('{')) return false;
    const size_t mark = stack_.size();
    const bool ok = ReadMembers(doc, depth);
    Close(doc, mark);
    return ok;
  }

  bool ReadArray(TqirJSON& doc, int depth) {
    if (depth > max_depth_ || !At('[')) return false;
    const size_t mark = stack_.size();
    const bool ok = ReadItems(doc, depth);
    Close(doc, mark);
    return ok;
  }

  bool ReadMembers(TqirJSON& doc, int depth) {
    const size_t start = p_++;
    for (;;) {
      SkipBlanks();
      if (p_ >= t_.size()) break;
      if (t_[p_] == '}') {
        ++p_;
        return true;
      }
      // Name and value are read straight into the node.
      IqirObjectJSON node = NewNode();
      if (!At('"') || !ReadString(node->FJSONName)) break;
      SkipBlanks();
      if (!At(':')) break;
      ++p_;
      SkipBlanks();
      if (!ReadValue(doc, std::move(node), depth)) break;
      SkipBlanks();
      if (At(',')) ++p_;
    }
    p_ = start;
    return false;
  }

  bool ReadItems(TqirJSON& doc, int depth) {
    const size_t start = p_++;
    for (;;) {
      SkipBlanks();
      if (p_ >= t_.size()) break;
      if (t_[p_] == ']') {
        ++p_;
        return true;
      }
      if (!ReadValue(doc, NewNode(), depth)) break;
      SkipBlanks();
      if (At(',')) ++p_;
    }
    p_ = start;
    return false;
  }

  // A string token from its opening quote; out gets the body in valid JSON
  // form (control characters that stood raw are escaped).
  bool ReadString(std::string& out) {
    size_t i = p_ + 1;
    out.clear();
    const char* d = t_.data();
    while (i < t_.size()) {
      // The plain run up to the next quote, backslash or control character
      // goes over in one piece.
      size_t run = i;
      bool found = false;
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below = _mm_set1_epi8(0x1F);
      while (run + 16 <= t_.size()) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + run));
        const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                       _mm_cmpeq_epi8(_mm_max_epu8(w, below), below));  // bytes up to 31
        if (const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m))) {
          run += static_cast<size_t>(__builtin_ctz(bits));
          found = true;
          break;
        }
        run += 16;
      }
#endif
      if (!found) {
        while (run + 8 <= t_.size()) {
          std::uint64_t w;
          std::memcpy(&w, d + run, 8);
          if (HasStringSpecial(w)) break;
          run += 8;
        }
        while (run < t_.size()) {
          const auto c = static_cast<unsigned char>(d[run]);
          if (c == '"' || c == '\\' || c < 32) break;
          ++run;
        }
      }
      out.append(d + i, run - i);
      i = run;
      if (i >= t_.size()) break;
      const auto c = static_cast<unsigned char>(t_[i]);
      if (c == '"') {
        p_ = i + 1;
        return true;
      }
      if (c == '\\') {
        if (i + 1 >= t_.size()) return false;
        const char e = t_[i + 1];
        if (e == 'u') {
          if (i + 6 > t_.size()) return false;
          for (size_t k = i + 2; k < i + 6; ++k)
            if (!IsHexDigit(t_[k])) return false;
          out.append(t_.substr(i, 6));
          i += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') return false;
        out.append(t_.substr(i, 2));
        i += 2;
        continue;
      }
      if (c < 32)
        AppendControlEscape(out, c);
      else
        out += static_cast<char>(c);
      ++i;
    }
    return false;
  }

  // Number text without a leading "+" and without leading zeros, so that
  // what is written back is JSON.
  bool ReadNumber(std::string& out) {
    const char* d = t_.data();
    const size_t n = t_.size();
    size_t i = p_;
    const bool plus = i < n && d[i] == '+';
    if (i < n && (d[i] == '+' || d[i] == '-')) ++i;
    const size_t int_start = i;
    while (i < n && IsDigit(d[i])) ++i;
    if (i == int_start) return false;
    size_t first = int_start;
    while (first + 1 < i && d[first] == '0') ++first;
    if (i < n && d[i] == '.') {
      const size_t f = ++i;
      while (i < n && IsDigit(d[i])) ++i;
      if (i == f) return false;
    }
    if (i < n && (d[i] == 'e' || d[i] == 'E')) {
      ++i;
      if (i < n && (d[i] == '+' || d[i] == '-')) ++i;
      const size_t e = i;
      while (i < n && IsDigit(d[i])) ++i;
      if (i == e) return false;
    }
    // The text as it stands, less a leading "+" and leading zeros.
    if (plus || first != int_start) {
      out.assign(d + p_, int_start - p_ - (plus ? 1 : 0));
      out.append(d + first, i - first);
    } else {
      out.assign(d + p_, i - p_);
    }
    p_ = i;
    return true;
  }

  // word (lower case) in any letter case.
  bool ReadWord(std::string_view word) {
    if (t_.size() - p_ < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      char c = t_[p_ + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[k]) return false;
    }
    p_ += word.size();
    return true;
  }

  // Fills node (its name already set) from the value at the position and
  // gathers it; a failed value drops it.
  bool ReadValue(TqirJSON& doc, IqirObjectJSON node, int depth) {
    if (p_ >= t_.size()) return false;
    const char c = t_[p_];
    std::string& value = node->FJSONValue;
    if (c == '"') {
      if (!ReadString(value)) return false;
      node->FJSONType = qirJSONString;
    } else if (c == '+' || c == '-' || IsDigit(c)) {
      if (!ReadNumber(value)) return false;
      node->FJSONType = qirJSONNumber;
    } else if (c == 't' || c == 'T') {
      if (!ReadWord("true")) return false;
      value.assign("true", 4);
      node->FJSONType = qirJSONBoolean;
    } else if (c == 'f' || c == 'F') {
      if (!ReadWord("false")) return false;
      value.assign("false", 5);
      node->FJSONType = qirJSONBoolean;
    } else if (c == 'n' || c == 'N') {
      if (!ReadWord("null")) return false;
      value.assign("null", 4);
      node->FJSONType = qirJSONNull;
    } else if (c == '[' || c == '{') {
      const bool list = c == '[';
      if (depth + 1 > max_depth_) return false;
      node->FJSONType = list ? qirJSONList : qirJSONObject;
      node->FJSONObject = std::allocate_shared<TqirJSON>(ArenaAlloc<TqirJSON>(Arena()));
      TqirJSON& child = *node->FJSONObject;
      child.MaxDepth = doc.MaxDepth;
      stack_.push_back(std::move(node));
      return list ? ReadArray(child, depth + 1) : ReadObject(child, depth + 1);
    } else {
      return false;
    }
    stack_.push_back(std::move(node));
    return true;
  }

  IqirObjectJSON NewNode() { return std::allocate_shared<TqirObjectJSON>(ArenaAlloc<TqirObjectJSON>(Arena())); }

  // Sized for the whole text at first use; a text of one scalar never asks.
  NodeArena* Arena() {
    if (!arena_) {
      arena_ = NodeArena::Create(RoughNodeCount(t_) * kNodeBytes);
      tListArena = arena_;
    }
    return arena_;
  }
  NodeArena* outer_list_arena_ = tListArena;
  // A node with its shared count and its place in a list.
  static constexpr size_t kNodeBytes = sizeof(TqirObjectJSON) + 3 * sizeof(void*) + sizeof(IqirObjectJSON);
  NodeArena* arena_ = nullptr;

  struct Scratch {
    std::vector<IqirObjectJSON> nodes;
    bool busy = false;
  };
  static constexpr size_t kKeptNodes = 65536;
  // The thread's stack, or one of its own for a read inside a read.
  Scratch* Acquire() {
    static thread_local Scratch scratch;
    Scratch* s = scratch.busy ? &own_ : &scratch;
    s->busy = true;
    return s;
  }
  Scratch own_;
  Scratch* scratch_ = Acquire();
  std::vector<IqirObjectJSON>& stack_ = scratch_->nodes;
  std::string_view t_;
  size_t p_ = 0;
  int max_depth_;
};

// ---- TqirObjectJSON -----------------------------------------------------------

IqirJSON TqirObjectJSON::GetJSONObject() {
  if (!FJSONObject) {
    FJSONObject = std::make_shared<TqirJSON>();
    if (FJSONType != qirJSONList) FJSONType = qirJSONObject;
  }
  return FJSONObject;
}

IqirObjectJSON TqirObjectJSON::GetNode(std::string_view aName) { return GetJSONObject()->GetNode(aName); }
void TqirObjectJSON::SetNode(std::string_view aName, IqirObjectJSON aValue) {
  GetJSONObject()->SetNode(aName, std::move(aValue));
}
IqirObjectJSON TqirObjectJSON::GetItem(int i) { return GetJSONObject()->GetItem(i); }
void TqirObjectJSON::SetItem(int i, IqirObjectJSON aValue) { GetJSONObject()->SetItem(i, std::move(aValue)); }

std::string TqirObjectJSON::GetValue() {
  if (FJSONType == qirJSONObject) return GetJSONObject()->GetText();
  if (FJSONType == qirJSONList) {
    auto child = GetJSONObject();
    child->SetIsArray(true);
    return child->GetText();
  }
  return FJSONValue;
}

int TqirObjectJSON::GetCount() const { return FJSONObject ? FJSONObject->GetCount() : 0; }

// ---- TqirJSON -----------------------------------------------------------------

TqirJSON::~TqirJSON() {
  GiveBatch batch;
  decltype(FData)().swap(FData);
}

void TqirJSON::Clear() {
  GiveBatch batch;
  FData.clear();
}

IqirObjectJSON TqirJSON::GetNode(std::string_view aName) const {
  for (const auto& n : FData)
    if (n && n->FJSONName == aName) return n;
  return nullptr;
}

void TqirJSON::SetNode(std::string_view aName, IqirObjectJSON aValue) {
  for (auto& n : FData)
    if (n && n->FJSONName == aName) {
      n = std::move(aValue);
      return;
    }
}

IqirObjectJSON TqirJSON::GetItem(int i) const {
  if (i < 0) throw std::out_of_range("List index out of bounds (" + std::to_string(i) + ")");
  return static_cast<size_t>(i) < FData.size() ? FData[i] : nullptr;
}

void TqirJSON::SetItem(int i, IqirObjectJSON aValue) {
  if (i < 0) throw std::out_of_range("List index out of bounds (" + std::to_string(i) + ")");
  if (static_cast<size_t>(i) < FData.size()) FData[i] = std::move(aValue);
}

std::string TqirJSON::EscapeText(std::string_view aText) const { return JSONEscapeString(aText, EscapeStrings); }

IqirObjectJSON TqirJSON::AppendNode(std::string aName, TqirJSONtype aType, std::string aValue) {
  auto node = std::make_shared<TqirObjectJSON>();
  node->FJSONName = std::move(aName);
  node->FJSONType = aType;
  node->FJSONValue = std::move(aValue);
  FData.push_back(node);
  return node;
}

IqirObjectJSON TqirJSON::DoAddNode(std::string_view aName, std::string_view aValue, NodeKind aKind) {
  std::string name = EscapeText(aName);
  TqirJSONtype type = qirJSONUndefined;
  std::string value;
  switch (aKind) {
    case NodeKind::String:
      type = qirJSONString;
      value = EscapeText(aValue);
      break;
    case NodeKind::Number:
      type = qirJSONNumber;
      value = aValue;
      break;
    case NodeKind::Boolean:
      type = qirJSONBoolean;
      value = aValue;
      break;
    case NodeKind::Null:
      type = qirJSONNull;
      break;
    case NodeKind::Object:
      type = qirJSONObject;
      break;
    case NodeKind::List:
      type = qirJSONList;
      break;
  }
  IqirObjectJSON node = GetNode(name);
  if (node) {
    node->FJSONType = type;
    node->FJSONValue = std::move(value);
    node->FJSONObject.reset();
  } else {
    node = AppendNode(std::move(name), type, std::move(value));
  }
  if (aKind == NodeKind::Object || aKind == NodeKind::List) {
    auto child = node->GetJSONObject();
    child->MaxDepth = MaxDepth;
    child->EscapeStrings = EscapeStrings;
    child->Read(aValue);
  }
  return node;
}

IqirObjectJSON TqirJSON::AddPair(std::string_view aName, std::string_view aValue) {
  return DoAddNode(aName, aValue, NodeKind::String);
}
IqirObjectJSON TqirJSON::AddPair(std::string_view aName, int32_t aValue) {
  return DoAddNode(aName, std::to_string(aValue), NodeKind::Number);
}
IqirObjectJSON TqirJSON::AddPair(std::string_view aName, int64_t aValue) {
  return DoAddNode(aName, std::to_string(aValue), NodeKind::Number);
}
IqirObjectJSON TqirJSON::AddPair(std::string_view aName, double aValue) {
  if (!std::isfinite(aValue)) return DoAddNode(aName, {}, NodeKind::Null);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", aValue);
  std::string text(buf);
  // Whatever the locale's separator, JSON wants ".".
  for (char& c : text)
    if (c == ',') c = '.';
  return DoAddNode(aName, text, NodeKind::Number);
}
IqirObjectJSON TqirJSON::AddPair(std::string_view aName, bool aValue) {
  return DoAddNode(aName, aValue ? "true" : "false", NodeKind::Boolean);
}
IqirObjectJSON TqirJSON::AddPair(std::string_view aName) { return DoAddNode(aName, {}, NodeKind::Null); }
IqirObjectJSON TqirJSON::AddObject(std::string_view aName, std::string_view aValue) {
  return DoAddNode(aName, aValue, NodeKind::Object);
}
IqirObjectJSON TqirJSON::AddArray(std::string_view aName, std::string_view aValue) {
  return DoAddNode(aName, aValue, NodeKind::List);
}

void TqirJSON::Read(std::string_view aText) {
  Clear();
  FIsArray = false;
  std::string sanitized;
  JsonScanner(WellFormed(aText, sanitized), MaxDepth).ReadDocument(*this);
}

void TqirJSON::DoWriteNode(std::string& out, TqirObjectJSON& aNode, bool aInArray) const {
  if (aNode.FJSONType == qirJSONUndefined) return;
  if (!aInArray) {
    out += '"';
    out += aNode.FJSONName;
    out += "\":";
  }
  switch (aNode.FJSONType) {
    case qirJSONObject:
      // An object node writes an object whatever its child's flag says.
      if (aNode.FJSONObject)
        aNode.FJSONObject->WriteTo(out, false);
      else
        out += "{}";
      break;
    case qirJSONList: {
      out += '[';
      bool first = true;
      if (aNode.FJSONObject)
        for (const auto& child : aNode.FJSONObject->FData) {
          if (!child || child->FJSONType == qirJSONUndefined) continue;
          if (!first) out += ',';
          first = false;
          DoWriteNode(out, *child, true);
        }
      out += ']';
      break;
    }
    case qirJSONString:
      out += '"';
      out += aNode.FJSONValue;
      out += '"';
      break;
    case qirJSONNumber:
      if (aNode.FJSONValue.empty()) {
        out += '0';
      } else {
        for (char c : aNode.FJSONValue) out += c == ',' ? '.' : c;
      }
      break;
    case qirJSONBoolean:
      out += aNode.FJSONValue == "true" ? "true" : "false";
      break;
    case qirJSONNull:
      out += "null";
      break;
    case qirJSONUndefined:
      break;
  }
}

void TqirJSON::WriteTo(std::string& out, bool as_array) const {
  out += as_array ? '[' : '{';
  bool first = true;
  for (const auto& n : FData) {
    if (!n || n->FJSONType == qirJSONUndefined) continue;
    if (!first) out += ',';
    first = false;
    DoWriteNode(out, *n, as_array);
  }
  out += as_array ? ']' : '}';
}

std::string TqirJSON::GetText() const {
  std::string out;
  WriteTo(out, FIsArray);
  return out;
}

IqirJSON GetJSONInstance() { return std::make_shared<TqirJSON>(); }

void FreeJSONInstance(IqirJSON& aJSON) {
  if (aJSON) aJSON->Clear();
  aJSON.reset();
}

}  // namespace qir
