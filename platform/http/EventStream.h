// Server-sent events: the text/event-stream format read from a body that
// arrives in arbitrary pieces.
//
//   plat::EventStreamParser p([](const plat::ServerSentEvent& e) { ... });
//   p.feed(piece);   // any split, even inside a line or a UTF-8 character
//
// Lines end with CR LF, CR or LF; "field: value" (one blank after the colon
// dropped), a line without colon is a field with an empty value, lines
// starting with ":" are comments. "data" lines are joined by LF (no trailing
// LF); "event" sets the type, "id" the last event id; a blank line ends the
// event, which is reported when it has data. A UTF-8 byte order mark at the
// start is skipped.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/net/NetErrors.h"

namespace plat {

struct ServerSentEvent {
  std::string event;  // empty when the event named no type
  std::string data;
  std::string id;  // the last event id seen so far
};

class EventStreamParser {
 public:
  using Handler = std::function<void(const ServerSentEvent&)>;
  // max_event: bound of a pending line and of an event's data, in bytes;
  // beyond it feed() throws NetError.
  explicit EventStreamParser(Handler handler, std::size_t max_event = 16u * 1024 * 1024)
      : handler_(std::move(handler)), max_(max_event) {}
  void feed(std::string_view bytes);
  // Drops a pending, unfinished event (the stream ended).
  void reset();

 private:
  void line(std::string_view l);
  Handler handler_;
  std::size_t max_;
  std::string pending_;  // a line not yet ended
  bool after_cr_ = false;
  bool started_ = false;
  std::string bom_;  // leading bytes that may be a byte order mark
  std::string event_, data_, id_;
  bool has_data_ = false;
};

// Cuts a byte stream into pieces that end on whole UTF-8 characters: the
// bytes of a character split across feeds are held back until it is whole.
class Utf8Joiner {
 public:
  // The text of `bytes` ready to hand on (held bytes first).
  std::string feed(std::string_view bytes);
  // What is left when the stream ends (an unfinished character).
  std::string flush() { return std::exchange(held_, {}); }

 private:
  std::string held_;
};

}  // namespace plat
