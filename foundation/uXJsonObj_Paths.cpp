// JSON paths: "a.b[2].c". Names compare exactly; reading creates the
// objects and arrays along the path, never the last member.
#include <climits>
#include <memory>

#include "foundation/uXJsonObj.h"

namespace {

[[noreturn]] void RaiseInvalid(std::string_view Path, std::size_t Upto) {
  throw EJsonPathException("Invalid JSON path \"" + std::string(Path.substr(0, Upto)) + "\"");
}

[[noreturn]] void RaiseNull(std::string_view Path, std::size_t Upto) {
  throw EJsonPathException("JSON path contains null value (" + std::string(Path.substr(0, Upto)) + ")");
}

[[noreturn]] void RaiseBounds(std::string_view Path, int Count) {
  throw EJsonPathException("JSON path index out of bounds (" + std::to_string(Count) + ") \"" + std::string(Path) +
                           "\"");
}

// Index of the first member named exactly Name, or -1.
int IndexOfExact(const TXJsonObject& Obj, std::string_view Name) {
  for (int i = 0; i < Obj.Count(); ++i)
    if (Obj.GetName(i) == Name) return i;
  return -1;
}

}  // namespace

TJsonDataValueHelper TXJsonObject::GetPath(std::string_view NamePath) {
  if (NamePath.empty()) return TJsonDataValueHelper(this);
  const std::size_t n = NamePath.size();
  TXJsonObject* cur = this;
  std::size_t i = 0;
  // Set when the previous segment ended in "." on a null member.
  bool nullAhead = false;
  std::size_t nullAt = 0;
  for (;;) {
    std::size_t start = i;
    while (i < n && NamePath[i] != '.' && NamePath[i] != '[') ++i;
    std::string_view name = NamePath.substr(start, i - start);
    if (name.empty()) RaiseInvalid(NamePath, i < n ? i + 1 : n);
    if (nullAhead) RaiseNull(NamePath, nullAt);
    int idx = IndexOfExact(*cur, name);
    if (i == n) {
      if (idx >= 0) return TJsonDataValueHelper::Bound(cur, idx);
      return TJsonDataValueHelper::Pending(cur, name);
    }

    if (NamePath[i] == '.') {
      if (idx < 0) {
        auto o = std::make_unique<TXJsonObject>();
        TXJsonObject* raw = o.get();
        TXJsonBaseObject* owned = cur->Adopt(o);
        cur->Append(std::string(name)).AssignContainer(jdtObject, owned);
        cur = raw;
      } else {
        TXJsonObject* next = cur->FItems[static_cast<std::size_t>(idx)].AsObject();
        if (!next) {
          nullAhead = true;
          nullAt = i;
        } else {
          cur = next;
        }
      }
      ++i;
      continue;
    }

    // "[" index "]"
    TXJsonArray* arr;
    if (idx < 0) {
      auto a = std::make_unique<TXJsonArray>();
      arr = a.get();
      TXJsonBaseObject* owned = cur->Adopt(a);
      cur->Append(std::string(name)).AssignContainer(jdtArray, owned);
    } else {
      TJsonDataValue& v = cur->FItems[static_cast<std::size_t>(idx)];
      arr = v.AsArray();
      if (!arr) {
        auto a = std::make_unique<TXJsonArray>();
        arr = a.get();
        TXJsonBaseObject* owned = cur->Adopt(a);
        v.AssignContainer(jdtArray, owned);
      }
    }
    ++i;
    std::size_t digits = i;
    long long index = 0;
    while (i < n && NamePath[i] >= '0' && NamePath[i] <= '9') {
      // Saturates: any index past INT_MAX is out of bounds anyway.
      if (index <= INT_MAX) index = index * 10 + (NamePath[i] - '0');
      ++i;
    }
    if (i == digits || i >= n || NamePath[i] != ']') RaiseInvalid(NamePath, i < n ? i + 1 : n);
    ++i;
    if (index >= arr->Count()) RaiseBounds(NamePath, arr->Count());
    int item = static_cast<int>(index);
    if (i == n) return TJsonDataValueHelper::Bound(arr, item);
    if (NamePath[i] == '.') {
      TXJsonObject* next = arr->GetObject(item);
      if (!next) {
        nullAhead = true;
        nullAt = i;
      } else {
        cur = next;
      }
      ++i;
    }
    // Anything else: the next segment is read in the object holding the array.
  }
}

void TXJsonObject::SetPath(std::string_view NamePath, const TJsonDataValueHelper& Value) {
  // An empty path names this object itself, not a member that could hold a value.
  if (NamePath.empty()) RaiseInvalid(NamePath, 0);
  TJsonDataValueHelper target = GetPath(NamePath);
  target = Value;
}
