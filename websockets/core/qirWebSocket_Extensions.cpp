/*
 * Negotiates the two compression extensions and routes frame headers and payloads to the one
 * agreed on. DecodeExtensions splits the peer's header value into items and shows them to the
 * enabled extensions; a match raises the active flag, and WriteHeader then produces the answer
 * lines. The per-frame calls look at the active flags, so negotiation has to come first. If both
 * extensions are active, permessage-deflate alone handles the payload. Assign copies settings but
 * not the active flags.
 */
#include "websockets/core/qirWebSocket_Extensions.h"

#include <stdexcept>

#include "websockets/core/qirBase_Helpers.h"
#include "websockets/core/qirWebSocket_Const.h"

namespace qir {

namespace {

constexpr const char* kPerMessage = "permessage-deflate";
constexpr const char* kPerMessageClientOffer = "permessage-deflate; client_max_window_bits";
constexpr const char* kDeflateFrame = "x-webkit-deflate-frame";

// The window setters and the parameter parser all pass through here, so a window set by them lies
// within 8 to 15, both ends included.
void CheckWindowBits(int aValue) {
  if (aValue < 8 || aValue > 15) throw std::runtime_error(WSMessage(TqirWSMsg::InvalidWindowBits, aValue));
}

// Text made only of spaces and tabs gives an empty result; without that early return, npos would
// reach substr and throw.
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// The runtime's integer conversion: optional sign, decimal digits, blanks
// around allowed; anything else is a conversion error.
int ToInt(const std::string& text) {
  const std::string t = Trim(text);
  size_t i = 0;
  bool negative = false;
  // Either sign is consumed, because the index moves on inside the comparison; a sign with nothing
  // after it then fails the next check.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i >= t.size()) throw EConvertError("'" + text + "' is not a valid integer value");
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') throw EConvertError("'" + text + "' is not a valid integer value");
    v = v * 10 + (t[i] - '0');
    // Checked after each digit, so a long digit string cannot overflow v. 2147483648 itself still
    // passes here because it is valid with a minus sign.
    if (v > 2147483648LL) throw EConvertError("'" + text + "' is not a valid integer value");
  }
  if (negative) v = -v;
  // Refuses 2147483648 without a minus sign; -2147483648 passes and just fits an int.
  if (v > 2147483647LL) throw EConvertError("'" + text + "' is not a valid integer value");
  return static_cast<int>(v);
}

}  // namespace

// ---- TqirWSExtension_Base ----

void TqirWSExtension_Base::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSExtension_Base*>(&Source);
  if (!s) return AssignError(Source);
  Enabled = s->Enabled;
}

std::string TqirWSExtension_Base::GetHeaderExtension() const { return kqirExtensionsHeader + headerText_; }

bool TqirWSExtension_Base::DecodeExtension(const std::string&) { return false; }

// ---- deflate-frame ----

TqirWSExtension_DeflateFrame::TqirWSExtension_DeflateFrame() { headerText_ = kDeflateFrame; }

void TqirWSExtension_DeflateFrame::Assign(const TqirPersistent& Source) {
  // The active flag and compressed_ stay out of the copy, because they describe one connection and
  // not its settings.
  if (auto s = dynamic_cast<const TqirWSExtension_DeflateFrame*>(&Source)) {
    Mode = s->Mode;
    Enabled = s->Enabled;
    windowBits_ = s->windowBits_;
    return;
  }
  TqirWSExtension_Base::Assign(Source);
}

bool TqirWSExtension_DeflateFrame::DecodeExtension(const std::string& aItem) {
  return TextContains(aItem, kDeflateFrame);
}

// 0xC1 & 0x40 is not zero, so that frame counts as compressed; 0x81 gives zero.
void TqirWSExtension_DeflateFrame::DecodeHeader(uint8_t aByte) { compressed_ = (aByte & kqirRSV1) != 0; }

// The OR leaves the other header bits alone: 0x81 becomes 0xC1.
void TqirWSExtension_DeflateFrame::EncodeHeader(uint8_t& aByte) { aByte |= kqirRSV1; }

void TqirWSExtension_DeflateFrame::SetWindowBits(int aValue) {
  CheckWindowBits(aValue);
  windowBits_ = aValue;
}

void TqirWSExtension_DeflateFrame::WriteStream(plat::MemoryStream& aStream) { aStream.seek(0); }
void TqirWSExtension_DeflateFrame::ReadStream(plat::MemoryStream& aStream) { aStream.seek(0); }

// ---- permessage-deflate ----

TqirWSExtension_PerMessage_Deflate::TqirWSExtension_PerMessage_Deflate() { headerText_ = kPerMessage; }

void TqirWSExtension_PerMessage_Deflate::Assign(const TqirPersistent& Source) {
  // headerText_ is not copied either, so a new connection starts with the constructor's text and
  // not with another connection's answer.
  if (auto s = dynamic_cast<const TqirWSExtension_PerMessage_Deflate*>(&Source)) {
    Mode = s->Mode;
    Enabled = s->Enabled;
    serverBits_ = s->serverBits_;
    clientBits_ = s->clientBits_;
    ServerNoContextTakeOver = s->ServerNoContextTakeOver;
    ClientNoContextTakeOver = s->ClientNoContextTakeOver;
    MemLevel = s->MemLevel;
    return;
  }
  TqirWSExtension_Base::Assign(Source);
}

std::string TqirWSExtension_PerMessage_Deflate::GetName() const {
  return Mode == TwsApplicationMode::appClient ? kPerMessageClientOffer : kPerMessage;
}

void TqirWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int aValue) {
  CheckWindowBits(aValue);
  serverBits_ = aValue;
}

void TqirWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int aValue) {
  CheckWindowBits(aValue);
  clientBits_ = aValue;
}

std::string TqirWSExtension_PerMessage_Deflate::GetHeaderExtension() const {
  // Outside client mode the base sends headerText_, which DecodeExtension has replaced with the
  // negotiated answer.
  if (Mode != TwsApplicationMode::appClient) return TqirWSExtension_Base::GetHeaderExtension();
  std::string offer = kPerMessageClientOffer;
  // Only a window other than the default 15 is added: 10 appends ";client_max_window_bits=10". The
  // server window below follows the same rule.
  if (clientBits_ != 15) offer += ";client_max_window_bits=" + std::to_string(clientBits_);
  if (ClientNoContextTakeOver) offer += ";client_no_context_takeover";
  if (serverBits_ != 15) offer += ";serv_max_window_bits=" + std::to_string(serverBits_);
  if (ServerNoContextTakeOver) offer += ";server_no_context_takeover";
  return kqirExtensionsHeader + offer;
}

bool TqirWSExtension_PerMessage_Deflate::DecodeExtension(const std::string& aItem) {
  if (!TextContains(aItem, kPerMessage)) return false;
  // The answer starts with this side's own name and grows by each recognised parameter in the
  // order of arrival; unknown ones are left out. On a server, "permessage-deflate;
  // client_max_window_bits=9; server_no_context_takeover" gives
  // "permessage-deflate;client_max_window_bits=9;server_no_context_takeover".
  std::string answer = GetName();
  TqirDelimitedStringList parts(';');
  parts.SetDelimitedText(aItem);
  // The extension name is itself one of the parts; it matches no branch and adds nothing.
  for (const auto& raw : parts.Items()) {
    const std::string part = Trim(raw);
    const auto eq = part.find('=');
    const std::string name = eq == std::string::npos ? part : Trim(std::string_view(part).substr(0, eq));
    const bool hasValue = eq != std::string::npos;
    const std::string value = hasValue ? part.substr(eq + 1) : std::string();
    if (name == "client_max_window_bits") {
      // A bare parameter keeps the configured window and is answered with it. If a value is
      // refused, the exception leaves before headerText_ changes, but parameters read earlier from
      // the same item are already stored.
      if (hasValue) SetClientMaxWindowBits(ToInt(value));
      answer += ";client_max_window_bits=" + std::to_string(clientBits_);
    } else if (name == "client_no_context_takeover" && !hasValue) {
      // The takeover parameters count only without a value; one written with "=" matches no branch
      // and is ignored.
      ClientNoContextTakeOver = true;
      answer += ";client_no_context_takeover";
    } else if (name == "serv_max_window_bits") {
      if (hasValue) SetServerMaxWindowBits(ToInt(value));
      answer += ";serv_max_window_bits=" + std::to_string(serverBits_);
    } else if (name == "server_no_context_takeover" && !hasValue) {
      ServerNoContextTakeOver = true;
      answer += ";server_no_context_takeover";
    }
  }
  headerText_ = answer;
  return true;
}

void TqirWSExtension_PerMessage_Deflate::DecodeHeader(uint8_t aByte) { compressed_ = (aByte & kqirRSV1) != 0; }

void TqirWSExtension_PerMessage_Deflate::EncodeHeader(uint8_t& aByte) { aByte |= kqirRSV1; }

void TqirWSExtension_PerMessage_Deflate::WriteStream(plat::MemoryStream& aStream) { aStream.seek(0); }
void TqirWSExtension_PerMessage_Deflate::ReadStream(plat::MemoryStream& aStream) { aStream.seek(0); }

// ---- the set ----

void TqirWSExtensions::Assign(const TqirPersistent& Source) {
  auto s = dynamic_cast<const TqirWSExtensions*>(&Source);
  if (!s) return AssignError(Source);
  // Must come before the members: their own Assign copies the Mode of the source's members, and
  // that one has the last word.
  SetMode(s->mode_);
  DeflateFrame.Assign(s->DeflateFrame);
  PerMessage_Deflate.Assign(s->PerMessage_Deflate);
}

void TqirWSExtensions::SetMode(TwsApplicationMode aMode) {
  mode_ = aMode;
  DeflateFrame.Mode = aMode;
  PerMessage_Deflate.Mode = aMode;
}

// Matches are raised here and not taken back, so a set is meant for one negotiation; a second call
// would keep an earlier match.
void TqirWSExtensions::DecodeExtensions(const std::string& aValue) {
  TqirDelimitedStringList items(',');
  items.SetDelimitedText(aValue);
  for (const auto& item : items.Items()) {
    // The Active test also makes the first matching permessage-deflate item the one that counts;
    // parameters of later items are not read.
    if (PerMessage_Deflate.Enabled && !PerMessage_Deflate.Active())
      PerMessage_Deflate.SetActive(PerMessage_Deflate.DecodeExtension(item));
    // once matched it stays active: a later item of another name does not
    // undo the match
    if (DeflateFrame.Enabled && !PerMessage_Deflate.Active() && DeflateFrame.DecodeExtension(item))
      DeflateFrame.SetActive(true);
  }
  negotiated_ = Compression();
}

void TqirWSExtensions::WriteHeader(std::vector<std::string>& aHeaders) const {
  const bool client = mode_ == TwsApplicationMode::appClient;
  for (const TqirWSExtension_Base* e :
       {static_cast<const TqirWSExtension_Base*>(&PerMessage_Deflate), static_cast<const TqirWSExtension_Base*>(&DeflateFrame)}) {
    if (client ? e->Enabled : e->Active()) aHeaders.push_back(e->GetHeaderExtension());
  }
}

void TqirWSExtensions::DecodeHeader(uint8_t aByte) {
  // Both can be active at once, so each keeps its own mark for the frame being read.
  if (PerMessage_Deflate.Active()) PerMessage_Deflate.DecodeHeader(aByte);
  if (DeflateFrame.Active()) DeflateFrame.DecodeHeader(aByte);
}

void TqirWSExtensions::EncodeHeader(uint8_t& aByte) {
  if (PerMessage_Deflate.Active()) PerMessage_Deflate.EncodeHeader(aByte);
  if (DeflateFrame.Active()) DeflateFrame.EncodeHeader(aByte);
}

void TqirWSExtensions::WriteStream(plat::MemoryStream& aStream) {
  if (aStream.size() == 0) return;
  if (PerMessage_Deflate.Active())
    PerMessage_Deflate.WriteStream(aStream);
  else if (DeflateFrame.Active())
    DeflateFrame.WriteStream(aStream);
}

void TqirWSExtensions::ReadStream(plat::MemoryStream& aStream) {
  if (aStream.size() == 0) return;
  if (PerMessage_Deflate.Active()) {
    // A message without RSV1 stays as received; deflate-frame is not tried in its place.
    if (PerMessage_Deflate.MessageCompressed()) PerMessage_Deflate.ReadStream(aStream);
  } else if (DeflateFrame.Active() && DeflateFrame.MessageCompressed()) {
    DeflateFrame.ReadStream(aStream);
  }
}

std::vector<std::string> TqirWSExtensions::List() const {
  std::vector<std::string> names;
  if (PerMessage_Deflate.Active()) names.push_back(PerMessage_Deflate.GetName());
  if (DeflateFrame.Active()) names.push_back(DeflateFrame.GetName());
  return names;
}

bool TqirWSExtensions::Compression() const { return PerMessage_Deflate.Active() || DeflateFrame.Active(); }

}  // namespace qir
