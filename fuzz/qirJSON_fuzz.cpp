// libFuzzer target for the library's lenient JSON model: reading never
// raises, and what it writes reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "websockets/core/protocol/qirJSON.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  qir::TqirJSON doc;
  doc.Read(text);
  const std::string written = doc.GetText();
  qir::TqirJSON again;
  again.Read(written);
  if (again.GetText() != written) std::abort();
  doc.EscapeStrings = true;
  doc.AddPair(text, text);
  again.Read(doc.GetText());
  if (again.GetText() != doc.GetText()) std::abort();
  return 0;
}
