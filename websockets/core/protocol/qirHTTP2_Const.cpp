/*
 * Looks up HTTP/2 message texts in a table indexed by the enum's value, so both must keep the same
 * order; an id beyond the table gives an empty text.
 */
#include "websockets/core/protocol/qirHTTP2_Const.h"

#include <array>

namespace qir {
namespace {

constexpr std::array<std::string_view, static_cast<size_t>(TqirHTTP2Msg::Count_)> kTexts{
    "First frame received must be settings.",
    "ALPN h2 is not supported.",
    "Cannot connect to server.",
};
static_assert(kTexts.back() == "Cannot connect to server.", "table out of step with TqirHTTP2Msg");

}  // namespace

std::string_view HTTP2MessageText(TqirHTTP2Msg id) {
  const auto i = static_cast<size_t>(id);
  return i < kTexts.size() ? kTexts[i] : std::string_view{};
}

}  // namespace qir
