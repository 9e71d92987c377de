// Mapping between JSON objects and declared object properties.
#include <cxxabi.h>

#include <cstdlib>
#include <cwctype>
#include <memory>

#include "foundation/uXJsonObj.h"
#include "foundation/uXJsonObj_Text.h"

namespace {

// The name is copied because __cxa_demangle needs a terminated string. It returns a malloc'd
// buffer, hence std::free as the deleter. A name it cannot decode comes back unchanged, so the
// error message still names the class.
std::string Demangled(std::string_view Name) {
  std::string n(Name);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(n.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : n;
}

[[noreturn]] void RaiseNoTypeInfo(std::string_view ClassName) {
  throw EJsonException("Class \"" + std::string(ClassName) + "\" doesn't have type information.");
}

// The first character lower-cased: ASCII letters directly, others by the
// locale's character classes.
std::string LowerFirst(const std::string& S) {
  // An empty name has no first byte to look at, so it must leave here.
  if (S.empty()) return S;
  unsigned char c = static_cast<unsigned char>(S[0]);
  if (c < 0x80) {
    std::string r = S;
    // Upper and lower case lie 32 apart in ASCII: 'A' is 65 and 'a' is 97.
    if (c >= 'A' && c <= 'Z') r[0] = static_cast<char>(c + 32);
    return r;
  }
  auto p = reinterpret_cast<const unsigned char*>(S.data());
  auto e = p + S.size();
  char32_t cp = xjson::DecodeUtf8(p, e);
  // A first character that does not decode leaves the name as it was, instead of putting a
  // replacement character into it.
  if (cp == xjson::kReplacementChar) return S;
  std::string r;
  xjson::AppendUtf8(r, static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp))));
  // The decoder has moved p past the first character, so this adds the untouched rest. The text is
  // rebuilt because the lower-case form may take a different number of bytes.
  r.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(e - p));
  return r;
}

// Case-insensitive comparison by the locale's character classes.
bool SameTextLocale(std::string_view A, std::string_view B) {
  auto pa = reinterpret_cast<const unsigned char*>(A.data());
  auto ea = pa + A.size();
  auto pb = reinterpret_cast<const unsigned char*>(B.data());
  auto eb = pb + B.size();
  while (pa < ea && pb < eb) {
    char32_t a = xjson::DecodeUtf8(pa, ea), b = xjson::DecodeUtf8(pb, eb);
    // Equal characters skip the locale lookup; the others are compared in lower case.
    if (a != b && std::towlower(static_cast<wint_t>(a)) != std::towlower(static_cast<wint_t>(b))) return false;
  }
  // Both texts must end together, otherwise "ab" would match "abc".
  return pa == ea && pb == eb;
}

// Accepts either 64-bit alternative; a value of another type makes std::get throw. An unsigned
// value keeps its bits in the cast, so a set that uses bit 63 survives the cast back to unsigned.
std::int64_t IntOf(const TJsonPropertyValue& V) {
  if (auto* u = std::get_if<std::uint64_t>(&V)) return static_cast<std::int64_t>(*u);
  return std::get<std::int64_t>(V);
}

}  // namespace

// Bit i stands for Names[i], and the names come out in bit order: 5 with the names a, b, c gives
// "a,c". Bits without a name are left out.
std::string JsonSetToString(std::uint64_t Bits, const std::vector<std::string>& Names) {
  std::string out;
  // The limit of 64 keeps the shift below the width of the type, beyond which it is undefined.
  for (std::size_t i = 0; i < Names.size() && i < 64; ++i)
    if (Bits & (std::uint64_t{1} << i)) {
      if (!out.empty()) out += ',';
      out += Names[i];
    }
  return out;
}

// The reverse of JsonSetToString, with optional brackets and blanks: "[a, c]" with the names a, b,
// c gives 5. Empty text and "[]" give 0.
std::uint64_t JsonStringToSet(std::string_view Text, const std::vector<std::string>& Names) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view t = trim(Text);
  // The size test comes first because front and back must not be called on an empty view.
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = trim(t.substr(1, t.size() - 2));
  std::uint64_t bits = 0;
  while (!t.empty()) {
    std::size_t comma = t.find(',');
    // At the last element comma is npos, and substr then takes the rest of the text.
    std::string_view elem = trim(t.substr(0, comma));
    std::size_t i = 0;
    while (i < Names.size() && i < 64 && Names[i] != elem) ++i;
    // Names are compared exactly, case included, and the search can end at the list's end or at
    // the 64-bit limit. An unknown name raises instead of being dropped.
    if (i == Names.size() || i >= 64) throw EConvertError("Invalid property element: " + std::string(elem));
    // Because the bit is set with OR, a repeated name changes nothing.
    bits |= std::uint64_t{1} << i;
    if (comma == std::string_view::npos) break;
    t = t.substr(comma + 1);
  }
  return bits;
}

void TXJsonObject::FromSimpleObject(const TJsonClassInfo* Info, std::string_view ClassName, const void* AObject,
                                    bool ALowerCamelCase) {
  // Clearing comes before the check of Info, so the old members are gone even when the call raises
  // for missing type information.
  Clear();
  if (!Info) RaiseNoTypeInfo(Demangled(ClassName));
  for (const TJsonPropertyInfo& p : Info->Properties) {
    // Unstored properties, those without a getter and class-typed ones produce no member at all,
    // not a null one.
    if (!p.Stored || !p.Get || p.Kind == TJsonPropertyKind::pkClass) continue;
    TJsonPropertyValue v = p.Get(AObject);
    // "FirstName" becomes "firstName" here. To read such a member back, ToSimpleObject must be
    // called with ACaseSensitive false, because it looks for the declared name.
    std::string name = ALowerCamelCase ? LowerFirst(p.Name) : p.Name;
    switch (p.Kind) {
      case TJsonPropertyKind::pkInteger:
      case TJsonPropertyKind::pkChar:
      case TJsonPropertyKind::pkWChar:
      case TJsonPropertyKind::pkEnumeration:
        // These kinds are stored as 32-bit numbers; an enumeration is written as its ordinal, not
        // its name.
        Append(std::move(name)).AssignScalar(jdtInt, static_cast<std::int32_t>(IntOf(v)));
        break;
      case TJsonPropertyKind::pkBoolean:
        Append(std::move(name)).AssignScalar(jdtBool, std::get<bool>(v));
        break;
      case TJsonPropertyKind::pkFloat:
        Append(std::move(name)).AssignScalar(jdtFloat, std::get<double>(v));
        break;
      case TJsonPropertyKind::pkDateTime:
        Append(std::move(name)).AssignScalar(jdtDateTime, std::get<double>(v));
        break;
      case TJsonPropertyKind::pkString:
        Append(std::move(name)).AssignString(std::get<std::string>(v));
        break;
      case TJsonPropertyKind::pkSet:
        Append(std::move(name)).AssignString(JsonSetToString(static_cast<std::uint64_t>(IntOf(v)), p.Names));
        break;
      case TJsonPropertyKind::pkInt64:
        Append(std::move(name)).AssignScalar(jdtLong, IntOf(v));
        break;
      case TJsonPropertyKind::pkVariant: {
        // This refers into v, which stays alive until the end of the loop pass.
        const TJsonVariant& var = std::get<TJsonVariant>(v);
        TJsonDataValue slot;  // made before the member, so a refused kind adds none
        switch (JsonVarType(var)) {
          case varShortInt:
          case varByte:
          case varSmallint:
          case varWord:
          case varInteger:
          case varSingle:
          case varDouble:
          case varCurrency:
          case varBoolean:
          case varEmpty:
          case varNull:
            slot = TJsonDataValue::FromVariant(var);
            break;
          case varLongWord:
            // Values above 2147483647 do not fit in 32 signed bits, so the wider type is used.
            slot.AssignScalar(jdtLong, static_cast<std::int64_t>(std::get<std::uint32_t>(var)));
            break;
          case varInt64:
            slot.AssignScalar(jdtLong, std::get<std::int64_t>(var));
            break;
          case varUInt64:  // no rule of its own: its text
            slot.AssignString(std::to_string(std::get<std::uint64_t>(var)));
            break;
          case varDate:
            // A date inside a variant becomes text at once, by the current UseUtcTime setting,
            // whereas a pkDateTime property keeps a date-time value in the member.
            slot.AssignString(DateTimeToJSON(std::get<TJsonDateTime>(var).Value, JsonSerializationConfig.UseUtcTime));
            break;
          case varUString:
            slot.AssignString(std::get<std::string>(var));
            break;
          default:
            slot = TJsonDataValue::FromVariant(var);  // raises: no text form
            break;
        }
        Append(std::move(name)) = std::move(slot);
        break;
      }
      case TJsonPropertyKind::pkClass:
        break;
    }
  }
}

// The declared properties drive the loop: members without a matching property are ignored, and
// properties without a member keep their value. A conversion that raises partway leaves the
// properties set before it changed.
void TXJsonObject::ToSimpleObject(const TJsonClassInfo* Info, std::string_view ClassName, void* AObject,
                                  bool ACaseSensitive) const {
  if (!Info) RaiseNoTypeInfo(Demangled(ClassName));
  for (const TJsonPropertyInfo& p : Info->Properties) {
    if (!p.Stored || !p.Set || p.Kind == TJsonPropertyKind::pkClass) continue;
    int idx = -1;
    if (ACaseSensitive) {
      idx = IndexOf(p.Name);
    } else {
      // The idx test ends the search at the first match, so the earliest of several names
      // differing only in case wins.
      for (int i = 0; i < Count() && idx < 0; ++i)
        if (SameTextLocale(FNames[static_cast<std::size_t>(i)], p.Name)) idx = i;
    }
    if (idx < 0) continue;
    // FNames and FItems run in parallel, so an index found in one is valid for the other.
    const TJsonDataValue& v = FItems[static_cast<std::size_t>(idx)];
    switch (p.Kind) {
      case TJsonPropertyKind::pkInteger:
      case TJsonPropertyKind::pkChar:
      case TJsonPropertyKind::pkWChar:
        p.Set(AObject, static_cast<std::int64_t>(v.AsInt()));
        break;
      case TJsonPropertyKind::pkEnumeration: {
        std::int32_t ord = v.AsInt();
        // The negative test must come first, as the cast would turn -1 into a huge number. Three
        // names allow 0 to 2; without a name list only the lower bound is checked.
        if (ord < 0 || (!p.Names.empty() && static_cast<std::size_t>(ord) >= p.Names.size()))
          throw EConvertError("Value " + std::to_string(ord) + " is out of range for " + p.Name);
        // The cast selects the signed 64-bit alternative of the property value, the same one used
        // for the integer kinds.
        p.Set(AObject, static_cast<std::int64_t>(ord));
        break;
      }
      case TJsonPropertyKind::pkBoolean:
        p.Set(AObject, v.AsBool());
        break;
      case TJsonPropertyKind::pkFloat:
        p.Set(AObject, v.AsFloat());
        break;
      case TJsonPropertyKind::pkDateTime:
        p.Set(AObject, v.AsDateTime());
        break;
      case TJsonPropertyKind::pkString:
        p.Set(AObject, v.AsString());
        break;
      case TJsonPropertyKind::pkSet:
        // The set is passed as an unsigned 64-bit value, the other alternative that IntOf accepts
        // when the property is read.
        p.Set(AObject, JsonStringToSet(v.AsString(), p.Names));
        break;
      case TJsonPropertyKind::pkInt64:
        p.Set(AObject, v.AsLong());
        break;
      case TJsonPropertyKind::pkVariant: {
        // Containers and null give a null variant.
        const bool container = v.Typ() == jdtArray || v.Typ() == jdtObject;
        const TJsonVariant var = container || v.IsNull() ? TJsonVariant(TJsonNull{}) : v.AsVariant();
        p.Set(AObject, var);
        break;
      }
      case TJsonPropertyKind::pkClass:
        break;
    }
  }
}
