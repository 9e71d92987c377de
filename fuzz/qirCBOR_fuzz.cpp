// libFuzzer target for the CBOR decoder: any input decodes or raises
// TqirCBORException; what decodes is JSON that the JSON model reads back to
// the same text, and the consumed count stays within the input. The direct
// text path and the document path (a derived decoder always takes it) agree
// on the text or error, the bytes consumed and the document built.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "websockets/auth/qirCBOR.h"

namespace {

class DocumentCBOR : public qir::TqirCBOR {};

std::string Outcome(qir::TqirCBOR& cbor, qir::ByteSpan input) {
  std::string text;
  try {
    text = cbor.Decode(input);
  } catch (const qir::TqirCBORException& e) {
    text = std::string("raised ") + e.what();
  }
  return text + '\n' + std::to_string(cbor.DecodedBytes) + '\n' + cbor.JSON().GetText();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  {
    qir::TqirCBOR direct;
    DocumentCBOR document;
    if (Outcome(direct, qir::ByteSpan(Data, Size)) != Outcome(document, qir::ByteSpan(Data, Size))) std::abort();
  }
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
