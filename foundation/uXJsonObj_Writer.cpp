// JSON writer: compact (tokens back to back) or indented (a line per member
// or item), walking the tree with an explicit stack.
#include <charconv>
#include <cmath>
#include <fstream>
#include <functional>
#include <ostream>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/uXJsonObj.h"
#include "foundation/uXJsonObj_Text.h"

namespace {

// Length of the prefix of [P, E) that needs no escaping (no byte below
// 0x20, no quote, no backslash), checked 16 bytes at a time (SSE2) or 8.
std::size_t PlainPrefix(const char* P, const char* E) {
  const char* start = P;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20),
                high = _mm_set1_epi8(static_cast<char>(0x80));
  // The load below reads 16 bytes at once, so a shorter rest is left to the byte loop to avoid
  // reading past E.
  while (E - P >= 16) {
    __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
    // Unsigned w < 0x20 as a signed compare after flipping the top bit.
    __m128i ctl = _mm_cmplt_epi8(_mm_xor_si128(w, high), _mm_xor_si128(space, high));
    __m128i m = _mm_or_si128(ctl, _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)));
    // One bit per byte, with the lowest bit for the first byte, so the count of trailing zeros is
    // the offset of the first byte to escape. A quote at offset 5 as the only hit gives bits =
    // 0x20 and a result of 5.
    int bits = _mm_movemask_epi8(m);
    if (bits)
      return static_cast<std::size_t>(P - start) + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
    P += 16;
  }
#endif
  // Handles what the vector loop leaves over, or the whole range when SSE2 is not available.
  for (; P < E; ++P) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would
    // pass for control characters.
    unsigned char c = static_cast<unsigned char>(*P);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return static_cast<std::size_t>(P - start);
}

// Appends quote + escaped S + quote. Runs without characters to escape are
// copied in one move.
void AppendQuoted(std::string& Out, std::string_view S) {
  static const char kHex[] = "0123456789abcdef";
  Out += '"';
  const char* p = S.data();
  const char* e = p + S.size();
  // Start of the text not yet copied. It trails p until a character to escape or the end of S is
  // met.
  const char* run = p;
  while (p < e) {
    p += PlainPrefix(p, e);
    if (p == e) break;
    unsigned char c = static_cast<unsigned char>(*p);
    Out.append(run, p);
    switch (c) {
      case '\b':
        Out += "\\b";
        break;
      case '\t':
        Out += "\\t";
        break;
      case '\n':
        Out += "\\n";
        break;
      case '\f':
        Out += "\\f";
        break;
      case '\r':
        Out += "\\r";
        break;
      case '"':
        Out += "\\\"";
        break;
      case '\\':
        Out += "\\\\";
        break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        Out.append(u, 6);
      }
    }
    // Steps over the escaped byte, which is already in the output in its escaped form.
    run = ++p;
  }
  // Copies the text after the last escape, or all of S if nothing needed escaping.
  Out.append(run, e);
  Out += '"';
}

template <class Int>
void AppendInt(std::string& Out, Int V) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, V);
  Out.append(buf, r.ptr);
}

// Accepts dates from 0001-01-01 up to the end of 9999-12-31, counted in days from 1899-12-30. NaN
// fails both comparisons and so counts as out of range.
bool DateInRange(double V) { return V >= -693593.0 && V < 2958466.0; }

}  // namespace

// The JSON output writer of one write call.
class TJsonOutputWriter {
 public:
  using Sink = std::function<void(std::string_view)>;

  // In indented mode, finished lines go to Lines if it is given and otherwise to the output text.
  // Without a Flush sink, the text stays in FOutput for the caller to take.
  TJsonOutputWriter(bool Compact, std::vector<std::string>* Lines, Sink Flush)
      : FCompact(Compact), FLines(Lines), FFlush(std::move(Flush)) {}

  // Nesting is kept in a vector instead of recursive calls, so a deeply nested document cannot
  // exhaust the call stack. For {"a":[1]} the steps are Open, Name, Open, the value 1, Close,
  // Close.
  void Write(const TXJsonBaseObject& Root) {
    struct Frame {
      const TXJsonBaseObject* C;
      // Advanced before a child is entered, so when the child's frame is popped the parent resumes
      // at the item after it.
      std::size_t Next;
    };
    std::vector<Frame> stack;
    // An empty root is written as one token and gets no frame, so the loop below is skipped.
    if (Root.FItems.empty()) {
      Value(Root.IsArray() ? "[]" : "{}");
    } else {
      Open(Root.IsArray() ? '[' : '{');
      stack.push_back({&Root, 0});
    }
    while (!stack.empty()) {
      Frame& f = stack.back();
      const TXJsonBaseObject* c = f.C;
      if (f.Next == c->FItems.size()) {
        Close(c->IsArray() ? ']' : '}');
        stack.pop_back();
        continue;
      }
      std::size_t i = f.Next++;
      if (i > 0) Comma();
      // Names and values of an object are parallel lists, so one index serves both.
      if (!c->IsArray()) Name(static_cast<const TXJsonObject*>(c)->FNames[i]);
      const TJsonDataValue& v = c->FItems[i];
      // Only containers with items get a frame. Empty ones and null pointers fall through to
      // ValueText as plain values.
      if ((v.Typ() == jdtArray || v.Typ() == jdtObject) && v.FValue.C && !v.FValue.C->FItems.empty()) {
        Open(v.Typ() == jdtArray ? '[' : '{');
        stack.push_back({v.FValue.C, 0});  // f is not used after this
        continue;
      }
      if (FCompact) {
        ValueText(FOutput, v);  // straight into the output: long strings are copied once
        FLast = TLast::Value;
      } else {
        FValue.clear();
        ValueText(FValue, v);
        Value(FValue);
      }
      MaybeFlush();
    }
    // The last line, normally the closing bracket, is still held in FLine in indented mode.
    // Compact mode never fills FLine, so nothing is added there.
    CompleteLine();
    // Passes on the rest that never reached the threshold of MaybeFlush. Without a sink it must
    // stay, because ToJSON takes it from Output.
    if (FFlush && !FOutput.empty()) {
      FFlush(FOutput);
      FOutput.clear();
    }
  }

  std::string& Output() { return FOutput; }

  // Expects a container to be empty or missing, since Write handles filled ones itself; a filled
  // one would be printed as empty.
  static void ValueText(std::string& Out, const TJsonDataValue& V) {
    switch (V.Typ()) {
      case jdtNone:
        Out += "null";
        break;
      case jdtString:
        AppendQuoted(Out, V.Str());
        break;
      case jdtInt:
        AppendInt(Out, V.FValue.I);
        break;
      case jdtLong:
        AppendInt(Out, V.FValue.L);
        break;
      case jdtULong:
        AppendInt(Out, V.FValue.U);
        break;
      case jdtFloat:
        // NaN and infinities have no JSON form.
        if (std::isfinite(V.FValue.F))
          xjson::AppendFloatText(Out, V.FValue.F);
        else
          Out += "null";
        break;
      case jdtDateTime:
      case jdtUtcDateTime:
        // Such a date becomes a bare null, without the quotes a date text gets.
        if (!DateInRange(V.FValue.F)) {
          Out += "null";
        } else {
          Out += '"';
          Out += V.Typ() == jdtUtcDateTime
                     ? TXJsonBaseObject::UtcDateTimeToJSON(V.FValue.F)
                     : TXJsonBaseObject::DateTimeToJSON(V.FValue.F, JsonSerializationConfig.UseUtcTime);
          Out += '"';
        }
        break;
      case jdtBool:
        Out += V.FValue.B ? "true" : "false";
        break;
      case jdtArray:
        Out += "[]";  // empty or missing array
        break;
      case jdtObject:
        // A null object pointer is the stored form of JSON null, while a null array pointer above
        // still prints as an empty array.
        Out += V.FValue.C ? "{}" : "null";
        break;
    }
  }

 private:
  // The kind of the last token written. In indented mode it decides whether the next token joins
  // the current line or starts a new one.
  enum class TLast { None, Open, Close, Name, Value, Comma };

  bool FCompact;
  std::vector<std::string>* FLines;
  Sink FFlush;
  TLast FLast = TLast::None;
  // Number of containers open at the moment, which is also the number of indent characters of a
  // new line.
  std::size_t FDepth = 0;
  // The line being built. It is held back until the next one starts, so a comma can still be added
  // to its end.
  std::string FLine;
  std::string FOutput;
  // Scratch text for one value in indented mode, kept as a member so its memory is reused.
  std::string FValue;

  // Indentation is appended as needed rather than kept as a table of
  // texts, whose size would grow with the square of the depth.
  void Indent(std::string& Line) { Line.append(FDepth, JsonSerializationConfig.IndentChar); }

  void CompleteLine() {
    // Nothing is pending before the first line, and without this check the output would begin with
    // an empty one.
    if (FLine.empty()) return;
    if (FLines) {
      FLines->push_back(FLine);
    } else {
      FOutput += FLine;
      FOutput += JsonSerializationConfig.LineBreak;
    }
    FLine.clear();
  }

  void StartLine(std::string_view Text) {
    CompleteLine();
    Indent(FLine);
    FLine += Text;
  }

  void MaybeFlush() {
    // Flushes once 1 MiB has gathered, which bounds memory use for large documents. It runs only
    // after a complete value, and the sink must use the text at once because the buffer is cleared
    // next.
    if (FFlush && FOutput.size() > 1048575) {
      FFlush(FOutput);
      FOutput.clear();
    }
  }

  void Open(char Bracket) {
    if (FCompact) {
      FOutput += Bracket;
    } else if (FLast == TLast::Name) {
      FLine += Bracket;
    } else {
      StartLine(std::string_view(&Bracket, 1));
    }
    // Raised after the bracket is written, so the bracket has the parent's indentation and only
    // the contents move in.
    ++FDepth;
    FLast = TLast::Open;
  }

  void Close(char Bracket) {
    // Lowered before the bracket is written, so it lines up with the line that opened the
    // container.
    --FDepth;
    if (FCompact) {
      FOutput += Bracket;
    } else if (FLast == TLast::Open) {
      FLine += Bracket;
    } else {
      StartLine(std::string_view(&Bracket, 1));
    }
    FLast = TLast::Close;
  }

  void Name(std::string_view N) {
    if (FCompact) {
      AppendQuoted(FOutput, N);
      FOutput += ':';
    } else {
      CompleteLine();
      Indent(FLine);
      AppendQuoted(FLine, N);
      FLine += ": ";
    }
    // Makes the following value or opening bracket join this line, as in "a": [ in indented
    // output.
    FLast = TLast::Name;
  }

  void Value(std::string_view Text) {
    if (FCompact)
      FOutput += Text;
    else if (FLast == TLast::Name)
      FLine += Text;
    else
      StartLine(Text);
    FLast = TLast::Value;
  }

  void Comma() {
    if (FCompact)
      FOutput += ',';
    else if (FLast == TLast::Close || FLast == TLast::Value)
      FLine += ',';
    else
      StartLine(",");
    FLast = TLast::Comma;
  }
};

void TXJsonBaseObject::WriteTo(TJsonOutputWriter& Writer) const { Writer.Write(*this); }

std::string TXJsonBaseObject::ToJSON(bool Compact) const {
  TJsonOutputWriter w(Compact, nullptr, nullptr);
  WriteTo(w);
  // Output returns a reference, so the move is needed to avoid copying the whole text. The writer
  // is discarded right after.
  return std::move(w.Output());
}

void TXJsonBaseObject::ToUtf8JSON(std::vector<std::uint8_t>& Bytes, bool Compact) const {
  std::string s = ToJSON(Compact);
  Bytes.assign(s.begin(), s.end());
}

void TXJsonBaseObject::SaveToLines(std::vector<std::string>& Lines) const {
  // Lines are appended to what the list already holds, indented and without line breaks.
  TJsonOutputWriter w(false, &Lines, nullptr);
  WriteTo(w);
}

namespace {

void WriteBytes(std::ostream& Stream, const char* P, std::size_t N) {
  Stream.write(P, static_cast<std::streamsize>(N));
  // Streams report failure through their state by default, so it is checked after each write and
  // turned into an exception.
  if (!Stream) throw std::system_error(EIO, std::generic_category(), "Stream write failed");
}

// Called once for each piece of output, so it must not write a byte order mark; SaveToStream does
// that once at the start.
void WriteEncoded(std::ostream& Stream, std::string_view Text, TJsonEncoding Enc) {
  switch (Enc) {
    case TJsonEncoding::UTF8:
      WriteBytes(Stream, Text.data(), Text.size());
      break;
    case TJsonEncoding::UTF16LE:
    case TJsonEncoding::UTF16BE: {
      std::u16string u = xjson::Utf8ToUtf16(Text);
      // Two bytes per UTF-16 unit. A character outside the basic plane takes two units and so four
      // bytes.
      std::string bytes(u.size() * 2, '\0');
      bool be = Enc == TJsonEncoding::UTF16BE;
      for (std::size_t i = 0; i < u.size(); ++i) {
        // The low byte goes first for little endian and second for big endian: the unit 0x20AC
        // becomes AC 20 or 20 AC.
        bytes[2 * i + (be ? 1 : 0)] = static_cast<char>(u[i] & 0xFF);
        bytes[2 * i + (be ? 0 : 1)] = static_cast<char>(u[i] >> 8);
      }
      WriteBytes(Stream, bytes.data(), bytes.size());
      break;
    }
    case TJsonEncoding::ANSI: {
      std::string a = xjson::Utf8ToCp1252(Text);
      WriteBytes(Stream, a.data(), a.size());
      break;
    }
  }
}

}  // namespace

void TXJsonBaseObject::SaveToStream(std::ostream& Stream, bool Compact, std::optional<TJsonEncoding> Encoding,
                                    bool Utf8WithoutBOM) const {
  TJsonEncoding enc = TJsonEncoding::UTF8;
  // With Utf8WithoutBOM set, an absent or UTF-8 encoding gives UTF-8 without a mark, and the flag
  // has no effect on other encodings. With it clear, an absent encoding means ANSI and an explicit
  // UTF-8 gets its mark.
  if (!Utf8WithoutBOM || (Encoding && *Encoding != TJsonEncoding::UTF8)) {
    enc = Encoding.value_or(TJsonEncoding::ANSI);
    switch (enc) {
      case TJsonEncoding::UTF8:
        WriteBytes(Stream, "\xEF\xBB\xBF", 3);
        break;
      case TJsonEncoding::UTF16LE:
        WriteBytes(Stream, "\xFF\xFE", 2);
        break;
      case TJsonEncoding::UTF16BE:
        WriteBytes(Stream, "\xFE\xFF", 2);
        break;
      case TJsonEncoding::ANSI:
        break;
    }
  }
  // Pieces end at token boundaries, so no character is split.
  TJsonOutputWriter w(Compact, nullptr, [&](std::string_view Piece) { WriteEncoded(Stream, Piece, enc); });
  WriteTo(w);
}

void TXJsonBaseObject::SaveToFile(const std::string& FileName, bool Compact, std::optional<TJsonEncoding> Encoding,
                                  bool Utf8WithoutBOM) const {
  // Truncates at once, so the previous content is gone even if writing fails later. Binary mode
  // keeps the configured line breaks as they are.
  std::ofstream f(FileName, std::ios::binary | std::ios::trunc);
  if (!f) throw std::system_error(errno, std::generic_category(), "Cannot create file \"" + FileName + "\"");
  SaveToStream(f, Compact, Encoding, Utf8WithoutBOM);
  // Closing writes out what is still buffered, so an error such as a full disk may first show
  // here. The state is therefore checked after the close, not before.
  f.close();
  if (!f) throw std::system_error(EIO, std::generic_category(), "Cannot write file \"" + FileName + "\"");
}
