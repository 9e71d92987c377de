// The HTTP/2 frame objects: flags and payloads read and built, settings applied.
#include "websockets/core/protocol/qirHTTP2_Frame.h"

#include "websockets/core/protocol/qirHTTP2_Helpers.h"
#include "websockets/core/protocol/qirHTTP2_Frame_Internal.h"

namespace qir {

using namespace h2frame;

namespace {

// Removes the pad-length byte and the padding: the length of the padding
// may not exceed what follows the pad-length byte.
std::string_view Unpad(std::string_view p, bool padded, uint8_t& padLength, const char* frame) {
  if (!padded) return p;
  if (p.empty()) Throw(h2erFRAME_SIZE_ERROR, std::string(frame) + ": Payload too short for its fields.");
  padLength = static_cast<uint8_t>(p[0]);
  // p still counts the pad-length byte here, hence >=. Of 5 octets, 4 follow that byte: a padding
  // of 4 passes and leaves no data, 5 is refused.
  if (padLength >= p.size()) Throw(h2erPROTOCOL_ERROR, "Padding Length is invalid.");
  // With 10 octets and a padding of 3, this keeps the 6 octets from index 1 on.
  return p.substr(1, p.size() - 1 - padLength);
}

}  // namespace

// ---- Frame objects ----

void TqirHTTP2_Frame_Data::ReadFlags(uint8_t f) {
  // The flags must be read before the payload, because ReadPayload relies on FPadded to know
  // whether a pad-length byte is there.
  FEndStream = f & kH2FlagEndStream;
  FPadded = f & kH2FlagPadded;
}

uint8_t TqirHTTP2_Frame_Data::Flags() const {
  return (FEndStream ? kH2FlagEndStream : 0) | (FPadded ? kH2FlagPadded : 0);
}

void TqirHTTP2_Frame_Data::ReadPayload(std::string_view aPayload) {
  FData.assign(Unpad(aPayload, FPadded, FPadLength, "DATA FRAME"));
}

void TqirHTTP2_Frame_Data::BuildPayload(std::string& aOut) const { AppendPadded(aOut, FPadded, FPadLength, FData); }

void TqirHTTP2_Frame_Headers::ReadFlags(uint8_t f) {
  // FPadded and FPriority decide which optional fields ReadFields expects, so this has to run
  // before it.
  FEndStream = f & kH2FlagEndStream;
  FEndHeaders = f & kH2FlagEndHeaders;
  FPadded = f & kH2FlagPadded;
  FPriority = f & kH2FlagPriority;
}

uint8_t TqirHTTP2_Frame_Headers::Flags() const {
  return (FEndStream ? kH2FlagEndStream : 0) | (FEndHeaders ? kH2FlagEndHeaders : 0) | (FPadded ? kH2FlagPadded : 0) |
         (FPriority ? kH2FlagPriority : 0);
}

void TqirHTTP2_Frame_Headers::ReadPayload(std::string_view aPayload) { FBlock.assign(ReadFields(aPayload)); }

// Stores the optional fields in the members and returns what is left, the header block fragment.
// The result is a view into aPayload and holds only as long as that buffer does; ReadPayload hands
// it to FBlock.
std::string_view TqirHTTP2_Frame_Headers::ReadFields(std::string_view aPayload) {
  std::string_view p = aPayload;
  if (FPadded) {
    if (p.empty()) Throw(h2erFRAME_SIZE_ERROR, "HEADER FRAME: Payload too short for its fields.");
    // The pad length comes first, but it can be checked only after the priority fields are taken
    // off, since those may not be eaten by padding.
    FPadLength = static_cast<uint8_t>(p[0]);
    p.remove_prefix(1);
  }
  if (FPriority) {
    if (p.size() < 5) Throw(h2erFRAME_SIZE_ERROR, "HEADER FRAME: Payload too short for its fields.");
    // The top bit of the four octets is the exclusive flag and the rest is the stream: 0x80000003
    // means exclusive, depending on stream 3.
    const uint32_t dep = BE32(p, 0);
    FExclusive = dep & 0x80000000u;
    FStreamDependency = dep & 0x7FFFFFFFu;
    FWeight = static_cast<uint8_t>(p[4]);
    p.remove_prefix(5);
  }
  if (FPadded) {
    // Unlike in Unpad, the pad-length byte is already gone, so a padding equal to what remains is
    // allowed and leaves an empty fragment.
    if (FPadLength > p.size()) Throw(h2erPROTOCOL_ERROR, "Padding Length is invalid.");
    p.remove_suffix(FPadLength);
  }
  return p;
}

void TqirHTTP2_Frame_Headers::BuildPayload(std::string& aOut) const {
  // The order mirrors ReadFields: pad length, priority fields, block, padding.
  if (FPadded) aOut += static_cast<char>(FPadLength);
  if (FPriority) {
    // The dependency shares its top bit with the exclusive flag, so FStreamDependency has to stay
    // below 2^31 for the flag to come out as set in FExclusive.
    AppendIntBE(aOut, FStreamDependency | (FExclusive ? 0x80000000u : 0));
    aOut += static_cast<char>(FWeight);
  }
  aOut += FBlock;
  if (FPadded) aOut.append(FPadLength, '\0');
}

void TqirHTTP2_Frame_Priority::ReadPayload(std::string_view aPayload) {
  // Four octets of dependency and one of weight; this frame has no optional parts, so other sizes
  // are refused.
  if (aPayload.size() != 5) Throw(h2erFRAME_SIZE_ERROR, "Frame Size Error.");
  const uint32_t dep = BE32(aPayload, 0);
  FExclusive = dep & 0x80000000u;
  FStreamDependency = dep & 0x7FFFFFFFu;
  FWeight = static_cast<uint8_t>(aPayload[4]);
}

void TqirHTTP2_Frame_Priority::BuildPayload(std::string& aOut) const {
  AppendIntBE(aOut, FStreamDependency | (FExclusive ? 0x80000000u : 0));
  aOut += static_cast<char>(FWeight);
}

void TqirHTTP2_Frame_RSTStream::ReadPayload(std::string_view aPayload) {
  if (aPayload.size() != 4) Throw(h2erFRAME_SIZE_ERROR, "Frame Size Error.");
  FErrorCode = BE32(aPayload, 0);
}

void TqirHTTP2_Frame_RSTStream::BuildPayload(std::string& aOut) const { AppendIntBE(aOut, FErrorCode); }

void TqirHTTP2_Frame_Settings::ReadPayload(std::string_view aPayload) {
  // A reused object must not keep the entries of an earlier frame.
  FEntries.clear();
  // FACK has to be set before this call, as the payload alone does not tell an acknowledgement
  // from an empty settings frame.
  if (FACK && !aPayload.empty())
    Throw(h2erFRAME_SIZE_ERROR, "When Settings FRAME has ACK enabled, payload must be empty.");
  if (aPayload.size() % 6) Throw(h2erFRAME_SIZE_ERROR, "SETTINGS FRAME: Payload must be multiple of 6 octets.");
  // Each entry is a two-octet identifier and a four-octet value: 00 05 00 00 40 00 is setting 5
  // with the value 16384.
  for (size_t i = 0; i < aPayload.size(); i += 6) {
    const auto id = static_cast<uint16_t>(BytesToIntBE(aPayload, 2, i));
    const uint32_t v = BE32(aPayload, i + 2);
    switch (id) {
      case kH2SettingEnablePush:
        if (v > 1) Throw(h2erPROTOCOL_ERROR, "Invalid value Enable Push");
        break;
      case kH2SettingInitialWindowSize:
        // HTTP/2 gives this one setting a flow-control error where the other range checks here
        // report a protocol error.
        if (v > kqirHTTP2MaxWindow) Throw(h2erFLOW_CONTROL_ERROR, "Invalid Initial Window Size");
        break;
      case kH2SettingMaxFrameSize:
        if (v < kqirHTTP2MinFrameSize || v > kqirHTTP2MaxFrameSize) Throw(h2erPROTOCOL_ERROR, "Invalid Max Frame Size");
        break;
      case kH2SettingEnableConnectProtocol:
        if (v > 1) Throw(h2erPROTOCOL_ERROR, "Invalid value Enable Connect Protocol");
        break;
      // Unknown identifiers must not fail the connection; they are kept in FEntries and passed
      // over by ApplyTo.
      default:
        break;
    }
    // Wire order and duplicates are kept. When a later entry throws, the earlier ones remain in
    // FEntries, so the list is complete only if the call returns.
    FEntries.emplace_back(id, v);
  }
}

void TqirHTTP2_Frame_Settings::BuildPayload(std::string& aOut) const {
  // An acknowledgement must have an empty payload, so entries are left out even if some are set.
  if (FACK) return;
  for (const auto& [id, v] : FEntries) {
    AppendIntBE(aOut, id, 2);
    AppendIntBE(aOut, v);
  }
}

void TqirHTTP2_Frame_Settings::ApplyTo(TqirHTTP2Settings& s) const {
  // Entries are applied in order, so the last of two equal identifiers wins, and settings the
  // frame does not name keep their value in s. The ranges are not checked again here; ReadPayload
  // does that.
  for (const auto& [id, v] : FEntries) {
    switch (id) {
      case kH2SettingHeaderTableSize:
        s.HeaderTableSize = v;
        break;
      case kH2SettingEnablePush:
        s.EnablePush = v != 0;
        break;
      case kH2SettingMaxConcurrentStreams:
        s.MaxConcurrentStreams = v;
        break;
      case kH2SettingInitialWindowSize:
        s.InitialWindowSize = v;
        break;
      case kH2SettingMaxFrameSize:
        s.MaxFrameSize = v;
        break;
      case kH2SettingMaxHeaderListSize:
        s.MaxHeaderListSize = v;
        break;
      case kH2SettingEnableConnectProtocol:
        s.EnableConnectProtocol = v != 0;
        break;
      default:
        break;
    }
  }
}

void TqirHTTP2_Frame_Settings::SetFrom(const TqirHTTP2Settings& s) {
  // Default-constructed settings serve as the baseline. Just the differences are listed, so
  // settings that are all at their defaults give an empty payload, which is still a valid SETTINGS
  // frame.
  const TqirHTTP2Settings d;
  FEntries.clear();
  if (s.HeaderTableSize != d.HeaderTableSize) FEntries.emplace_back(kH2SettingHeaderTableSize, s.HeaderTableSize);
  // The two switches are compared with fixed values instead of d: push is listed when off, the
  // connect protocol when on.
  if (!s.EnablePush) FEntries.emplace_back(kH2SettingEnablePush, 0);
  if (s.MaxConcurrentStreams != d.MaxConcurrentStreams)
    FEntries.emplace_back(kH2SettingMaxConcurrentStreams, s.MaxConcurrentStreams);
  if (s.InitialWindowSize != d.InitialWindowSize)
    FEntries.emplace_back(kH2SettingInitialWindowSize, s.InitialWindowSize);
  if (s.MaxFrameSize != d.MaxFrameSize) FEntries.emplace_back(kH2SettingMaxFrameSize, s.MaxFrameSize);
  if (s.MaxHeaderListSize != d.MaxHeaderListSize)
    FEntries.emplace_back(kH2SettingMaxHeaderListSize, s.MaxHeaderListSize);
  if (s.EnableConnectProtocol) FEntries.emplace_back(kH2SettingEnableConnectProtocol, 1);
}

void TqirHTTP2_Frame_PushPromise::ReadFlags(uint8_t f) {
  FEndHeaders = f & kH2FlagEndHeaders;
  FPadded = f & kH2FlagPadded;
}

uint8_t TqirHTTP2_Frame_PushPromise::Flags() const {
  return (FEndHeaders ? kH2FlagEndHeaders : 0) | (FPadded ? kH2FlagPadded : 0);
}

void TqirHTTP2_Frame_PushPromise::ReadPayload(std::string_view aPayload) {
  std::string_view p = Unpad(aPayload, FPadded, FPadLength, "PUSH PROMISE FRAME");
  // Checked after Unpad, so padding cannot stand in for the four octets of the promised stream.
  if (p.size() < 4) Throw(h2erFRAME_SIZE_ERROR, "PUSH PROMISE FRAME: Payload too short for its fields.");
  FPromisedStreamid = BE32(p, 0) & 0x7FFFFFFFu;
  FBlock.assign(p.substr(4));
}

void TqirHTTP2_Frame_PushPromise::BuildPayload(std::string& aOut) const {
  // The identifier and the block are joined first because the padding encloses both: pad length,
  // identifier, block, padding.
  std::string body;
  AppendIntBE(body, FPromisedStreamid & 0x7FFFFFFFu);
  body += FBlock;
  AppendPadded(aOut, FPadded, FPadLength, body);
}

void TqirHTTP2_Frame_Ping::ReadPayload(std::string_view aPayload) {
  if (aPayload.size() != 8) Throw(h2erFRAME_SIZE_ERROR, "PING FRAME: Frame size must be 8 octets.");
  FPayLoad.assign(aPayload);
}

void TqirHTTP2_Frame_Ping::BuildPayload(std::string& aOut) const {
  std::string p = FPayLoad;
  // Brings the payload to the eight octets ReadPayload insists on: a shorter one is filled with
  // zeros, a longer one is cut.
  p.resize(8, '\0');
  aOut += p;
}

void TqirHTTP2_Frame_GoAway::ReadPayload(std::string_view aPayload) {
  // Last stream and error code take four octets each; the debug data after them may be empty.
  if (aPayload.size() < 8) Throw(h2erFRAME_SIZE_ERROR, "GO AWAY: Payload too short for its fields.");
  FLastStreamid = BE32(aPayload, 0) & 0x7FFFFFFFu;
  FErrorCode = BE32(aPayload, 4);
  FAdditionalDebugData.assign(aPayload.substr(8));
}

void TqirHTTP2_Frame_GoAway::BuildPayload(std::string& aOut) const {
  AppendIntBE(aOut, FLastStreamid & 0x7FFFFFFFu);
  AppendIntBE(aOut, FErrorCode);
  aOut += FAdditionalDebugData;
}

void TqirHTTP2_Frame_WindowUpdate::ReadPayload(std::string_view aPayload) {
  if (aPayload.size() != 4) Throw(h2erFRAME_SIZE_ERROR, "WINDOW UPDATE FRAME: Payload must be 4 octets.");
  // The reserved top bit is dropped, which limits one increment to 2^31-1.
  FWindowSizeIncrement = BE32(aPayload, 0) & 0x7FFFFFFFu;
}

void TqirHTTP2_Frame_WindowUpdate::BuildPayload(std::string& aOut) const {
  AppendIntBE(aOut, FWindowSizeIncrement & 0x7FFFFFFFu);
}

}  // namespace qir
