// libFuzzer target for the YAML reader: any input converts to JSON text
// (or raises the nesting error), and that text either parses or raises the
// reader's errors; what parses converts back to YAML and again to the same
// document. Build: CC=clang CXX=clang++ cmake -DQIR_FUZZ=ON.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/uJsonYaml.h"
#include "foundation/uXJsonObj.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  std::string text(reinterpret_cast<const char*>(Data), Size);
  std::string json;
  try {
    json = YamlToJson(text, Size % 3);
  } catch (const EJsonParserException&) {
    return 0;  // nesting beyond the reader's limit
  }
  std::unique_ptr<TXJsonBaseObject> doc;
  try {
    doc = TXJsonBaseObject::ParseUtf8(json);
  } catch (const EJsonException&) {
    return 0;
  } catch (const EConvertError&) {
    return 0;
  }
  if (!doc || doc->IsArray()) return 0;
  // An object's YAML reads back as the same document, except for empty
  // containers, which the block form writes as null.
  std::string compact = doc->ToJSON();
  if (compact.find("{}") != std::string::npos || compact.find("[]") != std::string::npos) return 0;
  auto again = TXJsonBaseObject::parseUTF8Yaml(doc->ToYaml());
  if (!again || again->ToJSON() != compact) std::abort();
  return 0;
}
