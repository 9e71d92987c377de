// JSON <-> block YAML subset.
#include "foundation/uJsonYaml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <vector>

#include "foundation/uXJsonObj.h"
#include "foundation/uXJsonObj_Text.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";

bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n' || C == '\f' || C == '\v'; }

std::string_view Trim(std::string_view S) {
  while (!S.empty() && (static_cast<unsigned char>(S.front()) <= ' ')) S.remove_prefix(1);
  while (!S.empty() && (static_cast<unsigned char>(S.back()) <= ' ')) S.remove_suffix(1);
  return S;
}

bool EqualsNoCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t i = 0; i < A.size(); ++i) {
    char a = A[i], b = B[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// A number as the YAML reader types it: sign, digits with at most one "."
// or "," separator, optional exponent. Integer: no separator, no exponent.
bool LooksNumeric(std::string_view S, bool* Integer = nullptr) {
  std::size_t i = 0, n = S.size();
  if (i < n && (S[i] == '+' || S[i] == '-')) ++i;
  std::size_t digits = 0;
  bool sep = false, exp = false;
  for (; i < n; ++i) {
    char c = S[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if ((c == '.' || c == ',') && !sep) {
      sep = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < n && (S[i] == 'e' || S[i] == 'E')) {
    exp = true;
    ++i;
    if (i < n && (S[i] == '+' || S[i] == '-')) ++i;
    std::size_t ed = 0;
    while (i < n && S[i] >= '0' && S[i] <= '9') ++i, ++ed;
    if (ed == 0) return false;
  }
  if (Integer) *Integer = !sep && !exp;
  return i == n;
}

// ---- JSON to YAML ----

std::string QuoteSingle(std::string_view S) {
  std::string out = "'";
  for (char c : S) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

bool HasControl(std::string_view S) {
  for (unsigned char c : S)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// JSON string text of S (the model's writer escaping).
std::string JsonQuoted(std::string_view S) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : S) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// DEL is written escaped in double-quoted YAML, which accepts no raw DEL.
std::string YamlDoubleQuoted(std::string_view S) {
  std::string q = JsonQuoted(S);
  std::string out;
  out.reserve(q.size());
  for (char c : q) {
    if (c == 0x7F)
      out += "\\u007f";
    else
      out += c;
  }
  return out;
}

std::string YamlString(std::string_view S) {
  if (HasControl(S)) return YamlDoubleQuoted(S);
  return YamlNeedsQuotes(S) ? QuoteSingle(S) : std::string(S);
}

std::string YamlKey(std::string_view S) {
  if (HasControl(S)) return YamlDoubleQuoted(S);
  // A key holding ":" would be split there when read back.
  if (YamlNeedsQuotes(S) || S.find(':') != std::string_view::npos) return QuoteSingle(S);
  return std::string(S);
}

class YamlEmitter {
 public:
  explicit YamlEmitter(int Width) : FWidth(std::max(Width, 0)) {
    FDash = "-" + std::string(static_cast<std::size_t>(std::max(FWidth - 1, 1)), ' ');
  }

  std::string Out;

  // An object at Level; Lead sequence markers go on its first line.
  void Object(const TXJsonObject& O, int Level, int Lead) {
    for (int i = 0; i < O.Count(); ++i) {
      std::string prefix = Prefix(Level, i == 0 ? Lead : 0);
      const TJsonDataValue& v = O.GetItem(i);
      std::string key = YamlKey(O.GetName(i));
      if (v.Typ() == jdtObject && v.AsObject()) {
        Line(prefix + key + ":");
        Object(*v.AsObject(), Level + 1, 0);
      } else if (v.Typ() == jdtArray && v.AsArray()) {
        Line(prefix + key + ":");
        Array(*v.AsArray(), Level + 1, 0);
      } else {
        Line(prefix + key + ": " + Scalar(v));
      }
    }
  }

  void Array(const TXJsonArray& A, int Level, int Lead) {
    for (int i = 0; i < A.Count(); ++i) {
      int lead = i == 0 ? Lead : 0;
      const TJsonDataValue& v = A.GetItem(i);
      const TXJsonArray* arr = v.Typ() == jdtArray ? v.AsArray() : nullptr;
      const TXJsonObject* obj = v.Typ() == jdtObject ? v.AsObject() : nullptr;
      if (arr && arr->Count() > 0) {
        Array(*arr, Level + 1, lead + 1);
      } else if (obj && obj->Count() > 0) {
        Object(*obj, Level + 1, lead + 1);
      } else {
        // Scalars; an empty container keeps its place as a null item.
        std::string text = arr || obj ? std::string() : Scalar(v);
        std::string line = Prefix(Level, lead) + FDash + text;
        while (!line.empty() && line.back() == ' ' && text.empty()) line.pop_back();
        Line(line);
      }
    }
  }

 private:
  int FWidth;
  std::string FDash;

  std::string Prefix(int Level, int Lead) const {
    std::string p(static_cast<std::size_t>(FWidth) * static_cast<std::size_t>(Level - Lead), ' ');
    for (int i = 0; i < Lead; ++i) p += FDash;
    return p;
  }

  void Line(const std::string& L) {
    Out += L;
    Out += kCrLf;
  }

  static std::string Scalar(const TJsonDataValue& V) {
    switch (V.Typ()) {
      case jdtString:
        return YamlString(V.AsString());
      case jdtInt:
      case jdtLong:
      case jdtULong:
        return V.AsString();
      case jdtFloat: {
        std::string s = xjson::FloatText(V.AsFloat());
        std::replace(s.begin(), s.end(), ',', '.');
        return s;
      }
      case jdtBool:
        return V.AsBool() ? "true" : "false";
      case jdtDateTime:
      case jdtUtcDateTime:
        return V.AsString();
      default:
        return std::string();  // null and empty containers
    }
  }
};

// ---- YAML to JSON ----

struct YLine {
  int Indent;
  int Dashes;
  std::string_view Content;
  int LineNo;
  int BlankBefore;  // empty lines between this line and the previous significant one
};

struct YNode {
  enum Kind { Null, Scalar, Object, Array } K = Null;
  std::string Text;  // JSON text of a scalar
  std::vector<std::pair<std::string, std::unique_ptr<YNode>>> Members;
  std::vector<std::unique_ptr<YNode>> Items;
};

// Reads a single-quoted scalar covering all of S; false when S is not one.
bool UnquoteSingle(std::string_view S, std::string& Out) {
  if (S.size() < 2 || S.front() != '\'' || S.back() != '\'') return false;
  Out.clear();
  for (std::size_t i = 1; i + 1 < S.size(); ++i) {
    if (S[i] == '\'') {
      if (i + 2 < S.size() && S[i + 1] == '\'') {
        Out += '\'';
        ++i;
        continue;
      }
      return false;
    }
    Out += S[i];
  }
  return true;
}

int HexVal(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Reads a double-quoted scalar with JSON escapes covering all of S.
bool UnquoteDouble(std::string_view S, std::string& Out) {
  if (S.size() < 2 || S.front() != '"' || S.back() != '"') return false;
  Out.clear();
  std::size_t e = S.size() - 1;
  for (std::size_t i = 1; i < e; ++i) {
    char c = S[i];
    if (c == '"') return false;
    if (c != '\\') {
      Out += c;
      continue;
    }
    if (++i >= e) return false;
    switch (S[i]) {
      case '"':
        Out += '"';
        break;
      case '\\':
        Out += '\\';
        break;
      case '/':
        Out += '/';
        break;
      case 'b':
        Out += '\b';
        break;
      case 'f':
        Out += '\f';
        break;
      case 'n':
        Out += '\n';
        break;
      case 'r':
        Out += '\r';
        break;
      case 't':
        Out += '\t';
        break;
      case 'u': {
        if (i + 4 >= e) return false;
        char32_t cp = 0;
        for (int k = 1; k <= 4; ++k) {
          int h = HexVal(S[i + static_cast<std::size_t>(k)]);
          if (h < 0) return false;
          cp = cp * 16 + static_cast<char32_t>(h);
        }
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < e && S[i + 1] == '\\' && S[i + 2] == 'u') {
          char32_t lo = 0;
          bool ok = true;
          for (int k = 3; k <= 6; ++k) {
            int h = HexVal(S[i + static_cast<std::size_t>(k)]);
            if (h < 0) ok = false;
            lo = lo * 16 + static_cast<char32_t>(h < 0 ? 0 : h);
          }
          if (ok && lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = xjson::kReplacementChar;
        xjson::AppendUtf8(Out, cp);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// A quoted scalar's text, or the plain text.
std::string ScalarText(std::string_view S) {
  std::string out;
  if (UnquoteSingle(S, out) || UnquoteDouble(S, out)) return out;
  return std::string(S);
}

// JSON text of a mapping value or sequence item.
std::string TypedValue(std::string_view V) {
  if (V.empty()) return "null";
  std::string text;
  if (UnquoteSingle(V, text) || UnquoteDouble(V, text)) return JsonQuoted(text);
  bool integer = false;
  if (LooksNumeric(V, &integer)) {
    if (integer) {
      // Integers that fit 64 bits keep every digit (no float rounding).
      std::string_view d = V;
      bool neg = !d.empty() && d[0] == '-';
      if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
      std::uint64_t u = 0;
      auto r = std::from_chars(d.data(), d.data() + d.size(), u);
      if (r.ec == std::errc() && r.ptr == d.data() + d.size()) {
        if (!neg) return std::to_string(u);
        if (u == 0) return "0";
        if (u <= 0x8000000000000000ULL) return "-" + std::to_string(u);
      }
    }
    std::string t(V);
    std::replace(t.begin(), t.end(), ',', '.');
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    double f = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), f);
    if (r.ptr == t.data() + t.size() && (r.ec == std::errc() || r.ec == std::errc::result_out_of_range)) {
      if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as 0; overflow has no JSON number.
        auto ep = t.find_first_of("eE");
        if (ep == std::string::npos || ep + 1 >= t.size() || t[ep + 1] != '-') return JsonQuoted(V);
        f = 0;
      }
      if (std::isfinite(f)) return xjson::FloatText(f);
    }
    return JsonQuoted(V);
  }
  if (EqualsNoCase(V, "true")) return "true";
  if (EqualsNoCase(V, "false")) return "false";
  return JsonQuoted(V);
}

// End (one past the closing quote) of the quoted scalar that opens S, or npos.
std::size_t QuotedEnd(std::string_view S) {
  const char q = S[0];
  for (std::size_t i = 1; i < S.size(); ++i) {
    if (q == '"' && S[i] == '\\') {
      ++i;
    } else if (S[i] == q) {
      if (q == '\'' && i + 1 < S.size() && S[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Position of the ":" that ends a plain key: the first one followed by a
// blank or the end of the text ("a:b" and "::x" are plain text; "::" is the
// key ":"). npos when there is none.
std::size_t MappingColon(std::string_view S) {
  for (std::size_t c = S.find(':'); c != std::string_view::npos; c = S.find(':', c + 1))
    if (c + 1 == S.size() || S[c + 1] == ' ' || S[c + 1] == '\t') return c;
  return std::string_view::npos;
}

// Splits a mapping line: a quoted key followed by ":", else at the ":" that
// MappingColon finds. False when there is none.
bool SplitKey(std::string_view S, std::string& Key, std::string_view& Rest) {
  if (!S.empty() && (S[0] == '\'' || S[0] == '"')) {
    std::size_t end = QuotedEnd(S);
    if (end != std::string_view::npos) {
      std::size_t c = end;
      while (c < S.size() && (S[c] == ' ' || S[c] == '\t')) ++c;
      std::string out;
      std::string_view k = S.substr(0, end);
      if (c < S.size() && S[c] == ':' && (S[0] == '\'' ? UnquoteSingle(k, out) : UnquoteDouble(k, out))) {
        Key = out;
        Rest = Trim(S.substr(c + 1));
        return true;
      }
    }
  }
  std::size_t c = MappingColon(S);
  if (c == std::string_view::npos) return false;
  Key = std::string(Trim(S.substr(0, c)));
  Rest = Trim(S.substr(c + 1));
  return true;
}

// Whether an item's text starts a mapping ("key: value" or "key:").
bool IsMappingText(std::string_view S) {
  std::string key;
  std::string_view rest;
  if (!S.empty() && (S[0] == '\'' || S[0] == '"')) {
    std::string out;
    if (UnquoteSingle(S, out) || UnquoteDouble(S, out)) return false;  // a quoted scalar
    if (!SplitKey(S, key, rest)) return false;
    return true;
  }
  return MappingColon(S) != std::string_view::npos;
}

class YamlParser {
 public:
  explicit YamlParser(std::string_view Text) {
    int lineNo = 0, blank = 0;
    std::size_t pos = 0;
    while (pos <= Text.size()) {
      std::size_t nl = Text.find('\n', pos);
      std::string_view raw = Text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      ++lineNo;
      pos = nl == std::string_view::npos ? Text.size() + 1 : nl + 1;
      std::string_view t = Trim(raw);
      if (t.empty()) ++blank;
      if (t.empty() || t[0] == '#') continue;
      YLine l{0, 0, {}, lineNo, blank};
      blank = 0;
      while (static_cast<std::size_t>(l.Indent) < raw.size() && raw[static_cast<std::size_t>(l.Indent)] == ' ')
        ++l.Indent;
      while (t == "-" || (t.size() >= 2 && t[0] == '-' && IsBlank(t[1]))) {
        ++l.Dashes;
        t = Trim(t.substr(1));
      }
      l.Content = t;
      FLines.push_back(l);
    }
  }

  std::unique_ptr<YNode> Parse() {
    auto root = std::make_unique<YNode>();
    if (FLines.empty()) {
      root->K = YNode::Object;
      return root;
    }
    if (IsScalarDocument()) {
      root->K = YNode::Scalar;
      root->Text = TypedValue(FoldedLines());
      return root;
    }
    root->K = FLines[0].Dashes > 0 ? YNode::Array : YNode::Object;
    // Lines that do not belong to the first block (shallower, or of the
    // other kind) are read as further blocks into the same root.
    while (FLi < FLines.size()) {
      std::size_t before = FLi;
      const YLine& l = FLines[FLi];
      FK = 0;
      if (root->K == YNode::Array && l.Dashes > 0)
        Seq(*root, l.Indent, 1);
      else if (root->K == YNode::Object && l.Dashes == 0)
        Map(*root, l.Indent, 1);
      if (FLi == before) ++FLi;  // a line of the other kind: skipped
    }
    return root;
  }

 private:
  std::vector<YLine> FLines;
  std::size_t FLi = 0;
  int FK = 0;  // markers of the current line already read

  int Column() const { return FLines[FLi].Indent + 2 * FK; }

  // A document whose lines are neither sequence items nor mapping entries
  // is one scalar, possibly spread over several lines.
  bool IsScalarDocument() const {
    for (const YLine& l : FLines)
      if (l.Dashes > 0 || IsMappingText(l.Content)) return false;
    return true;
  }

  // The lines of a scalar folded into one text: a single line break becomes
  // a space, n empty lines become n line breaks.
  std::string FoldedLines() const {
    std::string text;
    for (std::size_t i = 0; i < FLines.size(); ++i) {
      if (i > 0) {
        if (FLines[i].BlankBefore > 0)
          text.append(static_cast<std::size_t>(FLines[i].BlankBefore), '\n');
        else
          text += ' ';
      }
      text += FLines[i].Content;
    }
    return text;
  }

  void CheckDepth(int Depth) const {
    if (Depth >= JsonMaxDepth)
      throw EJsonParserException("Nesting deeper than " + std::to_string(JsonMaxDepth) + " levels", 0, 1,
                                 FLines[std::min(FLi, FLines.size() - 1)].LineNo);
  }

  // The block at the cursor: a sequence, a mapping or a scalar.
  std::unique_ptr<YNode> Block(int Depth) {
    CheckDepth(Depth);
    auto n = std::make_unique<YNode>();
    const YLine& l = FLines[FLi];
    int col = Column();
    if (FK < l.Dashes) {
      n->K = YNode::Array;
      Seq(*n, col, Depth);
    } else if (IsMappingText(l.Content)) {
      n->K = YNode::Object;
      Map(*n, col, Depth);
    } else {
      n->K = YNode::Scalar;
      n->Text = TypedValue(l.Content);
      NextLine();
    }
    return n;
  }

  void NextLine() {
    ++FLi;
    FK = 0;
  }

  // Items whose marker is at column Col (further lines: at Col or deeper).
  void Seq(YNode& Arr, int Col, int Depth) {
    for (;;) {
      const YLine& l = FLines[FLi];
      ++FK;  // this item's marker
      if (FK < l.Dashes || !l.Content.empty()) {
        Arr.Items.push_back(Block(Depth + 1));
      } else {
        NextLine();
        if (FLi < FLines.size() && FLines[FLi].Indent > Col)
          Arr.Items.push_back(Block(Depth + 1));
        else
          Arr.Items.push_back(std::make_unique<YNode>());
      }
      if (FLi >= FLines.size() || FK != 0) return;
      const YLine& n = FLines[FLi];
      if (n.Dashes == 0 || n.Indent < Col) return;
    }
  }

  // Entries at column Col (further lines: at Col or deeper, without marker).
  void Map(YNode& Obj, int Col, int Depth) {
    for (;;) {
      const YLine& l = FLines[FLi];
      std::string key;
      std::string_view rest;
      if (!SplitKey(l.Content, key, rest)) {
        key = ScalarText(l.Content);
        rest = {};
      }
      NextLine();
      std::unique_ptr<YNode> value;
      if (!rest.empty()) {
        value = std::make_unique<YNode>();
        value->K = YNode::Scalar;
        value->Text = TypedValue(rest);
      } else if (FLi < FLines.size() &&
                 (FLines[FLi].Indent > Col || (FLines[FLi].Indent == Col && FLines[FLi].Dashes > 0))) {
        value = Block(Depth + 1);
      } else {
        value = std::make_unique<YNode>();
      }
      Obj.Members.emplace_back(JsonQuoted(key), std::move(value));
      if (FLi >= FLines.size() || FK != 0) return;
      const YLine& n = FLines[FLi];
      if (n.Dashes != 0 || n.Indent < Col) return;
    }
  }
};

void EmitJson(const YNode& N, int Depth, int Width, std::string& Out) {
  auto indent = [&](int D) { Out.append(static_cast<std::size_t>(Width) * static_cast<std::size_t>(D), ' '); };
  switch (N.K) {
    case YNode::Null:
      Out += "null";
      return;
    case YNode::Scalar:
      Out += N.Text;
      return;
    case YNode::Object:
      if (N.Members.empty()) {
        Out += "{}";
        return;
      }
      Out += "{";
      Out += kCrLf;
      for (std::size_t i = 0; i < N.Members.size(); ++i) {
        indent(Depth + 1);
        Out += N.Members[i].first;
        Out += ": ";
        EmitJson(*N.Members[i].second, Depth + 1, Width, Out);
        if (i + 1 < N.Members.size()) Out += ",";
        Out += kCrLf;
      }
      indent(Depth);
      Out += "}";
      return;
    case YNode::Array:
      if (N.Items.empty()) {
        Out += "[]";
        return;
      }
      Out += "[";
      Out += kCrLf;
      for (std::size_t i = 0; i < N.Items.size(); ++i) {
        indent(Depth + 1);
        EmitJson(*N.Items[i], Depth + 1, Width, Out);
        if (i + 1 < N.Items.size()) Out += ",";
        Out += kCrLf;
      }
      indent(Depth);
      Out += "]";
      return;
  }
}

}  // namespace

bool YamlNeedsQuotes(std::string_view S) {
  std::string_view t = Trim(S);
  if (t.empty() || t.size() != S.size()) return true;
  if (LooksNumeric(S) || EqualsNoCase(S, "true") || EqualsNoCase(S, "false")) return true;
  if (S[0] == '#' || S[0] == '\'' || S[0] == '"' || S == "-" || S.substr(0, 2) == "- ") return true;
  return S.find(": ") != std::string_view::npos || S.back() == ':';
}

std::string JsonToYaml(std::string_view Json, int Width) {
  auto doc = TXJsonBaseObject::ParseUtf8(Json);
  if (!doc || doc->IsArray()) throw EInvalidCast("Invalid class typecast");
  YamlEmitter e(Width);
  e.Object(*static_cast<const TXJsonObject*>(doc.get()), 0, 0);
  return std::move(e.Out);
}

std::string YamlToJson(std::string_view Yaml, int Width) {
  YamlParser p(Yaml);
  auto root = p.Parse();
  std::string out;
  EmitJson(*root, 0, std::max(Width, 0), out);
  out += kCrLf;
  return out;
}

// ---- Document entry points ----

std::string TXJsonBaseObject::ToYaml() const { return JsonToYaml(ToJSON(true), 2); }

std::unique_ptr<TXJsonBaseObject> TXJsonBaseObject::parseUTF8Yaml(const std::string& S) {
  return ParseUtf8(YamlToJson(S, 0));
}

std::unique_ptr<TXJsonBaseObject> TXJsonBaseObject::parseUTF8Yaml(const char* S) {
  return parseUTF8Yaml(std::string(S ? S : ""));
}

std::unique_ptr<TXJsonBaseObject> TXJsonBaseObject::parseYaml(std::u16string_view S) {
  std::string utf8;
  xjson::AppendUtf16AsUtf8(utf8, S.data(), S.data() + S.size());
  return parseUTF8Yaml(utf8);
}
