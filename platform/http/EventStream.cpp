/*
 * Turns text/event-stream bytes into events, and cuts byte streams at whole UTF-8 characters.
 * feed() first settles the byte order mark, then splits its input at line ends and passes each
 * finished line to line(), which gathers fields and calls handler_ at a blank line. Between calls,
 * pending_ and after_cr_ hold the state of the current line, and event_, data_ and id_ that of the
 * current event, so it does not matter where the input is cut.
 */
#include "platform/http/EventStream.h"

#include <utility>

namespace plat {

// id_ is kept, so later events still carry the last id seen.
void EventStreamParser::reset() {
  pending_.clear();
  after_cr_ = false;
  event_.clear();
  data_.clear();
  has_data_ = false;
}

void EventStreamParser::feed(std::string_view bytes) {
  if (!started_) {
    // The first bytes may be a byte order mark, possibly split.
    static constexpr std::string_view kBom("\xEF\xBB\xBF");
    std::size_t i = 0;
    while (i < bytes.size() && bom_.size() < 3 && bytes[i] == kBom[bom_.size()]) bom_ += bytes[i++];
    if (bom_.size() < 3 && i == bytes.size()) return;  // still could be one
    started_ = true;
    std::string head = bom_.size() == 3 ? std::string() : std::move(bom_);
    bom_.clear();
    // The bytes taken for a mark were ordinary input after all. started_ is already true, so this
    // nested call goes straight to splitting lines.
    if (!head.empty()) feed(head);
    bytes.remove_prefix(i);
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\r' && c != '\n') {
      after_cr_ = false;
      continue;
    }
    if (c == '\n' && after_cr_ && i == start) {  // LF of a CR LF split across feeds or lines
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    pending_.append(bytes.substr(start, i - start));
    line(pending_);
    pending_.clear();
    after_cr_ = c == '\r';
    start = i + 1;
  }
  if (start < bytes.size()) {
    if (pending_.size() + (bytes.size() - start) > max_) throw NetError("Server-sent event line too long");
    pending_.append(bytes.substr(start));
  }
}

void EventStreamParser::line(std::string_view l) {
  if (l.empty()) {
    if (has_data_) {
      // The state is copied and cleared before the handler runs, so an exception from it cannot
      // make the same event come out twice.
      ServerSentEvent e{event_, data_, id_};
      event_.clear();
      data_.clear();
      has_data_ = false;
      handler_(e);
    } else {
      event_.clear();
    }
    return;
  }
  if (l.front() == ':') return;
  const auto colon = l.find(':');
  std::string_view name = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (name == "data") {
    if (data_.size() + value.size() + 1 > max_) throw NetError("Server-sent event too long");
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (name == "event") {
    event_ = value;
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) id_ = value;
  }
}

std::string Utf8Joiner::feed(std::string_view bytes) {
  std::string text = std::move(held_);
  held_.clear();
  text.append(bytes);
  // Look back over at most three bytes for the lead byte of an unfinished character.
  std::size_t n = text.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // With E2 82 at the end, E2 needs 3 bytes and back is 2, so both are held. C3 A9 is whole and
    // stays.
    if (need > back) {
      held_ = text.substr(n - back);
      text.resize(n - back);
    }
    break;
  }
  return text;
}

}  // namespace plat
