/*
 * Implements cookie and header-line lookups, the filling of the notification queue and the
 * server-push table. The status, charset and value lookups go through FindHTTP2HeaderLine, and the
 * response's methods pass their own Headers to them. Each AddNotifyObject overload takes an object
 * from New, fills it where it has details and only then adds it, so a consumer of the list never
 * meets a half-filled one. The push table pairs its items with an atomic flag that lets lookups
 * skip an empty table.
 */
#include "websockets/core/http2/qirHTTP2_Classes.h"

#include <cctype>
#include <charconv>

namespace qir {

namespace {
// The result is a view into s, so the text behind s must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

void TqirHTTP2Request::AddCookie(std::string_view aName, std::string_view aValue) {
  std::string c(aName);
  c += '=';
  c += aValue;
  Cookies.push_back(std::move(c));
}

std::string TqirHTTP2Request::GetCookiesHeader() const {
  std::string out;
  for (const auto& c : Cookies) {
    if (!out.empty()) out += ';';
    out += c;
  }
  return out;
}

const std::string* FindHTTP2HeaderLine(const std::vector<std::string>& aLines, std::string_view aName,
                                       std::string_view* aValue) {
  for (const auto& h : aLines) {
    // Searching from index 1 means a line cannot have an empty name. Only the first '=' separates:
    // "location=/a?b=c" gives "/a?b=c". The pointer and aValue both refer into aLines, and aValue
    // is left as it was when nothing matches.
    const size_t eq = h.find('=', 1);
    if (eq != std::string::npos && std::string_view(h).substr(0, eq) == aName) {
      if (aValue) *aValue = std::string_view(h).substr(eq + 1);
      return &h;
    }
  }
  return nullptr;
}

std::string HTTP2HeaderLineValue(const std::vector<std::string>& aLines, std::string_view aName) {
  std::string_view v;
  return FindHTTP2HeaderLine(aLines, aName, &v) ? std::string(v) : std::string();
}

int HTTP2HeaderLinesStatus(const std::vector<std::string>& aLines) {
  std::string_view v;
  if (!FindHTTP2HeaderLine(aLines, ":status", &v) || v.empty()) return 0;
  int n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole value: "204" gives 204, while "204 x" stops early and gives 0.
  return r.ec == std::errc() && r.ptr == v.data() + v.size() ? n : 0;
}

std::string HTTP2HeaderLinesCharSet(const std::vector<std::string>& aLines) {
  std::string_view rest;
  if (!FindHTTP2HeaderLine(aLines, "content-type", &rest)) return {};
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    std::string_view part = Trim(rest.substr(0, semi));
    // Moves on before the checks below, since their continue would otherwise meet the same part
    // again.
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(Trim(part.substr(0, eq)));
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "charset") continue;
    std::string_view v = Trim(part.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

std::string TqirHTTP2Response::HeaderValue(std::string_view aName) const { return HTTP2HeaderLineValue(Headers, aName); }

int TqirHTTP2Response::Status() const { return HTTP2HeaderLinesStatus(Headers); }

std::string TqirHTTP2Response::CharSet() const { return HTTP2HeaderLinesCharSet(Headers); }

// Even a read creates the details, after which HasGoAway answers true; ask HasGoAway first to
// learn whether any were set.
TqirHTTP2GoAwayProperty& TqirHTTP2NotifyObject::GoAway() {
  if (!goaway_) goaway_ = std::make_unique<TqirHTTP2GoAwayProperty>();
  return *goaway_;
}

TqirHTTP2RSTStreamProperty& TqirHTTP2NotifyObject::RSTStream() {
  if (!rst_) rst_ = std::make_unique<TqirHTTP2RSTStreamProperty>();
  return *rst_;
}

std::shared_ptr<TqirHTTP2NotifyObject> TqirHTTP2ObjectList::New(const Conn& c) {
  auto o = std::make_shared<TqirHTTP2NotifyObject>();
  o->Connection = c;
  return o;
}

void TqirHTTP2ObjectList::AddNotifyObject(const Conn& aConnection) { Add(New(aConnection)); }

void TqirHTTP2ObjectList::AddNotifyObject(const Conn& aConnection, const std::string& aParam,
                                          std::exception_ptr aException) {
  auto o = New(aConnection);
  o->Text = aParam;
  o->RawException = std::move(aException);
  Add(o);
}

void TqirHTTP2ObjectList::AddNotifyObject(const Conn& aConnection, const TqirHTTP2GoAwayProperty& aGoAway) {
  auto o = New(aConnection);
  o->SetGoAway(&aGoAway);
  Add(o);
}

void TqirHTTP2ObjectList::AddNotifyObject(const Conn& aConnection, std::shared_ptr<void> aObject,
                                          const std::string& aBytes) {
  auto o = New(aConnection);
  o->RawObject = std::move(aObject);
  o->Bytes = aBytes;
  Add(o);
}

void TqirHTTP2ObjectList::AddNotifyObject(const Conn& aConnection, const std::vector<std::string>& aHeaders) {
  auto o = New(aConnection);
  o->Headers = aHeaders;
  Add(o);
}

void TqirHTTP2ObjectList::AddNotifyObject(const Conn& aConnection, std::shared_ptr<void> aRawObject) {
  auto o = New(aConnection);
  // The type is erased here, so the consumer must know what to cast the object back to.
  o->RawObject = std::move(aRawObject);
  Add(o);
}

void TqirHTTP2ObjectList::AddNotifyObject(const Conn& aConnection, const TqirHTTP2RSTStreamProperty& aRSTStream) {
  auto o = New(aConnection);
  o->SetRSTStream(&aRSTStream);
  Add(o);
}

void TqirHTTP2PushPromiseList::AddPushPromise(const std::string& aPath, const std::vector<std::string>& aLinks) {
  auto item = std::make_shared<TqirHTTP2PushPromiseItem>();
  item->ID = aPath;
  item->Links = aLinks;
  // Holds the change and its flag together. Otherwise a removal could count zero items, an add
  // could store its item and set the flag, and the removal's late false would then hide that item.
  std::lock_guard g(changeMu_);
  AddItem(item);
  any_.store(true, std::memory_order_release);
}

void TqirHTTP2PushPromiseList::RemovePushPromise(std::string_view aPath) {
  std::lock_guard g(changeMu_);
  DeleteItem(aPath);
  any_.store(Count() > 0, std::memory_order_release);
}

std::vector<std::string> TqirHTTP2PushPromiseList::GetPushPromiseLinks(std::string_view aPath) {
  // Pairs with the release stores: whoever sees true also sees the item added before it. changeMu_
  // is not taken here.
  if (!any_.load(std::memory_order_acquire)) return {};
  auto item = GetItemAs<TqirHTTP2PushPromiseItem>(aPath);
  return item ? item->Links : std::vector<std::string>();
}

}  // namespace qir
