// libFuzzer target for the JSON reader: any input either parses or raises
// EJsonException/EConvertError; what parses writes text that parses again to
// the same document. Build: CC=clang CXX=clang++ cmake -DQIR_FUZZ=ON.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "foundation/uXJsonObj.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  std::string text(reinterpret_cast<const char*>(Data), Size);
  try {
    auto doc = TXJsonBaseObject::ParseUtf8(text);
    if (doc) {
      std::string compact = doc->ToJSON(true);
      auto again = TXJsonBaseObject::ParseUtf8(compact);
      if (!again || again->ToJSON(true) != compact) std::abort();
      auto indented = TXJsonBaseObject::ParseUtf8(doc->ToJSON(false));
      if (!indented || indented->ToJSON(true) != compact) std::abort();
      auto copy = doc->CloneBase();
      if (copy->ToJSON(true) != compact) std::abort();
    }
  } catch (const EJsonException&) {
  }
  // The same bytes through encoding detection and the UTF-16 reader.
  try {
    std::istringstream in(text);
    auto doc = TXJsonBaseObject::ParseFromStream(in);
    if (doc) doc->ToJSON(false);
  } catch (const EJsonException&) {
  } catch (const EEncodingError&) {
  }
  return 0;
}
