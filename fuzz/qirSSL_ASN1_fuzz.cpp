// libFuzzer target for the DER reader: any input decodes or raises
// TqirASN1Exception; decoded children fit inside their parent, and the
// value getters stay within each node's content.
#include <cstdint>
#include <cstdlib>

#include "websockets/auth/qirSSL_ASN1.h"

namespace {
void Walk(const qir::TqirASN1& node) {
  if (node.Data.size() != static_cast<size_t>(node.Size)) std::abort();
  size_t inner = 0;
  for (const auto& child : node.Children) {
    inner += child->Data.size() + 2;
    Walk(*child);
  }
  if (inner > node.Data.size()) std::abort();
  node.GetBoolean();
  node.GetInteger();
  node.GetString();
  for (int i = 0; i < 3; ++i) node.GetSetOfInteger(i);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  qir::TqirASN1 node;
  try {
    if (node.Decode(qir::ByteSpan(Data, Size)) > Size) std::abort();
  } catch (const qir::TqirASN1Exception&) {
    return 0;
  }
  Walk(node);
  return 0;
}
