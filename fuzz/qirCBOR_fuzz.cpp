// libFuzzer target for the CBOR decoder: any input decodes or raises
// TqirCBORException; what decodes is JSON that the JSON model reads back to
// the same text, and the consumed count stays within the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "websockets/auth/qirCBOR.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  qir::TqirCBOR cbor;
  std::string json;
  try {
    json = cbor.Decode(qir::ByteSpan(Data, Size));
  } catch (const qir::TqirCBORException&) {
    if (cbor.DecodedBytes > Size) std::abort();
    return 0;
  }
  if (cbor.DecodedBytes > Size || cbor.DecodedBytes + cbor.RemainingBytes().size() != Size) std::abort();
  qir::TqirJSON doc;
  doc.Read(json);
  if (doc.GetText() != json) std::abort();
  return 0;
}
