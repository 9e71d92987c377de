/*
 * Converts load balancer messages between field values and what goes over the wire. A text request
 * is a three-digit length, a JSON header of that length and then the raw text; a binary request is
 * a ten-digit length, the guid and then the payload; connection, binding and server data messages
 * are plain JSON objects. Writers fill a JSON document and pass it to Finish, which takes the text
 * and frees the document. JSON readers go through ReadObject and the typed member helpers, which
 * throw ELoadBalancerMessage on absent or mistyped members, so fields change only after parsing
 * has succeeded.
 */
#include "websockets/core/qirWebSocket_LoadBalancer_Message.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "websockets/core/qirJSON.h"

namespace qir {

namespace {

// Must agree with the "%.10zu" format in the binary Write, since Read cuts the length field by
// this constant.
constexpr size_t kGuidLengthDigits = 10;

// Accepts only ASCII digits, so a sign, a blank or an empty field is refused before any length is
// computed from it.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Narrows the view without copying, so the result is valid only as long as the caller's buffer.
// The casts matter because std::isspace is undefined for negative char values, which UTF-8 bytes
// can be.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads aText as one JSON object; throws when it is not one.
IqirJSON ReadObject(std::string_view aText) {
  const auto t = Trim(aText);
  // The size test comes first because front() and back() are undefined on an empty view. Only the
  // outer braces are checked here; the content is left to the parser.
  if (t.size() < 2 || t.front() != '{' || t.back() != '}')
    throw ELoadBalancerMessage("Load balancer: message is not a JSON object.");
  auto doc = GetJSONInstance();
  doc->Read(t);
  return doc;
}

// Absence and wrong type are separate errors, so callers can use the node without testing it
// again.
IqirObjectJSON Member(const IqirJSON& aDoc, std::string_view aName, TqirJSONtype aType) {
  auto node = aDoc->GetNode(aName);
  if (!node) throw ELoadBalancerMessage("Load balancer: message lacks \"" + std::string(aName) + "\".");
  if (node->GetJSONType() != aType)
    throw ELoadBalancerMessage("Load balancer: member \"" + std::string(aName) + "\" has the wrong type.");
  return node;
}

std::string StringMember(const IqirJSON& aDoc, std::string_view aName) {
  return JSONUnescapeString(Member(aDoc, aName, qirJSONString)->GetValue());
}

// Compares without regard to case, so "True" and "true" both give true; any other boolean text
// gives false.
bool BoolMember(const IqirJSON& aDoc, std::string_view aName) {
  std::string v = Member(aDoc, aName, qirJSONBoolean)->GetValue();
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "true";
}

int32_t IntMember(const IqirJSON& aDoc, std::string_view aName) {
  const std::string v = Member(aDoc, aName, qirJSONNumber)->GetValue();
  std::string_view s = v;
  // std::from_chars does not accept a leading plus sign, so it is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int32_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Both tests are needed: ec reports no digits or a value outside int32_t, while p catches
  // leftovers, as in "1.5", where parsing stops at the dot.
  if (ec != std::errc() || p != s.data() + s.size())
    throw ELoadBalancerMessage("Load balancer: member \"" + std::string(aName) + "\" is not an integer.");
  return out;
}

std::string Finish(IqirJSON& aDoc) {
  // The text must be copied out before the document is released.
  std::string out = aDoc->GetText();
  FreeJSONInstance(aDoc);
  return out;
}

// Encodes one code point in one to four bytes; 0xE9, for example, becomes 0xC3 0xA9. Surrogates
// are not checked here, because JSONUnescapeString replaces them beforehand.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads exactly four hex digits starting at i, in either case, and throws if fewer remain; "00e9"
// gives 0xE9.
uint32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) throw ELoadBalancerMessage("Load balancer: bad \\u escape.");
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<uint32_t>(c - 'A' + 10);
    else
      throw ELoadBalancerMessage("Load balancer: bad \\u escape.");
  }
  return v;
}

}  // namespace

// Undoes JSON string escapes and copies other bytes unchanged, so UTF-8 passes through. A trailing
// backslash or an unknown escape throws.
std::string JSONUnescapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) throw ELoadBalancerMessage("Load balancer: bad escape.");
    switch (s[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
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
        uint32_t cp = Hex4(s, i + 1);
        // Leaves i on the last hex digit; the loop's own increment then moves past it.
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
          const uint32_t lo = Hex4(s, i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;  // lone surrogate
        AppendUTF8(out, cp);
        break;
      }
      default:
        throw ELoadBalancerMessage("Load balancer: bad escape.");
    }
  }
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
  // The length prefix has just three digits, so a longer header could not be described to the
  // reader. Text does not count towards it.
  if (json.size() > kMaxJSONLength)
    throw ELoadBalancerMessage("Load balancer: request header of " + std::to_string(json.size()) +
                               " characters is too long (at most 999).");
  char len[8];
  std::snprintf(len, sizeof(len), "%.3d", static_cast<int>(json.size()));
  // Text follows the JSON as it is, unescaped, and has no length of its own: it runs to the end of
  // the message.
  return std::string(len) + json + Text;
}

void TqirWSLoadBalancerMessage::Read(std::string_view aMessage) {
  if (aMessage.size() < 3 || !AllDigits(aMessage.substr(0, 3)))
    throw ELoadBalancerMessage("Load balancer: request does not begin with a three-digit length.");
  // For the prefix "087" n is 87, so the JSON fills offsets 3 to 89 and the text starts at 90.
  const size_t n = static_cast<size_t>((aMessage[0] - '0') * 100 + (aMessage[1] - '0') * 10 + (aMessage[2] - '0'));
  if (n > aMessage.size() - 3) throw ELoadBalancerMessage("Load balancer: request length passes the end.");
  auto doc = ReadObject(aMessage.substr(3, n));
  // Parsing into a temporary keeps this object unchanged if a later member throws.
  TqirWSLoadBalancerMessage m;
  m.Guid = StringMember(doc, "guid");
  m.Channel = StringMember(doc, "channel");
  m.Protocol = StringMember(doc, "protocol");
  m.Include = StringMember(doc, "include");
  m.Exclude = StringMember(doc, "exclude");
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

// Only Guid and the payload are sent; the other fields are not part of the binary form. A guid of
// 38 characters gets the prefix 0000000038.
std::string TqirWSLoadBalancerBinary::Write(std::string_view aData) const {
  char len[16];
  std::snprintf(len, sizeof(len), "%.10zu", Guid.size());
  std::string out;
  out.reserve(kGuidLengthDigits + Guid.size() + aData.size());
  out.append(len).append(Guid).append(aData);
  return out;
}

void TqirWSLoadBalancerBinary::Write(const plat::MemoryStream& aData, plat::MemoryStream& aRequest) const {
  aRequest.assign(Write(aData.view()));
}

// Takes the guid off the front and leaves the payload in the stream. Fields other than Guid keep
// their values.
void TqirWSLoadBalancerBinary::Read(plat::MemoryStream& aStream) {
  const std::string_view all = aStream.view();
  if (all.size() < kGuidLengthDigits)
    throw ELoadBalancerMessage("Load balancer: binary request shorter than ten bytes.");
  const auto field = all.substr(0, kGuidLengthDigits);
  if (!AllDigits(field)) throw ELoadBalancerMessage("Load balancer: binary request length is not ten digits.");
  uint64_t n = 0;
  // Needs no error check: the field is known to be ten digits, and at most 9999999999 fits in
  // uint64_t.
  std::from_chars(field.data(), field.data() + field.size(), n);
  if (n > all.size() - kGuidLengthDigits)
    throw ELoadBalancerMessage("Load balancer: binary request length passes the end.");
  // Without a guid the stream content stays whole, prefix included, and the position moves to the
  // first payload byte.
  if (n == 0) {
    Guid.clear();
    aStream.seek(kGuidLengthDigits);
    return;
  }
  // The guid has to be copied before the stream is overwritten, because it is cut from a view of
  // that stream.
  Guid = std::string(all.substr(kGuidLengthDigits, n));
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
  // Tags the kind of message. Read does not look at this member, so the caller must already know
  // which class fits the text.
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
  // Has to be a whole JSON number; a quoted port is rejected as the wrong type.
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
  // No temporary is needed for a single field: StringMember throws before the assignment, so Guid
  // keeps its old value on failure.
  Guid = StringMember(doc, "guid");
}

}  // namespace qir
