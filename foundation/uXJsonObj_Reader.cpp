// JSON reader: a recursive-descent parser (depth bounded by JsonMaxDepth)
// over a one-token look-ahead from a UTF-8 or a UTF-16 lexer.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/uXJsonObj.h"
#include "foundation/uXJsonObj_Text.h"
#include "platform/runtime/Crypto.h"

enum TJsonTokenKind : std::uint8_t {
  jtkEof,
  jtkInvalidSymbol,
  jtkLBrace,
  jtkRBrace,
  jtkLBracket,
  jtkRBracket,
  jtkComma,
  jtkColon,
  jtkIdent,
  jtkValue,
  jtkString,
  jtkInt,
  jtkLong,
  jtkULong,
  jtkFloat,
  jtkTrue,
  jtkFalse,
  jtkNull
};

namespace {

const char* TokenName(TJsonTokenKind K) {
  switch (K) {
    case jtkEof:
      return "end of file";
    case jtkInvalidSymbol:
      return "invalid symbol";
    case jtkLBrace:
      return "\"{\"";
    case jtkRBrace:
      return "\"}\"";
    case jtkLBracket:
      return "\"[\"";
    case jtkRBracket:
      return "\"]\"";
    case jtkComma:
      return "\",\"";
    case jtkColon:
      return "\":\"";
    case jtkIdent:
      return "identifier";
    default:
      return "value";
  }
}

struct TJsonToken {
  TJsonTokenKind Kind = jtkEof;
  // Text of a string or identifier (UTF-8): a view into the input when it
  // needed no decoding (InS false), else the decoded text in S.
  std::string_view V;
  std::string S;
  bool InS = false;
  void SetView(const char* P, std::size_t N) {
    V = std::string_view(P, N);
    InS = false;
  }
  void UseS() {
    V = S;
    InS = true;
  }
  union {
    std::int32_t I;
    std::int64_t L;
    std::uint64_t U;
    double F;
  };
  TJsonToken() : L(0) {}
};

// The per-process key of the name hash, from the system's random source.
struct TJsonNameKey {
  std::uint64_t K0 = 0, K1 = 0;
  static const TJsonNameKey& Get() {
    static const TJsonNameKey key = [] {
      TJsonNameKey k;
      std::uint64_t buf[2] = {0, 0};
      try {
        plat::random_fill(buf, sizeof buf);
      } catch (...) {
        std::random_device rd;
        buf[0] = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        buf[1] = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
      }
      k.K0 = buf[0];
      k.K1 = buf[1];
      return k;
    }();
    return key;
  }
};

thread_local std::uint64_t tNameTableSteps = 0;

// Member names of one parse, interned so that repeated names are looked up
// in one table rather than compared against every earlier member.
//
// Names are hashed with a fast additive hash until a lookup walks a chain
// longer than kMaxChain, which ordinary names practically never do; then the
// table switches, for the rest of the parse, to a hash keyed per process
// that no one can prepare names for. Chosen names thus cost one rehash, not
// a walk along every earlier name.
class TStringIntern {
 public:
  TStringIntern() { Rebuild(17); }
  ~TStringIntern() {
    if (FTable) FTable->Seal(FTableCounts);
  }
  TStringIntern(const TStringIntern&) = delete;
  TStringIntern& operator=(const TStringIntern&) = delete;

  // Index of the stored copy of Name (added on first sight).
  int Intern(std::string_view Name) {
    std::uint32_t h = FKeyed ? KeyedHash(Name) : xjson::NameFastHash(Name);
    int walked = 0;
    for (int i = FBuckets[Bucket(h)]; i >= 0; i = FStrings[static_cast<std::size_t>(i)].Next) {
      auto& e = FStrings[static_cast<std::size_t>(i)];
      ++walked;
      if (e.Hash == h && Same(*e.Name, Name)) {
        tNameTableSteps += static_cast<std::uint64_t>(walked);
        return i;
      }
    }
    tNameTableSteps += static_cast<std::uint64_t>(walked);
    if (walked > kMaxChain && !FKeyed) {
      SwitchToKeyedHash();
      h = KeyedHash(Name);
    }
    if (FCount == FCapacity) Rebuild(NextCapacity(FCapacity));
    if (!FTable) FTable = new xjson::TJsonNameTable;
    FStrings.push_back({FBuckets[Bucket(h)], h, FTable->Add(Name)});
    FBuckets[Bucket(h)] = FCount;
    return FCount++;
  }
  const std::string& Name(int Index) const { return *FStrings[static_cast<std::size_t>(Index)].Name; }
  const std::string* Ref(int Index) const { return FStrings[static_cast<std::size_t>(Index)].Name; }
  // The table holding the names (once a name was interned); each object
  // that takes it is counted here and hands its count over at the end.
  xjson::TJsonNameTable* Table() const { return FTable; }
  void CountTableUser() { ++FTableCounts; }

 private:
  struct TJsonStringEntry {
    int Next;
    std::uint32_t Hash;
    const std::string* Name;  // in FTable
  };
  std::vector<TJsonStringEntry> FStrings;
  std::vector<int> FBuckets;
  int FCapacity = 0;
  int FCount = 0;
  std::uint64_t FModMagic = 0;
  bool FKeyed = false;
  xjson::TJsonNameTable* FTable = nullptr;
  std::size_t FTableCounts = 0;
  static constexpr int kMaxChain = 16;

  void SwitchToKeyedHash() {
    FKeyed = true;
    for (int i = 0; i < FCount; ++i) {
      auto& e = FStrings[static_cast<std::size_t>(i)];
      e.Hash = KeyedHash(*e.Name);
    }
    Rebuild(FCapacity);
  }

  // Names are short: a plain loop beats a call to memcmp.
  static bool Same(const std::string& A, std::string_view B) {
    if (A.size() != B.size()) return false;
    const char* a = A.data();
    for (std::size_t i = 0; i < B.size(); ++i)
      if (a[i] != B[i]) return false;
    return true;
  }
  // SipHash-1-3 under a key drawn once per process: names that share a
  // chain cannot be prepared without the key.
  static std::uint64_t Rotl(std::uint64_t v, int b) { return (v << b) | (v >> (64 - b)); }
  static void SipRound(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = Rotl(v1, 13) ^ v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = Rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = Rotl(v1, 17) ^ v2;
    v2 = Rotl(v2, 32);
  }
  static std::uint32_t KeyedHash(std::string_view S) {
    const TJsonNameKey& k = TJsonNameKey::Get();
    std::uint64_t v0 = k.K0 ^ 0x736f6d6570736575ULL, v1 = k.K1 ^ 0x646f72616e646f6dULL,
                  v2 = k.K0 ^ 0x6c7967656e657261ULL, v3 = k.K1 ^ 0x7465646279746573ULL;
    const auto* p = reinterpret_cast<const unsigned char*>(S.data());
    const std::size_t n = S.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t m;
      std::memcpy(&m, p + i, 8);  // little-endian hosts
      v3 ^= m;
      SipRound(v0, v1, v2, v3);
      v0 ^= m;
    }
    std::uint64_t m = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t j = 0; i + j < n; ++j) m |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
    v3 ^= m;
    SipRound(v0, v1, v2, v3);
    v0 ^= m;
    v2 ^= 0xff;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    const std::uint64_t h = v0 ^ v1 ^ v2 ^ v3;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }
  // (h with the top bit cleared) mod FCapacity, by multiplication with a
  // precomputed inverse (exact for every 32-bit h) instead of a division.
  std::size_t Bucket(std::uint32_t h) const {
    std::uint64_t low = FModMagic * (h & 0x7FFFFFFFu);
    return static_cast<std::size_t>((static_cast<unsigned __int128>(low) * static_cast<std::uint32_t>(FCapacity)) >>
                                    64);
  }
  static int NextCapacity(int c) {
    static const int steps[] = {17, 37, 59, 83, 127, 353, 739, 1597, 2221};
    for (int s : steps)
      if (s > c) return s;
    return 2 * c + 1;
  }
  void Rebuild(int Capacity) {
    FCapacity = Capacity;
    FModMagic = ~0ULL / static_cast<std::uint32_t>(Capacity) + 1;
    FStrings.reserve(static_cast<std::size_t>(Capacity));
    FBuckets.assign(static_cast<std::size_t>(Capacity), -1);
    for (int i = 0; i < FCount; ++i) {
      auto& e = FStrings[static_cast<std::size_t>(i)];
      e.Next = FBuckets[Bucket(e.Hash)];
      FBuckets[Bucket(e.Hash)] = i;
    }
  }
};

// Names are short: word compares (overlapping at the end) instead of a
// call to memcmp.
bool SameBytes(const char* A, const char* B, std::size_t N) {
  auto load4 = [](const char* P) {
    std::uint32_t v;
    std::memcpy(&v, P, 4);
    return v;
  };
  if (N >= 8) {
    std::size_t i = 0;
    for (; i + 8 < N; i += 8)
      if (xjson::Load64(A + i) != xjson::Load64(B + i)) return false;
    return xjson::Load64(A + N - 8) == xjson::Load64(B + N - 8);
  }
  if (N >= 4) return load4(A) == load4(B) && load4(A + N - 4) == load4(B + N - 4);
  if (N == 0) return true;
  return A[0] == B[0] && A[N / 2] == B[N / 2] && A[N - 1] == B[N - 1];
}

bool IsDigit(std::uint32_t c) { return c >= '0' && c <= '9'; }
// The powers of ten that are exact doubles.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
bool IsIdentStart(std::uint32_t c) { return c == '$' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsIdentChar(std::uint32_t c) { return c == '_' || IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int Hex(std::uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

}  // namespace

std::uint64_t xjson::NameTableSteps() { return tNameTableSteps; }

// Parser and the state shared by both lexers. Positions are offsets from
// the start of the text (bytes for UTF-8, UTF-16 units for UTF-16).
class TJsonReader {
 public:
  TJsonReader(std::int64_t Size, const TJsonReaderProgressRec* Progress)
      : FSize(Size), FProgress(Progress && Progress->Progress ? Progress : nullptr) {
    std::fill(std::begin(FPredicted), std::end(FPredicted), nullptr);
    if (FProgress) FProgress->Progress(FProgress->Data, 0, 0, FSize);
  }
  virtual ~TJsonReader() {
    ReleaseScratch();
    if (FProgress && FReachedEnd) {
      try {
        FProgress->Progress(FProgress->Data, 100, FSize, FSize);
      } catch (...) {
      }
    }
  }
  TJsonReader(const TJsonReader&) = delete;
  TJsonReader& operator=(const TJsonReader&) = delete;

  // Clears Target and fills it from the text, which must open a container
  // of the same kind. Text after the closing bracket is read as one token.
  // On an error the containers keep what was read up to it.
  void Parse(TXJsonBaseObject& Target) {
    // The containers and lists of this parse are carved from blocks sized
    // after the text (the first one; later ones grow, bounded).
    xjson::TJsonPool pool(static_cast<std::size_t>(FSize) * 4);
    Target.FItems.clear();
    if (!Target.IsArray()) static_cast<TXJsonObject&>(Target).FNames.clear();
    try {
      Next();
      if (Target.IsArray()) {
        Expect(jtkLBracket);
        ReadItems(Target);
        Expect(jtkRBracket);
      } else {
        Expect(jtkLBrace);
        ReadMembers(Target);
        Expect(jtkRBrace);
      }
    } catch (...) {
      while (!FOpen.empty()) {
        try {
          CloseContainer();
        } catch (...) {
          // out of memory while closing: what it held is freed
        }
      }
      throw;
    }
  }

 protected:
  TJsonToken FLook;
  std::int64_t FLineNum = 1;
  std::int64_t FLineStart = -1;  // offset of the current line; -1 before the first break
  bool FUtf16 = false;           // which lexer: the parser calls it directly, not virtually

  // Reads the next token into FLook; false at the end of the text.
  virtual bool NextToken() = 0;
  // Offset of the lexer's current position.
  virtual std::int64_t CurrentOffset() const = 0;

  [[noreturn]] void Error(const std::string& Msg) const {
    std::int64_t pos = CurrentOffset();
    std::int64_t col = pos - (FLineStart < 0 ? 0 : FLineStart) + 1;
    throw EJsonParserException(Msg, pos, col, FLineNum);
  }

  // Number lexing shared by both lexers (Ch: unsigned char or char16_t).
  // P points at "-", "." or a digit; returns the position after the token.
  template <class Ch>
  const Ch* LexNumber(const Ch* P, const Ch* E);

 private:
  TStringIntern FIdents;
  std::int64_t FSize;
  const TJsonReaderProgressRec* FProgress;
  std::int64_t FLastProgressValue = 0;  // bytes at the last call or last percentage
  bool FReachedEnd = false;

  [[gnu::always_inline]] bool Lex();
  // Steps over a colon that directly follows the current token, as reading
  // it as a token and expecting it would; false when there is none there
  // (or progress is reported per token).
  [[gnu::always_inline]] bool TakeColon();
  // Steps over a string that directly follows (after TakeColon) when it is
  // short and plain, as reading it as a token would; its body in V.
  [[gnu::always_inline]] bool TakeShortString(std::string_view& V);
  // The same for a positive integer of up to 9 digits.
  [[gnu::always_inline]] bool TakeShortInt(std::int32_t& I);

  [[gnu::always_inline]] void Next() {
    if (!Lex()) {
      FReachedEnd = true;
      return;
    }
    if (FProgress) ReportProgress();
  }

  void ReportProgress() {
    std::int64_t pos = CurrentOffset();
    int pct = FSize > 0 ? static_cast<int>(pos * 100 / FSize) : 0;
    if (FProgress->Threshold > 0) {
      if (pos - FLastProgressValue >= FProgress->Threshold) {
        FLastProgressValue = pos;
        FProgress->Progress(FProgress->Data, pct, pos, FSize);
      }
    } else if (FProgress->Threshold == 0 && pct != FLastProgressValue) {
      FLastProgressValue = pct;
      FProgress->Progress(FProgress->Data, pct, pos, FSize);
    }
  }

  [[noreturn, gnu::cold, gnu::noinline]] void ExpectError(const char* Expected) const {
    if (FLook.Kind == jtkEof) Error(std::string("Unexpected end of file where ") + Expected + " was expected");
    Error(std::string("Expected ") + Expected + " but found " + TokenName(FLook.Kind));
  }

  [[gnu::always_inline]] void Expect(TJsonTokenKind Kind) {
    if (FLook.Kind != Kind) [[unlikely]]
      ExpectError(TokenName(Kind));
    Next();
  }

  // Values (and member names) of the open containers are gathered on one
  // shared stack and moved into their container, sized exactly, when it
  // closes: one allocation per container instead of one per growth step.
  // A value on the stack owns what it holds (text, container) until then;
  // the slots above the top are empty.
  struct TOpen {
    TXJsonBaseObject* C;
    std::size_t Values, Names;
  };
  std::vector<TOpen> FOpen;
  struct TScratch {
    std::vector<TJsonDataValue> Values;  // the first Top are in use
    std::size_t Top = 0;
    std::vector<const std::string*> Names;  // interned names
    bool Busy = false;
  };
  // One scratch stack per thread is kept between parses (a nested parse,
  // from a progress callback, gets its own).
  static TScratch& ThreadScratch() {
    static thread_local TScratch scratch;
    return scratch;
  }
  TScratch FOwnScratch;
  TScratch* FScratch = nullptr;
  std::vector<TJsonDataValue>& FValues = AcquireScratch().Values;
  std::size_t& FTop = FScratch->Top;
  std::vector<const std::string*>& FNames = FScratch->Names;

  TScratch& AcquireScratch() {
    TScratch& t = ThreadScratch();
    FScratch = t.Busy ? &FOwnScratch : &t;
    FScratch->Busy = true;
    return *FScratch;
  }
  void ReleaseScratch() noexcept {
    for (std::size_t i = 0; i < FTop; ++i) FValues[i].Release();
    FTop = 0;
    FNames.clear();
    if (FValues.size() > 65536) std::vector<TJsonDataValue>().swap(FValues);
    if (FNames.capacity() > 65536) std::vector<const std::string*>().swap(FNames);
    FScratch->Busy = false;
  }

  void OpenContainer(TXJsonBaseObject& C) {
    if (static_cast<int>(FOpen.size()) >= JsonMaxDepth)
      Error("Nesting deeper than " + std::to_string(JsonMaxDepth) + " levels");
    FOpen.push_back({&C, FTop, FNames.size()});
  }

  // An empty slot on top of the stack.
  [[gnu::always_inline]] TJsonDataValue& Push() {
    if (FTop == FValues.size()) [[unlikely]]
      GrowValues();
    return FValues[FTop++];
  }
  [[gnu::noinline]] void GrowValues() { FValues.resize(FValues.size() * 2 + 256); }
  [[gnu::always_inline]] TJsonDataValue& Push(TJsonDataType Typ) {
    TJsonDataValue& v = Push();
    v.FTyp = Typ;
    return v;
  }

  void CloseContainer() {
    TOpen o = FOpen.back();
    FOpen.pop_back();
    try {
      auto& items = o.C->FItems;
      items.reserve(items.size() + (FTop - o.Values));
      items.insert(items.end(), std::make_move_iterator(FValues.begin() + static_cast<std::ptrdiff_t>(o.Values)),
                   std::make_move_iterator(FValues.begin() + static_cast<std::ptrdiff_t>(FTop)));
      FTop = o.Values;  // the moved-from slots are empty
      if (!o.C->IsArray()) {
        auto& names = static_cast<TXJsonObject*>(o.C)->FNames;
        names.reserve(items.size());
        std::size_t k = o.Names;
        if (k < FNames.size()) {
          // The names are the parse's own: shared, unless the object
          // already uses another parse's names.
          const auto use = names.UseTable(FIdents.Table());
          if (use == xjson::TJsonNameList::kTaken) FIdents.CountTableUser();
          const std::size_t n = std::min(FNames.size() - k, items.size() - names.size());
          if (use != xjson::TJsonNameList::kOther)
            names.PushShared(FNames.data() + k, n);
          else
            for (std::size_t i = 0; i < n; ++i) names.push_back(*FNames[k + i]);
        }
        if (names.size() != items.size()) names.resize(items.size());  // a name read without its value is dropped
      }
    } catch (...) {
      Truncate(o);
      throw;
    }
    Truncate(o);
  }
  // Frees what the values above the container's start still hold.
  void Truncate(const TOpen& O) noexcept {
    for (std::size_t i = O.Values; i < FTop; ++i) FValues[i].Release();
    FTop = O.Values;
    FNames.resize(O.Names);
  }

  // Reads the members up to (not including) the closing brace.
  void ReadMembers(TXJsonBaseObject& Obj) {
    OpenContainer(Obj);
    if (FLook.Kind != jtkRBrace) {
      ReadMember();
      while (FLook.Kind != jtkRBrace && FLook.Kind != jtkEof) {
        if (FLook.Kind != jtkComma) [[unlikely]]
          ExpectError(TokenName(jtkComma));
        // A short plain name right after the comma is taken without a token.
        if (std::string_view name; !FUtf16 && !FProgress && TakeShortString(name)) {
          ReadNamedMember(name);
        } else {
          Next();
          ReadMember();
        }
      }
    }
    CloseContainer();
  }

  void ReadItems(TXJsonBaseObject& Arr) {
    OpenContainer(Arr);
    if (FLook.Kind != jtkRBracket) {
      ReadValue();
      while (FLook.Kind != jtkRBracket && FLook.Kind != jtkEof) {
        if (FLook.Kind != jtkComma) [[unlikely]]
          ExpectError(TokenName(jtkComma));
        // A short plain string right after the comma is taken without a token.
        if (std::string_view v; !FUtf16 && !FProgress && TakeShortString(v)) {
          Push().InitString(v);
          Next();
        } else {
          Next();
          ReadValue();
        }
      }
    }
    CloseContainer();
  }

  // Objects in a row tend to share their shape: the name last read at the
  // same member position is tried before the table.
  static constexpr std::size_t kPredicted = 32;
  const std::string* FPredicted[kPredicted];
  std::string_view FPredictedName[kPredicted];  // the text of FPredicted
  const std::string* InternName(std::string_view Name) {
    std::size_t at = FNames.size() - FOpen.back().Names;
    if (at >= kPredicted) return FIdents.Ref(FIdents.Intern(Name));
    const std::string_view known = FPredictedName[at];
    if (known.size() == Name.size() && FPredicted[at] && SameBytes(known.data(), Name.data(), Name.size()))
      return FPredicted[at];
    const std::string* ref = FIdents.Ref(FIdents.Intern(Name));
    FPredicted[at] = ref;
    FPredictedName[at] = *ref;
    return ref;
  }

  void ReadMember() {
    if (FLook.Kind < jtkIdent) Error(std::string("Expected value but found ") + TokenName(FLook.Kind));
    // Numbers and literals are not names.
    if (FLook.Kind != jtkIdent && FLook.Kind != jtkString)
      Error(std::string("Expected identifier but found ") + TokenName(FLook.Kind));
    ReadNamedMember(FLook.V);
  }

  // The rest of a member after its name.
  void ReadNamedMember(std::string_view Name) {
    FNames.push_back(InternName(Name));
    if (!TakeColon()) {
      Next();
      if (FLook.Kind != jtkColon) [[unlikely]]
        ExpectError(TokenName(jtkColon));
    } else if (std::string_view v; TakeShortString(v)) {
      // The value is a short plain string or a 32-bit integer of up to 9
      // digits: stored without a token of its own.
      Push().InitString(v);
      Next();
      return;
    } else if (std::int32_t i; TakeShortInt(i)) {
      Push(jdtInt).FValue.I = i;
      Next();
      return;
    }
    Next();
    ReadValue();
  }

  // Appends one value to the stack. No reference into the stack is held
  // across the nested reads, which may grow it.
  void ReadValue() {
    switch (FLook.Kind) {
      case jtkLBrace:
      case jtkLBracket: {
        bool isArray = FLook.Kind == jtkLBracket;
        std::unique_ptr<TXJsonBaseObject> c;
        if (isArray)
          c = std::make_unique<TXJsonArray>();
        else
          c = std::make_unique<TXJsonObject>();
        TXJsonBaseObject* raw = c.get();
        raw->FParent = FOpen.back().C;
        Push(isArray ? jdtArray : jdtObject).FValue.C = raw;
        (void)c.release();
        Next();
        if (isArray) {
          ReadItems(*raw);
          Expect(jtkRBracket);
        } else {
          ReadMembers(*raw);
          Expect(jtkRBrace);
        }
        return;
      }
      case jtkString:
      case jtkIdent:
        Push().InitString(FLook.V);
        break;
      case jtkInt:
        Push(jdtInt).FValue.I = FLook.I;
        break;
      case jtkLong:
        Push(jdtLong).FValue.L = FLook.L;
        break;
      case jtkULong:
        Push(jdtULong).FValue.U = FLook.U;
        break;
      case jtkFloat:
        Push(jdtFloat).FValue.F = FLook.F;
        break;
      case jtkTrue:
        Push(jdtBool).FValue.B = true;
        break;
      case jtkFalse:
        Push(jdtBool).FValue.B = false;
        break;
      case jtkNull:
        Push(jdtObject).FValue.C = nullptr;
        break;
      default:
        ExpectError("value");
    }
    Next();
  }
};

template <class Ch>
const Ch* TJsonReader::LexNumber(const Ch* P, const Ch* E) {
  const Ch* start = P;
  bool negative = false;
  if (*P == '-') {
    ++P;
    if (P == E || !IsDigit(*P)) {
      FLook.Kind = jtkInvalidSymbol;
      return P;
    }
    negative = true;
  }
  if (*P == '.') {
    FLook.Kind = jtkInvalidSymbol;
    return P + 1;
  }
  // The digits are accumulated as they are scanned (wrapping past 19
  // digits, where the value is not used).
  const Ch* digits = P;
  std::uint64_t m = 0;
  if (*P == '0')
    ++P;
  else
    for (; P < E && IsDigit(*P); ++P) m = m * 10 + static_cast<unsigned>(*P - '0');
  std::size_t nDigits = static_cast<std::size_t>(P - digits);
  bool isFloat = false;
  std::size_t nFrac = 0;
  if (P < E && *P == '.' && P + 1 < E) {
    isFloat = true;
    const Ch* frac = ++P;
    for (; P < E && IsDigit(*P); ++P) m = m * 10 + static_cast<unsigned>(*P - '0');
    nFrac = static_cast<std::size_t>(P - frac);
  }
  const Ch* expAt = nullptr;
  int exponent = 0;
  if (P < E && (*P == 'e' || *P == 'E')) [[unlikely]] {
    expAt = P;
    const Ch* q = P + 1;
    bool negExp = false;
    if (q < E && (*q == '+' || *q == '-')) negExp = *q++ == '-';
    if (q == E || !IsDigit(*q)) {
      FLook.Kind = jtkInvalidSymbol;
      return q;
    }
    for (; q < E && IsDigit(*q); ++q)
      if (exponent < 100000) exponent = exponent * 10 + static_cast<int>(*q - '0');  // saturates
    if (negExp) exponent = -exponent;
    P = q;
    isFloat = true;
  }

  if (!isFloat && nDigits <= 20) {
    std::uint64_t v = m;
    bool fits = true;
    if (nDigits == 20) {
      // Exact accumulation with an overflow check before each step.
      v = 0;
      for (const Ch* d = digits; d < digits + nDigits; ++d) {
        unsigned dv = static_cast<unsigned>(*d - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - dv) / 10) {
          fits = false;
          break;
        }
        v = v * 10 + dv;
      }
    }
    if (fits) {
      bool topBit = v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (!negative) {
        if (nDigits < 10) {
          FLook.Kind = jtkInt;
          FLook.I = static_cast<std::int32_t>(v);
        } else if (topBit) {
          FLook.Kind = jtkULong;
          FLook.U = v;
        } else {
          FLook.Kind = jtkLong;
          FLook.L = static_cast<std::int64_t>(v);
        }
        return P;
      }
      // -2^63 has the top bit set but is a 64-bit value, not a float.
      if (nDigits < 20 && (!topBit || v == 0x8000000000000000ULL)) {
        if (v <= 0x7FFFFFFFu) {
          FLook.Kind = jtkInt;
          FLook.I = -static_cast<std::int32_t>(v);
        } else {
          FLook.Kind = jtkLong;
          FLook.L = static_cast<std::int64_t>(0ULL - v);
        }
        return P;
      }
    }
  }

  // Exact fast path: up to 15 significant digits scaled by at most 10^22
  // (both exact doubles, so one multiplication or division rounds once).
  if (nDigits + nFrac <= 15) {
    int scale = exponent - static_cast<int>(nFrac);
    if (scale >= -22 && scale <= 22) {
      double f = static_cast<double>(m);
      f = scale >= 0 ? f * kPow10[scale] : f / kPow10[-scale];
      FLook.Kind = jtkFloat;
      FLook.F = negative ? -f : f;
      return P;
    }
  }

  // Float: correctly rounded conversion of the lexeme (locale-free). A
  // positive exponent is capped at 308 (1e400 reads as 1e308); negative ones
  // are not, so subnormal values such as 5e-324 keep their value.
  std::string text;
  text.reserve(static_cast<std::size_t>(P - start) + 8);
  const Ch* mantEnd = expAt ? expAt : P;
  for (const Ch* c = start; c < mantEnd; ++c) text += static_cast<char>(*c);
  if (expAt) {
    if (exponent > 308) exponent = 308;
    text += 'e';
    text += std::to_string(exponent);
  }
  double f = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), f, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow for negative exponents or a zero integer part, else overflow.
    bool tiny = exponent < 0 || (nDigits == 1 && *digits == '0');
    f = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    if (negative) f = -f;
  }
  FLook.Kind = jtkFloat;
  FLook.F = f;
  return P;
}

namespace {

// The first byte at or after P that is a quote, a backslash, a line break
// or not ASCII; E when none. 16 bytes at a time (SSE2), else 8 (SWAR).
const unsigned char* ScanPlain(const unsigned char* P, const unsigned char* E) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), lf = _mm_set1_epi8('\n'),
                cr = _mm_set1_epi8('\r');
  while (E - P >= 16) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                             _mm_or_si128(_mm_cmpeq_epi8(w, lf), _mm_cmpeq_epi8(w, cr)));
    int bits = _mm_movemask_epi8(_mm_or_si128(m, w));  // the top bit of w marks non-ASCII bytes
    if (bits) return P + __builtin_ctz(static_cast<unsigned>(bits));
    P += 16;
  }
#else
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto zero = [](std::uint64_t v) { return (v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL; };
  while (E - P >= 8) {
    std::uint64_t w = xjson::Load64(P);
    std::uint64_t m = zero(w ^ (ones * '"')) | zero(w ^ (ones * '\\')) | zero(w ^ (ones * '\n')) |
                      zero(w ^ (ones * '\r')) | (w & highs);
    if (m) break;
    P += 8;
  }
#endif
  for (; P < E; ++P) {
    unsigned char c = *P;
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c >= 0x80) return P;
  }
  return P;
}

}  // namespace

class TUtf8JsonReader : public TJsonReader {
  friend class TJsonReader;

 public:
  TUtf8JsonReader(const char* S, std::size_t Len, const TJsonReaderProgressRec* Progress)
      : TJsonReader(static_cast<std::int64_t>(Len), Progress),
        FStart(reinterpret_cast<const unsigned char*>(S)),
        FText(FStart),
        FTextEnd(FStart + Len) {}

 protected:
  std::int64_t CurrentOffset() const override { return FText - FStart; }

  bool NextToken() override { return LexToken(); }

  [[gnu::always_inline]] bool LexToken() {
    const unsigned char* p = FText;
    const unsigned char* e = FTextEnd;
    for (;;) {
      if (p == e) {
        FText = p;
        FLook.Kind = jtkEof;
        return false;
      }
      unsigned char c = *p;
      if (c == ' ' || c == '\t') {
        ++p;
      } else if (c == '\n' || c == '\r') {
        ++p;
        if (c == '\r' && p < e && *p == '\n') ++p;
        ++FLineNum;
        FLineStart = p - FStart;
      } else {
        break;
      }
    }
    unsigned char c = *p;
    switch (c) {
      case '{':
        FLook.Kind = jtkLBrace;
        ++p;
        break;
      case '}':
        FLook.Kind = jtkRBrace;
        ++p;
        break;
      case '[':
        FLook.Kind = jtkLBracket;
        ++p;
        break;
      case ']':
        FLook.Kind = jtkRBracket;
        ++p;
        break;
      case ',':
        FLook.Kind = jtkComma;
        ++p;
        break;
      case ':':
        FLook.Kind = jtkColon;
        ++p;
        break;
      case '"': {
        const unsigned char* q = p + 1;
        std::size_t n = ShortPlainString(q, e);
        if (n != kNotShort) {
          FLook.SetView(reinterpret_cast<const char*>(q), n);
          FLook.Kind = jtkString;
          FText = q + n + 1;
          return true;
        }
        FText = q;
        LexString();
        return true;
      }
      case 't':
      case 'f':
      case 'n':
        p = LexLiteral(p, e);
        break;
      default:
        if (c >= '1' && c <= '9') {
          // Up to 9 digits and nothing of a float after them: a 32-bit
          // integer, read here.
          std::uint32_t v;
          const unsigned char* q = ShortDigits(p, e, v);
          if (EndsInteger(q, e)) {
            FLook.Kind = jtkInt;
            FLook.I = static_cast<std::int32_t>(v);
            p = q;
            break;
          }
          // A short decimal (up to 15 digits, no exponent): the same one
          // rounding step as the full number reader takes for it.
          if (*q == '.' && q + 1 < e && IsDigit(q[1])) {
            const unsigned char* frac = q + 1;
            const unsigned char* r = frac;
            std::uint64_t m = v;
            for (; r < e && IsDigit(*r) && (r - frac) + (q - p) < 15; ++r) m = m * 10 + (*r - '0');
            if (r == e || !(IsDigit(*r) || *r == 'e' || *r == 'E')) {
              FLook.Kind = jtkFloat;
              FLook.F = static_cast<double>(m) / kPow10[r - frac];
              p = r;
              break;
            }
          }
        }
        p = c == '-' || c == '.' || IsDigit(c) ? LexNumber(p, e) : LexWord(p, e);
    }
    FText = p;
    return true;
  }

 private:
  const unsigned char* FStart;
  const unsigned char* FText;
  const unsigned char* FTextEnd;

  static constexpr std::size_t kNotShort = ~std::size_t(0);
  // P at a digit 1 to 9: the value of up to 9 digits in V, and the
  // position after them.
  [[gnu::always_inline]] static const unsigned char* ShortDigits(const unsigned char* P, const unsigned char* E,
                                                                 std::uint32_t& V) {
    V = *P - '0';
    const unsigned char* q = P + 1;
    for (; q < E && q - P < 9 && IsDigit(*q); ++q) V = V * 10 + (*q - '0');
    return q;
  }
  // Whether the digits before Q end the number (no more digits, no
  // fraction, no exponent).
  static bool EndsInteger(const unsigned char* Q, const unsigned char* E) {
    return Q == E || !(IsDigit(*Q) || *Q == '.' || *Q == 'e' || *Q == 'E');
  }
  // Length of the string body at P when a quote ends it within 16 bytes
  // and nothing before it needs a closer look (escape, line break,
  // non-ASCII byte); else kNotShort.
  [[gnu::always_inline]] static std::size_t ShortPlainString(const unsigned char* P, const unsigned char* E) {
#if defined(__SSE2__)
    if (E - P < 16) return kNotShort;
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\'))),
                             _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\r'))));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(m, w)));
    if (!bits) return kNotShort;
    std::size_t n = static_cast<std::size_t>(__builtin_ctz(bits));
    return P[n] == '"' ? n : kNotShort;
#else
    (void)P;
    (void)E;
    return kNotShort;
#endif
  }

  // true, false, null, or another identifier.
  const unsigned char* LexLiteral(const unsigned char* p, const unsigned char* e) {
    auto is = [&](const char* W, std::size_t N) {
      return static_cast<std::size_t>(e - p) >= N && std::memcmp(p, W, N) == 0 && (p + N == e || !IsIdentChar(p[N]));
    };
    if (*p == 't' && is("true", 4)) {
      FLook.Kind = jtkTrue;
      return p + 4;
    }
    if (*p == 'f' && is("false", 5)) {
      FLook.Kind = jtkFalse;
      return p + 5;
    }
    if (*p == 'n' && is("null", 4)) {
      FLook.Kind = jtkNull;
      return p + 4;
    }
    return LexWord(p, e);
  }

  // An identifier or an invalid symbol.
  [[gnu::noinline]] const unsigned char* LexWord(const unsigned char* p, const unsigned char* e) {
    if (IsIdentStart(*p)) {
      const unsigned char* s = p++;
      while (p < e && IsIdentChar(*p)) ++p;
      SetIdent(reinterpret_cast<const char*>(s), static_cast<std::size_t>(p - s));
      return p;
    }
    FLook.Kind = jtkInvalidSymbol;
    return p + 1;
  }

  void SetIdent(const char* S, std::size_t N) {
    std::string_view v(S, N);
    if (v == "true")
      FLook.Kind = jtkTrue;
    else if (v == "false")
      FLook.Kind = jtkFalse;
    else if (v == "null")
      FLook.Kind = jtkNull;
    else {
      FLook.Kind = jtkIdent;
      FLook.SetView(S, N);
    }
  }

  [[noreturn]] void StringError(const char* Msg, const unsigned char* At) {
    FText = At;
    Error(Msg);
  }

  // FText is just after the opening quote. Plain runs are found 16 bytes
  // at a time and copied in one move; only escapes and ill-formed UTF-8 are
  // handled piecewise.
  [[gnu::noinline]] void LexString() {
    const unsigned char* p = FText;
    const unsigned char* e = FTextEnd;
    const unsigned char* run = p;
    std::string& out = FLook.S;
    bool building = false;
    char32_t pendingHigh = 0;  // a \u high surrogate waiting for its low half
    auto flushHigh = [&] {
      if (pendingHigh) {
        xjson::AppendUtf8(out, xjson::kReplacementChar);
        pendingHigh = 0;
      }
    };
    auto startBuilding = [&] {
      if (!building) {
        out.clear();
        building = true;
      }
    };
    for (;;) {
      p = ScanPlain(p, e);
      if (p == e) StringError("String not closed", e);
      unsigned char c = *p;
      if (c >= 0x80) {
        int n = xjson::Utf8SequenceLength(p, e);
        if (n > 0) {
          p += n;
          continue;
        }
        startBuilding();
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        xjson::AppendUtf8(out, xjson::kReplacementChar);
        run = ++p;
        continue;
      }
      if (c == '"') {
        if (!building) {
          FLook.SetView(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        } else {
          out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
          FLook.UseS();
        }
        FText = p + 1;
        FLook.Kind = jtkString;
        return;
      }
      if (c == '\n' || c == '\r') StringError("Invalid character in string", p + 1);
      // Backslash.
      startBuilding();
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      ++p;
      if (p == e) StringError("String not closed", e);
      unsigned char esc = *p++;
      if (esc == 'u') {
        // Fewer than four characters before the closing quote: taken as they are.
        int avail = 0;
        while (avail < 4 && p + avail < e && p[avail] != '"') ++avail;
        if (avail < 4 && p + avail < e) {
          flushHigh();
          run = p;
          continue;
        }
        if (avail < 4) StringError("String not closed", e);
        char32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
          int h = Hex(p[i]);
          if (h < 0) {
            const unsigned char* bad = p + i;
            std::string ch;
            xjson::AppendUtf8(ch, xjson::DecodeUtf8(bad, e));
            StringError(("Invalid hex number \"" + ch + "\"").c_str(), p + i + 1);
          }
          unit = unit * 16 + static_cast<char32_t>(h);
        }
        p += 4;
        if (unit >= 0xDC00 && unit <= 0xDFFF && pendingHigh) {
          xjson::AppendUtf8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
          pendingHigh = 0;
        } else {
          flushHigh();
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            // Only a directly following \u escape can complete the pair.
            pendingHigh = unit;
            if (!(p + 1 < e && p[0] == '\\' && p[1] == 'u')) flushHigh();
          } else if (unit >= 0xDC00 && unit <= 0xDFFF)
            xjson::AppendUtf8(out, xjson::kReplacementChar);
          else
            xjson::AppendUtf8(out, unit);
        }
        run = p;
        continue;
      }
      flushHigh();
      switch (esc) {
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
        case '\n':
        case '\r':
          StringError("Invalid character in string", p);
        default:
          if (esc >= 0x80) {
            --p;  // the escaped character itself, checked as UTF-8 by the scan
            run = p;
            continue;
          }
          out += static_cast<char>(esc);  // quote, backslash, slash and any other
      }
      run = p;
    }
  }
};

class TStringJsonReader : public TJsonReader {
  friend class TJsonReader;

 public:
  TStringJsonReader(const char16_t* S, std::size_t Len, const TJsonReaderProgressRec* Progress)
      : TJsonReader(static_cast<std::int64_t>(Len), Progress), FStart(S), FText(S), FTextEnd(S + Len) {
    FUtf16 = true;
  }

 protected:
  [[gnu::noinline]] bool LexCalled() { return LexToken(); }

  std::int64_t CurrentOffset() const override { return FText - FStart; }

  bool NextToken() override { return LexToken(); }

  bool LexToken() {
    const char16_t* p = FText;
    const char16_t* e = FTextEnd;
    while (p < e && *p < 33) ++p;  // every control character and space is blank
    if (p == e) {
      FText = p;
      FLook.Kind = jtkEof;
      return false;
    }
    char16_t c = *p;
    switch (c) {
      case '{':
        FLook.Kind = jtkLBrace;
        ++p;
        break;
      case '}':
        FLook.Kind = jtkRBrace;
        ++p;
        break;
      case '[':
        FLook.Kind = jtkLBracket;
        ++p;
        break;
      case ']':
        FLook.Kind = jtkRBracket;
        ++p;
        break;
      case ',':
        FLook.Kind = jtkComma;
        ++p;
        break;
      case ':':
        FLook.Kind = jtkColon;
        ++p;
        break;
      case '"':
        FText = p + 1;
        LexString();
        return true;
      default:
        if (c == '-' || c == '.' || IsDigit(c)) {
          p = LexNumber(p, e);
        } else if (IsIdentStart(c)) {
          const char16_t* s = p++;
          while (p < e && IsIdentChar(*p)) ++p;
          std::string id(s, p);
          if (id == "true")
            FLook.Kind = jtkTrue;
          else if (id == "false")
            FLook.Kind = jtkFalse;
          else if (id == "null")
            FLook.Kind = jtkNull;
          else {
            FLook.Kind = jtkIdent;
            FLook.S = std::move(id);
            FLook.UseS();
          }
        } else {
          FLook.Kind = jtkInvalidSymbol;
          ++p;
        }
    }
    FText = p;
    return true;
  }

 private:
  const char16_t* FStart;
  const char16_t* FText;
  const char16_t* FTextEnd;

  [[noreturn]] void StringError(const char* Msg, const char16_t* At) {
    FText = At;
    Error(Msg);
  }

  // The text is gathered as UTF-16 units (escapes give units too) and
  // converted to UTF-8 once, so that surrogate pairs join across escapes.
  void LexString() {
    const char16_t* p = FText;
    const char16_t* e = FTextEnd;
    std::u16string units;
    const char16_t* run = p;
    for (;;) {
      while (p < e && *p != '"' && *p != '\\' && *p != '\n' && *p != '\r') ++p;
      if (p == e) StringError("String not closed", e);
      units.append(run, p);
      char16_t c = *p;
      if (c == '"') {
        FLook.S.clear();
        xjson::AppendUtf16AsUtf8(FLook.S, units.data(), units.data() + units.size());
        FLook.UseS();
        FText = p + 1;
        FLook.Kind = jtkString;
        return;
      }
      if (c == '\n' || c == '\r') StringError("Invalid character in string", p + 1);
      ++p;
      if (p == e) StringError("String not closed", e);
      char16_t esc = *p++;
      switch (esc) {
        case 'b':
          units += u'\b';
          break;
        case 'f':
          units += u'\f';
          break;
        case 'n':
          units += u'\n';
          break;
        case 'r':
          units += u'\r';
          break;
        case 't':
          units += u'\t';
          break;
        case '\n':
        case '\r':
          StringError("Invalid character in string", p);
        case 'u': {
          int avail = 0;
          while (avail < 4 && p + avail < e && p[avail] != '"') ++avail;
          if (avail < 4 && p + avail < e) break;  // taken as they are
          if (avail < 4) StringError("String not closed", e);
          char16_t unit = 0;
          for (int i = 0; i < 4; ++i) {
            int h = Hex(p[i]);
            if (h < 0) {
              std::string ch;
              xjson::AppendUtf16AsUtf8(ch, p + i, p + i + 1);
              StringError(("Invalid hex number \"" + ch + "\"").c_str(), p + i + 1);
            }
            unit = static_cast<char16_t>(unit * 16 + h);
          }
          p += 4;
          units += unit;
          break;
        }
        default:
          units += esc;
      }
      run = p;
    }
  }
};

// The UTF-8 lexer is inlined into the parser; the UTF-16 one is called.
inline bool TJsonReader::TakeColon() {
  if (FUtf16 || FProgress) return false;
  auto* r = static_cast<TUtf8JsonReader*>(this);
  if (r->FText == r->FTextEnd || *r->FText != ':') return false;
  ++r->FText;
  return true;
}

inline bool TJsonReader::TakeShortString(std::string_view& V) {
  auto* r = static_cast<TUtf8JsonReader*>(this);
  const unsigned char* p = r->FText;
  if (p == r->FTextEnd || *p != '"') return false;
  const std::size_t n = TUtf8JsonReader::ShortPlainString(p + 1, r->FTextEnd);
  if (n == TUtf8JsonReader::kNotShort) return false;
  V = std::string_view(reinterpret_cast<const char*>(p + 1), n);
  r->FText = p + n + 2;
  return true;
}

inline bool TJsonReader::TakeShortInt(std::int32_t& I) {
  auto* r = static_cast<TUtf8JsonReader*>(this);
  const unsigned char* p = r->FText;
  if (p == r->FTextEnd || *p < '1' || *p > '9') return false;
  std::uint32_t v;
  const unsigned char* q = TUtf8JsonReader::ShortDigits(p, r->FTextEnd, v);
  if (!TUtf8JsonReader::EndsInteger(q, r->FTextEnd)) return false;
  I = static_cast<std::int32_t>(v);
  r->FText = q;
  return true;
}

inline bool TJsonReader::Lex() {
  if (FUtf16) [[unlikely]]
    return static_cast<TStringJsonReader*>(this)->LexCalled();
  return static_cast<TUtf8JsonReader*>(this)->LexToken();
}

// ---------------------------------------------------------------------------
// Entry points

namespace {

void RunParse(TJsonReader& Reader, TXJsonBaseObject& Target) { Reader.Parse(Target); }

std::unique_ptr<TXJsonBaseObject> NewFor(bool IsArray) {
  if (IsArray) return std::make_unique<TXJsonArray>();
  return std::make_unique<TXJsonObject>();
}

}  // namespace

std::unique_ptr<TXJsonBaseObject> TXJsonBaseObject::ParseUtf8Bytes(const char* S, std::ptrdiff_t Len,
                                                                   const TJsonReaderProgressRec* AProgress) {
  if (!S) return nullptr;
  std::size_t n = Len < 0 ? std::strlen(S) : static_cast<std::size_t>(Len);
  std::size_t i = 0;
  while (i < n && static_cast<unsigned char>(S[i]) < 33) ++i;
  if (i == n) return nullptr;
  auto doc = NewFor(S[i] == '[');
  TUtf8JsonReader reader(S, n, AProgress);
  RunParse(reader, *doc);
  return doc;
}

std::unique_ptr<TXJsonBaseObject> TXJsonBaseObject::ParseUtf8(std::string_view S,
                                                              const TJsonReaderProgressRec* AProgress) {
  return ParseUtf8Bytes(S.data(), static_cast<std::ptrdiff_t>(S.size()), AProgress);
}

std::unique_ptr<TXJsonBaseObject> TXJsonBaseObject::Parse(std::u16string_view S,
                                                          const TJsonReaderProgressRec* AProgress) {
  std::size_t i = 0;
  while (i < S.size() && S[i] < 33) ++i;
  if (i == S.size()) return nullptr;
  auto doc = NewFor(S[i] == u'[');
  TStringJsonReader reader(S.data(), S.size(), AProgress);
  RunParse(reader, *doc);
  return doc;
}

std::unique_ptr<TXJsonBaseObject> TXJsonBaseObject::Parse(const char16_t* S, std::ptrdiff_t Len,
                                                          const TJsonReaderProgressRec* AProgress) {
  if (!S) return nullptr;
  std::size_t n = 0;
  if (Len < 0)
    while (S[n]) ++n;
  else
    n = static_cast<std::size_t>(Len);
  return Parse(std::u16string_view(S, n), AProgress);
}

namespace {

std::u16string Utf16FromBytes(const std::uint8_t* P, std::size_t N, bool BigEndian) {
  std::u16string s(N / 2, u'\0');
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = BigEndian ? static_cast<char16_t>(P[2 * i] << 8 | P[2 * i + 1])
                     : static_cast<char16_t>(P[2 * i + 1] << 8 | P[2 * i]);
  return s;
}

// Decodes Bytes in the given encoding and hands the text to Utf8 or Utf16.
template <class F8, class F16>
auto Dispatch(const std::uint8_t* P, std::size_t N, TJsonEncoding Enc, F8 Utf8, F16 Utf16) {
  switch (Enc) {
    case TJsonEncoding::UTF8:
      return Utf8(std::string_view(reinterpret_cast<const char*>(P), N));
    case TJsonEncoding::UTF16LE:
    case TJsonEncoding::UTF16BE: {
      std::u16string s = Utf16FromBytes(P, N, Enc == TJsonEncoding::UTF16BE);
      if (N > 0 && s.empty()) throw EEncodingError("No mapping for the Unicode character exists");
      return Utf16(std::u16string_view(s));
    }
    case TJsonEncoding::ANSI:
    default: {
      std::u16string s = xjson::Cp1252ToUtf16(std::string_view(reinterpret_cast<const char*>(P), N));
      return Utf16(std::u16string_view(s));
    }
  }
}

// Byte-order-mark detection over the bytes present; skips the mark.
TJsonEncoding DetectEncoding(const std::vector<std::uint8_t>& B, std::size_t& Skip,
                             std::optional<TJsonEncoding> Encoding, bool Utf8WithoutBOM) {
  TJsonEncoding enc = Encoding ? *Encoding : (Utf8WithoutBOM ? TJsonEncoding::UTF8 : TJsonEncoding::ANSI);
  Skip = 0;
  std::size_t n = B.size();
  if (n >= 2) {
    if (n >= 3 && B[0] == 0xEF && B[1] == 0xBB && B[2] == 0xBF) {
      Skip = 3;
      return TJsonEncoding::UTF8;
    }
    if (B[0] == 0xFF && B[1] == 0xFE) {
      if (n >= 4 && B[2] == 0 && B[3] == 0) throw EJsonException("File encoding is not supported");
      Skip = 2;
      return TJsonEncoding::UTF16LE;
    }
    if (B[0] == 0xFE && B[1] == 0xFF) {
      Skip = 2;
      return TJsonEncoding::UTF16BE;
    }
    if (n >= 4 && B[0] == 0 && B[1] == 0 && B[2] == 0xFE && B[3] == 0xFF)
      throw EJsonException("File encoding is not supported");
  }
  return enc;
}

std::vector<std::uint8_t> ReadAll(std::istream& Stream) {
  std::vector<std::uint8_t> bytes;
  char buf[65536];
  while (Stream.read(buf, sizeof buf) || Stream.gcount() > 0) bytes.insert(bytes.end(), buf, buf + Stream.gcount());
  if (Stream.bad()) throw std::system_error(EIO, std::generic_category(), "Stream read failed");
  return bytes;
}

std::vector<std::uint8_t> ReadFile(const std::string& FileName) {
  std::ifstream f(FileName, std::ios::binary);
  if (!f) throw std::system_error(errno, std::generic_category(), "Cannot open file \"" + FileName + "\"");
  return ReadAll(f);
}

}  // namespace

std::unique_ptr<TXJsonBaseObject> TXJsonBaseObject::Parse(const std::vector<std::uint8_t>& Bytes,
                                                          std::optional<TJsonEncoding> Encoding,
                                                          std::ptrdiff_t ByteIndex,
                                                          const TJsonReaderProgressRec* AProgress,
                                                          std::ptrdiff_t ByteCount) {
  if (ByteIndex < 0 || static_cast<std::size_t>(ByteIndex) > Bytes.size()) return nullptr;
  std::size_t rest = Bytes.size() - static_cast<std::size_t>(ByteIndex);
  if (ByteCount == -1) ByteCount = static_cast<std::ptrdiff_t>(rest);
  if (ByteCount <= 0 || static_cast<std::size_t>(ByteCount) > rest) return nullptr;
  return Dispatch(
      Bytes.data() + ByteIndex, static_cast<std::size_t>(ByteCount), Encoding.value_or(TJsonEncoding::UTF8),
      [&](std::string_view s) { return ParseUtf8(s, AProgress); },
      [&](std::u16string_view s) { return Parse(s, AProgress); });
}

std::unique_ptr<TXJsonBaseObject> TXJsonBaseObject::ParseFromStream(std::istream& Stream,
                                                                    std::optional<TJsonEncoding> Encoding,
                                                                    bool Utf8WithoutBOM,
                                                                    const TJsonReaderProgressRec* AProgress) {
  std::vector<std::uint8_t> bytes = ReadAll(Stream);
  std::size_t skip;
  TJsonEncoding enc = DetectEncoding(bytes, skip, Encoding, Utf8WithoutBOM);
  return Dispatch(
      bytes.data() + skip, bytes.size() - skip, enc, [&](std::string_view s) { return ParseUtf8(s, AProgress); },
      [&](std::u16string_view s) { return Parse(s, AProgress); });
}

std::unique_ptr<TXJsonBaseObject> TXJsonBaseObject::ParseFromFile(const std::string& FileName, bool Utf8WithoutBOM,
                                                                  const TJsonReaderProgressRec* AProgress) {
  std::ifstream f(FileName, std::ios::binary);
  if (!f) throw std::system_error(errno, std::generic_category(), "Cannot open file \"" + FileName + "\"");
  return ParseFromStream(f, std::nullopt, Utf8WithoutBOM, AProgress);
}

void TXJsonBaseObject::FromUtf8JSON(std::string_view S, const TJsonReaderProgressRec* AProgress) {
  TUtf8JsonReader reader(S.data(), S.size(), AProgress);
  RunParse(reader, *this);
}

void TXJsonBaseObject::FromJSON(std::u16string_view S, const TJsonReaderProgressRec* AProgress) {
  TStringJsonReader reader(S.data(), S.size(), AProgress);
  RunParse(reader, *this);
}

void TXJsonBaseObject::LoadFromStream(std::istream& Stream, std::optional<TJsonEncoding> Encoding, bool Utf8WithoutBOM,
                                      const TJsonReaderProgressRec* AProgress) {
  std::vector<std::uint8_t> bytes = ReadAll(Stream);
  std::size_t skip;
  TJsonEncoding enc = DetectEncoding(bytes, skip, Encoding, Utf8WithoutBOM);
  Dispatch(
      bytes.data() + skip, bytes.size() - skip, enc, [&](std::string_view s) { FromUtf8JSON(s, AProgress); },
      [&](std::u16string_view s) { FromJSON(s, AProgress); });
}

void TXJsonBaseObject::LoadFromFile(const std::string& FileName, bool Utf8WithoutBOM,
                                    const TJsonReaderProgressRec* AProgress) {
  std::vector<std::uint8_t> bytes = ReadFile(FileName);
  std::size_t skip;
  TJsonEncoding enc = DetectEncoding(bytes, skip, std::nullopt, Utf8WithoutBOM);
  Dispatch(
      bytes.data() + skip, bytes.size() - skip, enc, [&](std::string_view s) { FromUtf8JSON(s, AProgress); },
      [&](std::u16string_view s) { FromJSON(s, AProgress); });
}
