/*
 * Writes and reads the messages of a load balancer link. Messages made of JSON alone are built
 * with AddPair and Finish, and read through ReadObject and the typed member readers. The text
 * request puts a three-digit length before its JSON part and the text after it; the binary request
 * has a ten-digit length, the Guid and the payload, without JSON. The readers check lengths and
 * members before they change their object, so a message refused with ELoadBalancerMessage leaves
 * the earlier values in place.
 */
#include "websockets/core/protocol/qirWebSocket_LoadBalancer_Message.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "websockets/core/protocol/qirJSON.h"

namespace qir {

namespace {

// Ten digits can name lengths beyond 32 bits, so Read parses them into a uint64_t. Write has the
// same width in "%.10zu"; the two must change together.
constexpr size_t kGuidLengthDigits = 10;

// Stricter than a number parser: a sign, a space or an empty field is refused, so "-66" is no
// length.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The casts matter: std::isspace is undefined for negative char values, which bytes of UTF-8 text
// can be.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads aText as one JSON object; throws when it is not one.
IqirJSON ReadObject(std::string_view aText) {
  const auto t = Trim(aText);
  // The size test comes first because front() and back() need a non-empty view. An array such as
  // ["a","b"] is refused here, before it is parsed.
  if (t.size() < 2 || t.front() != '{' || t.back() != '}')
    throw ELoadBalancerMessage("Load balancer: message is not a JSON object.");
  auto doc = GetJSONInstance();
  doc->Read(t);
  return doc;
}

IqirObjectJSON Member(const IqirJSON& aDoc, std::string_view aName, TqirJSONtype aType) {
  auto node = aDoc->GetNode(aName);
  if (!node) throw ELoadBalancerMessage("Load balancer: message lacks \"" + std::string(aName) + "\".");
  // Values are not converted between types: a port written as "80" in quotes is refused.
  if (node->GetJSONType() != aType)
    throw ELoadBalancerMessage("Load balancer: member \"" + std::string(aName) + "\" has the wrong type.");
  return node;
}

std::string StringMember(const IqirJSON& aDoc, std::string_view aName) {
  // Undoes the writer's escaping, so an escaped quote in a channel comes back as a plain one.
  return JSONUnescapeString(Member(aDoc, aName, qirJSONString)->GetValue());
}

bool BoolMember(const IqirJSON& aDoc, std::string_view aName) {
  std::string v = Member(aDoc, aName, qirJSONBoolean)->GetValue();
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true";
}

int32_t IntMember(const IqirJSON& aDoc, std::string_view aName) {
  const std::string v = Member(aDoc, aName, qirJSONNumber)->GetValue();
  std::string_view s = v;
  // std::from_chars accepts a minus sign but no plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests are needed: 99999999999 does not fit int32_t and sets ec, while 80.5 parses as 80
  // and leaves p at the point.
  if (ec != std::errc() || p != s.data() + s.size())
    throw ELoadBalancerMessage("Load balancer: member \"" + std::string(aName) + "\" is not an integer.");
  return out;
}

std::string Finish(IqirJSON& aDoc) {
  // The text is taken before the instance is released; callers must not use aDoc afterwards.
  std::string out = aDoc->GetText();
  FreeJSONInstance(aDoc);
  return out;
}

}  // namespace

std::string JSONUnescapeString(std::string_view s) {
  std::string out;
  // The two-argument overload reports a bad escape by returning false. Here it becomes an
  // exception, which StringMember passes on to the Read methods.
  if (!qir::JSONUnescapeString(s, out)) throw ELoadBalancerMessage("Load balancer: bad escape.");
  return out;
}

// ---- Text request ---------------------------------------------------------

void TqirWSLoadBalancerMessage::Clear() {
  Channel.clear();
  Exclude.clear();
  Guid.clear();
  Include.clear();
  Protocol.clear();
  Text.clear();
}

std::string TqirWSLoadBalancerMessage::Write() const {
  auto doc = GetJSONInstance();
  doc->AddPair("guid", Guid);
  doc->AddPair("channel", Channel);
  doc->AddPair("protocol", Protocol);
  doc->AddPair("include", Include);
  doc->AddPair("exclude", Exclude);
  const std::string json = Finish(doc);
  // The limit applies to the escaped JSON, not to Text. Empty members take 64 characters, which
  // leaves 935 for the values.
  if (json.size() > kMaxJSONLength)
    throw ELoadBalancerMessage("Load balancer: request header of " + std::to_string(json.size()) +
                               " characters is too long (at most 999).");
  char len[8];
  // Pads to three digits, 68 becoming "068". The check above rules out a fourth digit, which would
  // shift the start of the JSON for Read.
  std::snprintf(len, sizeof(len), "%.3d", static_cast<int>(json.size()));
  return std::string(len) + json + Text;
}

void TqirWSLoadBalancerMessage::Read(std::string_view aMessage) {
  if (aMessage.size() < 3 || !AllDigits(aMessage.substr(0, 3)))
    throw ELoadBalancerMessage("Load balancer: request does not begin with a three-digit length.");
  // "068" gives 68: the JSON takes bytes 3 to 70 and the text starts at byte 71.
  const size_t n = static_cast<size_t>((aMessage[0] - '0') * 100 + (aMessage[1] - '0') * 10 + (aMessage[2] - '0'));
  if (n > aMessage.size() - 3) throw ELoadBalancerMessage("Load balancer: request length passes the end.");
  auto doc = ReadObject(aMessage.substr(3, n));
  // Filled apart and moved in at the end, because one StringMember call may throw after others
  // have succeeded.
  TqirWSLoadBalancerMessage m;
  m.Guid = StringMember(doc, "guid");
  m.Channel = StringMember(doc, "channel");
  m.Protocol = StringMember(doc, "protocol");
  m.Include = StringMember(doc, "include");
  m.Exclude = StringMember(doc, "exclude");
  // The text is taken as it stands, without unescaping; it is empty when the JSON ends the
  // message.
  m.Text = std::string(aMessage.substr(3 + n));
  *this = std::move(m);
}

// ---- Binary request -------------------------------------------------------

void TqirWSLoadBalancerBinary::Clear() {
  Channel.clear();
  Exclude.clear();
  Guid.clear();
  Include.clear();
  Protocol.clear();
  Size = 0;
  Streaming = TwsStreaming::stmNone;
}

std::string TqirWSLoadBalancerBinary::Write(std::string_view aData) const {
  char len[16];
  // Counts the bytes of the Guid, "ab" giving "0000000002". An empty Guid still writes ten zeros,
  // which mark a broadcast.
  std::snprintf(len, sizeof(len), "%.10zu", Guid.size());
  std::string out;
  out.reserve(kGuidLengthDigits + Guid.size() + aData.size());
  out.append(len).append(Guid).append(aData);
  return out;
}

void TqirWSLoadBalancerBinary::Write(const plat::MemoryStream& aData, plat::MemoryStream& aRequest) const {
  aRequest.assign(Write(aData.view()));
}

void TqirWSLoadBalancerBinary::Read(plat::MemoryStream& aStream) {
  // A view into the stream's own bytes, to be used only until aStream is assigned.
  const std::string_view all = aStream.view();
  if (all.size() < kGuidLengthDigits)
    throw ELoadBalancerMessage("Load balancer: binary request shorter than ten bytes.");
  const auto field = all.substr(0, kGuidLengthDigits);
  if (!AllDigits(field)) throw ELoadBalancerMessage("Load balancer: binary request length is not ten digits.");
  uint64_t n = 0;
  std::from_chars(field.data(), field.data() + field.size(), n);
  // At least ten bytes are present by now, so the subtraction cannot wrap.
  if (n > all.size() - kGuidLengthDigits)
    throw ELoadBalancerMessage("Load balancer: binary request length passes the end.");
  // A broadcast has no Guid to cut off, so only the position moves: "0000000000xyz" keeps its 13
  // bytes and is read on from position 10.
  if (n == 0) {
    Guid.clear();
    aStream.seek(kGuidLengthDigits);
    return;
  }
  Guid = std::string(all.substr(kGuidLengthDigits, n));
  // The order matters: Guid is copied first, and the payload goes into a string of its own before
  // assign replaces the bytes behind the view.
  aStream.assign(std::string(all.substr(kGuidLengthDigits + n)));
}

// ---- Connection -----------------------------------------------------------

void TqirWSLoadBalancerClientConnection::Clear() {
  Active = false;
  Channel.clear();
  IP.clear();
  Guid.clear();
  Protocol.clear();
}

std::string TqirWSLoadBalancerClientConnection::Write() const {
  auto doc = GetJSONInstance();
  // Names the kind of message. Read does not check it, so the caller has to choose the right type
  // beforehand.
  doc->AddPair("method", "qir@lb@client@connection");
  doc->AddPair("active", Active);
  doc->AddPair("guid", Guid);
  doc->AddPair("ip", IP);
  doc->AddPair("channel", Channel);
  doc->AddPair("protocol", Protocol);
  return Finish(doc);
}

void TqirWSLoadBalancerClientConnection::Read(std::string_view aMessage) {
  auto doc = ReadObject(aMessage);
  TqirWSLoadBalancerClientConnection m;
  m.Active = BoolMember(doc, "active");
  m.Guid = StringMember(doc, "guid");
  m.IP = StringMember(doc, "ip");
  m.Channel = StringMember(doc, "channel");
  m.Protocol = StringMember(doc, "protocol");
  *this = std::move(m);
}

// ---- Binding --------------------------------------------------------------

std::string TqirWSLoadBalancerServerBinding::URL() const {
  return std::string("http") + (SSL ? "s" : "") + "://" + Host + ":" + std::to_string(Port);
}

void TqirWSLoadBalancerServerBinding::Clear() {
  Protocol.clear();
  Host.clear();
  Port = 0;
  SSL = false;
}

std::string TqirWSLoadBalancerServerBinding::Write() const {
  auto doc = GetJSONInstance();
  doc->AddPair("method", "qir@lb@server@binding");
  doc->AddPair("protocol", Protocol);
  doc->AddPair("host", Host);
  doc->AddPair("port", Port);
  doc->AddPair("ssl", SSL);
  return Finish(doc);
}

void TqirWSLoadBalancerServerBinding::Read(std::string_view aMessage) {
  auto doc = ReadObject(aMessage);
  TqirWSLoadBalancerServerBinding m;
  m.Protocol = StringMember(doc, "protocol");
  m.Host = StringMember(doc, "host");
  m.Port = IntMember(doc, "port");
  m.SSL = BoolMember(doc, "ssl");
  *this = std::move(m);
}

// ---- Server data ----------------------------------------------------------

std::string TqirWSLoadBalancerServerData::Write() const {
  auto doc = GetJSONInstance();
  doc->AddPair("method", "qir@lb@server@data");
  doc->AddPair("guid", Guid);
  return Finish(doc);
}

void TqirWSLoadBalancerServerData::Read(std::string_view aMessage) {
  auto doc = ReadObject(aMessage);
  // With a single member no temporary object is needed: a throw comes before Guid is assigned.
  Guid = StringMember(doc, "guid");
}

}  // namespace qir
