// The HTTP/2 vocabulary shared by HPACK, the frame layer, the server's
// streams and the HTTP/2 client: enumerations, the protocol exception and
// the settings of one side. No code that touches a socket depends on it.
//
// Ordinals are fixed (frame types and error codes are the wire values):
// append, never reorder.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qir {

enum class Th2FrameType : uint8_t {
  h2ftDATA,
  h2ftHEADERS,
  h2ftPRIORITY,
  h2ftRST_STREAM,
  h2ftSETTINGS,
  h2ftPUSH_PROMISE,
  h2ftPING,
  h2ftGOAWAY,
  h2ftWINDOW_UPDATE,
  h2ftCONTINUATION,
  h2ftUNKNOWN
};

// The wire error codes 0x0-0xd. Codes received from a peer are kept as
// uint32_t: values outside this list are legal and are passed on unchanged.
enum Th2ErrorCodes : uint32_t {
  h2erNO_ERROR,
  h2erPROTOCOL_ERROR,
  h2erINTERNAL_ERROR,
  h2erFLOW_CONTROL_ERROR,
  h2erSETTINGS_TIMEOUT,
  h2erSTREAM_CLOSED,
  h2erFRAME_SIZE_ERROR,
  h2erREFUSED_STREAM,
  h2erCANCEL,
  h2erCOMPRESSION_ERROR,
  h2erCONNECT_ERROR,
  h2erENHANCE_YOUR_CALM,
  h2erINADEQUATE_SECURITY,
  h2erHTTP_1_1_REQUIRED
};

enum class Th2ErrorResponse : uint8_t { h2errGO_AWAY, h2errRST_STREAM };
enum class Th2FrameRole : uint8_t { h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite };
enum class Th2StreamState : uint8_t {
  h2ssIdle,
  h2ssReservedLocal,
  h2ssReservedRemote,
  h2ssOpen,
  h2ssHalfClosedLocal,
  h2ssHalfClosedRemote,
  h2ssClosed
};
enum class Th2Methods : uint8_t {
  h2meHead,
  h2meGet,
  h2mePost,
  h2meOptions,
  h2meTrace,
  h2mePut,
  h2meDelete,
  h2meConnect,
  h2mePatch
};
enum class Th2FragmentedData : uint8_t { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };
enum class TqirHTTP2ReadState : uint8_t { h2rsHeader, h2rsPayload, h2rsHeaderWait, h2rsPayloadWait };
enum class TqirHPackHuffmanStrategy : uint8_t { h2huNever, h2huAlways, h2huIfSmaller };
enum class TqirHPackState : uint8_t { hpstStartDecode, hpstDecodeLength, hpstDecodeData };
enum class TqirHPackDecoderTaskType : uint8_t {
  hpttNone,
  hpttStartReadInt,
  hpttContReadInt,
  hpttStartReadString,
  hpttContReadString,
  hpttHandleFullyIndexed,
  hpttHandleNameIndexed,
  hpttHandleNoneIndexed,
  hpttHandleTableUpdate
};

// "HEAD", "GET", "POST", "OPTIONS", "TRACE", "PUT", "DELETE", "CONNECT",
// "PATCH" in the order of Th2Methods.
std::string_view H2MethodText(Th2Methods m);
// The position of a method text in that list, or -1.
int H2MethodIndex(std::string_view text);
// The RFC name of an error code ("PROTOCOL_ERROR"); "UNKNOWN_ERROR_0x..."
// for codes outside the list.
std::string H2ErrorCodeName(uint32_t code);
// "DATA", "HEADERS", ... "CONTINUATION", "UNKNOWN".
std::string_view H2FrameTypeName(Th2FrameType t);

// An HTTP/2 protocol error: the connection answers a connection error
// (h2errGO_AWAY) with GOAWAY and a stream error (h2errRST_STREAM) with
// RST_STREAM on StreamIdentifier.
class TqirHTTP2Exception : public std::runtime_error {
 public:
  TqirHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& Msg,
                     Th2ErrorResponse aErrorResponse = Th2ErrorResponse::h2errGO_AWAY, uint32_t aStreamIdentifier = 0)
      : std::runtime_error(Msg),
        ErrorCode(aErrorCode),
        ErrorResponse(aErrorResponse),
        StreamIdentifier(aStreamIdentifier) {}

  Th2ErrorCodes ErrorCode;
  Th2ErrorResponse ErrorResponse;
  uint32_t StreamIdentifier;
};

// The settings one side announces; defaults are the protocol's initial
// values (MaxConcurrentStreams and MaxHeaderListSize: unlimited).
struct TqirHTTP2Settings {
  uint32_t HeaderTableSize = 4096;
  bool EnablePush = true;
  uint32_t MaxConcurrentStreams = 2147483647;
  uint32_t InitialWindowSize = 65535;
  uint32_t MaxFrameSize = 16384;
  uint32_t MaxHeaderListSize = 2147483647;
  bool EnableConnectProtocol = false;

  void Assign(const TqirHTTP2Settings& other) { *this = other; }
  bool operator==(const TqirHTTP2Settings&) const = default;
};

}  // namespace qir
