#include "websockets/server/qirWebSocket_Server_HTTPLoop.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/http/HttpParser.h"
#include "platform/http/HttpText.h"
#include "platform/net/NetErrors.h"
#include "websockets/core/protocol/qirBase_Helpers.h"
#include "websockets/core/protocol/qirWebSocket_Const.h"

namespace qir {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kPolicy = "<policy-file-request/>";
constexpr size_t kMaxHeaderLine = 16384;

bool Tentative(THTTPServerCase c) {
  return c == THTTPServerCase::hscOAuth2 || c == THTTPServerCase::hscOAuth2Provider ||
         c == THTTPServerCase::hscHTTP2Preface || c == THTTPServerCase::hscBuiltInFiles;
}

// GOAWAY, last stream 0, PROTOCOL_ERROR.
constexpr std::string_view kGoAwayProtocolError{"\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\x01", 17};

// A first line of printable text without an HTTP version: not an HTTP/1.x
// request, rather a client that meant HTTP/2 and got its preface wrong.
bool IsPrintableWithoutVersion(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.find(" HTTP/") != std::string_view::npos) return false;
  for (unsigned char c : line)
    if (c < 0x20 || c >= 0x7F) return false;
  return true;
}

// The request line when it is a GET line, else empty (no copy).
std::string_view GetLine(const THeaderLines& headers) {
  return !headers.empty() && TextMatchesMask(headers[0], "GET *") ? std::string_view(headers[0]) : std::string_view();
}

THTTPServerCase Next(THTTPServerCase c) { return static_cast<THTTPServerCase>(static_cast<uint8_t>(c) + 1); }

}  // namespace

int RefusedRequestStatus(std::string_view text, size_t maxRequestLine) {
  const size_t lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > maxRequestLine) return 414;
  // METHOD SP target SP HTTP/d.d, printable ASCII throughout.
  for (char c : line)
    if (static_cast<unsigned char>(c) <= 0x20 && c != ' ') return 400;
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == 0 || sp2 == sp1 || sp2 == sp1 + 1) return 400;
  for (char c : line.substr(0, sp1))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')) return 400;
  const std::string_view version = line.substr(sp2 + 1);
  for (unsigned char c : line)
    if (c >= 0x7F) return 400;
  if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' && version[5] <= '9' &&
      version[6] == '.' && version[7] >= '0' && version[7] <= '9' && version[5] != '1')
    return 505;
  return 400;
}

THeaderLines HeaderLinesOfText(std::string_view text) {
  THeaderLines lines;
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    size_t stop = end;
    if (stop > pos && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text.substr(pos, stop - pos));
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return lines;
}

namespace {

// Equal ignoring ASCII case.
inline bool SameLetter(char a, char b) {
  const char folded = static_cast<char>(a | 0x20);
  return a == b || (folded == static_cast<char>(b | 0x20) && folded >= 'a' && folded <= 'z');
}

// TextContains for a part whose character at `anchor` is no letter: only
// the places of that character are compared.
bool ContainsAnchored(std::string_view text, std::string_view part, size_t anchor) {
  if (part.size() > text.size()) return false;
  const char* const begin = text.data();
  const char* const last = begin + (text.size() - part.size()) + anchor;  // last place the anchor may be
  for (const char* p = begin + anchor; p <= last;) {
    p = static_cast<const char*>(std::memchr(p, part[anchor], static_cast<size_t>(last - p) + 1));
    if (!p) return false;
    const char* at = p - anchor;
    size_t k = 0;
    while (k < part.size() && SameLetter(at[k], part[k])) ++k;
    if (k == part.size()) return true;
    ++p;
  }
  return false;
}

}  // namespace

void THeadLineViews::Reset(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  text_ = text;
  count_ = 0;
  more_.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t lf = text.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    size_t stop = end;
    if (stop > pos && text[stop - 1] == '\r') --stop;
    const std::string_view line = text.substr(pos, stop - pos);
    if (count_ < kInline)
      inline_[count_] = line;
    else
      more_.push_back(line);
    ++count_;
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  const std::string_view first = count_ ? inline_[0] : std::string_view();
  http1_ = ContainsAnchored(first, "HTTP/1.", 4);
  get_ = first.size() >= 4 && SameLetter(first[0], 'G') && SameLetter(first[1], 'E') && SameLetter(first[2], 'T') &&
                 first[3] == ' '
             ? first
             : std::string_view();
  // A part without CR or LF is in some line exactly when it is in the text.
  upgrade_ = ContainsAnchored(text, "Upgrade: websocket", 7);
  eventStream_ = ContainsAnchored(text, "text/event-stream", 4);
}

THeaderLines THeadLineViews::Lines() const {
  THeaderLines lines;
  lines.reserve(count_);
  for (size_t i = 0; i < count_; ++i) lines.emplace_back((*this)[i]);
  return lines;
}

size_t HeaderBlockSize(std::string_view text) {
  if (text.substr(0, kPreface.size()) == kPreface) return kPreface.size();
  if (kPreface.substr(0, std::min(text.size(), kPreface.size())) == text) return 0;  // a preface still arriving
  if (text.substr(0, kPolicy.size()) == kPolicy) {
    size_t nul = text.find('\0');
    if (nul != std::string_view::npos) return nul + 1;
  }
  return plat::request_head_size(text);
}

THTTPServerCase ClassifyHTTPServerRequest(const THeaderLines& headers, std::string_view text,
                                          const THTTPServerClassifyOptions& o, THTTPServerCase from) {
  for (THTTPServerCase c = from; c < THTTPServerCase::hscUnknown; c = Next(c)) {
    bool match = false;
    switch (c) {
      case THTTPServerCase::hscUpgrade:
        match = IsWebSocketUpgrade(headers);
        break;
      case THTTPServerCase::hscSessionRequest:
        match = IsRequestAuthSession(headers) && o.AuthenticationEnabled && o.SessionEnabled;
        break;
      case THTTPServerCase::hscXHR:
        match = IsXHRRequest(headers);
        break;
      case THTTPServerCase::hscProtocol:
        match = IsProtocolRequest(headers);
        break;
      case THTTPServerCase::hscOAuth2:
        match = o.SSL && o.AuthenticationEnabled && o.OAuth2 && IsHTTP1Request(headers);
        break;
      case THTTPServerCase::hscOAuth2Provider:
        match = o.SSL && o.AuthenticationEnabled && o.OAuth2Provider && IsHTTP1Request(headers);
        break;
      case THTTPServerCase::hscHTTP2Preface:
        match = o.HTTP2Enabled && IsHttp2Preface(text);
        break;
      case THTTPServerCase::hscBuiltInFiles:
        match = !GetLine(headers).empty();
        break;
      case THTTPServerCase::hscPolicy:
        match = IsPolicyFileRequest(headers);
        break;
      case THTTPServerCase::hscEventStream:
        match = IsEventStreamRequest(headers);
        break;
      case THTTPServerCase::hscHTTP1:
        match = IsHTTP1Request(headers);
        break;
      case THTTPServerCase::hscUnknown:
        break;
    }
    if (match) return c;
  }
  return THTTPServerCase::hscUnknown;
}

namespace {

// The request line when it matches mask ("GET *", "POST *"), else empty.
std::string_view FirstLineIf(const THeadLineViews& lines, std::string_view mask) {
  return !lines.empty() && TextMatchesMask(lines[0], mask) ? lines[0] : std::string_view();
}

// The value of the first "name=value" line whose name is ":path".
std::string_view PathEntry(const THeadLineViews& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos && eq == 5 && TextStartsWith(line, ":path")) return line.substr(eq + 1);
  }
  return {};
}

// A fallback post: an HTTP/1 POST line or an HTTP/2 header list of a POST
// whose path matches.
bool IsPostTo(const THeadLineViews& lines, std::string_view lineMask, std::string_view pathMask) {
  if (TextMatchesMask(FirstLineIf(lines, "POST *"), lineMask)) return true;
  return !lines.empty() && lines[0] == ":method=POST" && TextMatchesMask(PathEntry(lines), pathMask);
}

}  // namespace

THTTPServerCase ClassifyHTTPServerRequest(const THeadLineViews& lines, std::string_view text,
                                          const THTTPServerClassifyOptions& o, THTTPServerCase from) {
  const bool http1 = lines.HTTP1();
  const std::string_view get = lines.GetLine();
  for (THTTPServerCase c = from; c < THTTPServerCase::hscUnknown; c = Next(c)) {
    bool match = false;
    switch (c) {
      case THTTPServerCase::hscUpgrade:
        match = http1 && !get.empty() && lines.HasUpgrade();
        break;
      case THTTPServerCase::hscSessionRequest:
        match = o.AuthenticationEnabled && o.SessionEnabled && TextContains(get, "GET /qir/req/auth/session/");
        break;
      case THTTPServerCase::hscXHR:
        match = IsPostTo(lines, "POST /qir/xhr/*", "*/qir/xhr/*");
        break;
      case THTTPServerCase::hscProtocol:
        match = IsPostTo(lines, "POST /qir/protocol/*", "*/qir/protocol/*");
        break;
      case THTTPServerCase::hscOAuth2:
        match = o.SSL && o.AuthenticationEnabled && o.OAuth2 && http1;
        break;
      case THTTPServerCase::hscOAuth2Provider:
        match = o.SSL && o.AuthenticationEnabled && o.OAuth2Provider && http1;
        break;
      case THTTPServerCase::hscHTTP2Preface:
        match = o.HTTP2Enabled && IsHttp2Preface(text);
        break;
      case THTTPServerCase::hscBuiltInFiles:
        match = !get.empty();
        break;
      case THTTPServerCase::hscPolicy:
        match = !lines.empty() && lines[0] == "<policy-file-request/>";
        break;
      case THTTPServerCase::hscEventStream:
        if (lines.HasEventStream())
          for (size_t i = 0; i < lines.size() && !match; ++i)
            match = TextMatchesMask(lines[i], "Accept: text/event-stream");
        break;
      case THTTPServerCase::hscHTTP1:
        match = http1;
        break;
      case THTTPServerCase::hscUnknown:
        break;
    }
    if (match) return c;
  }
  return THTTPServerCase::hscUnknown;
}

bool TqirWSHTTPReadLoop::GatheredOnEngine(plat::ServerContext& AContext, const TLoopSettings& s) {
  plat::Connection& io = AContext.connection();
  TqirWSHTTPReadCounters& counters = LoopCounters(AContext);
  const auto bufferLimit = static_cast<size_t>(s.MaxReadBufferSize > 0 ? s.MaxReadBufferSize : 0);
  const auto now = std::chrono::steady_clock::now();
  if (counters.headBegun == std::chrono::steady_clock::time_point{}) counters.headBegun = now;
  if (io.peer_closed()) return true;
  const std::string_view text = io.input_buffer().text();
  const size_t head = HeaderBlockSize(text.substr(0, std::min(text.size(), bufferLimit)));
  std::chrono::milliseconds limit{0};
  if (head == 0) {
    if (io.input_size() > bufferLimit) return true;
    // A begun HTTP head gets the begun-head time-out in all, other bytes a
    // read time-out for more to come; then they are classified as they are.
    limit = std::chrono::milliseconds(IsBegunHTTPHead(text) ? s.BegunHeadTimeOut : std::max(1, s.ReadTimeOut));
  } else {
    // The fallback cases read a declared, bounded body with the head. Only
    // the OAuth2 cases and paths under "/qir/" can be such a case.
    const auto& o = s.Classify;
    const bool oauth2 = o.SSL && o.AuthenticationEnabled && (o.OAuth2 || o.OAuth2Provider);
    if (!oauth2 && !TextContains(text.substr(0, head), "/qir/")) return true;
    const THeadLineViews lines(text.substr(0, head));
    const THTTPServerCase c = ClassifyHTTPServerRequest(lines, text, s.Classify);
    const bool withBody = c == THTTPServerCase::hscSessionRequest || c == THTTPServerCase::hscXHR ||
                          c == THTTPServerCase::hscProtocol || c == THTTPServerCase::hscOAuth2 ||
                          c == THTTPServerCase::hscOAuth2Provider;
    if (!withBody) return true;
    int64_t length = -1;
    try {
      length = GetContentLength(lines.Lines());
    } catch (const std::exception&) {
      return true;
    }
    // A body within the post limit is gathered whole, even one larger than
    // the read buffer: the post reads it from the buffer and cannot wait.
    const auto bodyLimit = static_cast<uint64_t>(std::max<int64_t>(s.MaxBodySize, 0));
    if (length <= 0 || static_cast<uint64_t>(length) > std::max<uint64_t>(bodyLimit, bufferLimit) ||
        io.input_size() >= head + static_cast<size_t>(length))
      return true;
    limit = std::chrono::milliseconds(s.BegunHeadTimeOut);
  }
  const auto deadline = counters.headBegun + limit;
  if (now >= deadline) return true;
  io.set_wake_at(deadline);
  return false;
}

THeaderLines TqirWSHTTPReadLoop::ConsumeHeaderLines(plat::Connection& io, size_t aLimit) {
  THeaderLines lines;
  size_t total = 0;
  for (;;) {
    std::string line = io.read_line(kMaxHeaderLine);
    if (line.empty()) break;
    total += line.size() + 2;
    if (total > aLimit) throw plat::LineTooLong();
    lines.push_back(std::move(line));
  }
  return lines;
}

void TqirWSHTTPReadLoop::DoHTTPServerPass(plat::ServerContext& AContext) {
  if (LoopDestroying()) {
    AContext.connection().disconnect(false);  // no more passes for a dying server
    return;
  }
  const TLoopSettings s = LoopSettings();
  const int32_t readTimeOut = s.ReadTimeOut > 0 ? s.ReadTimeOut : 1;
  plat::Connection& io = AContext.connection();
  TLoopConnection state = LoopConnectionState(AContext);
  // Looked up once per pass (the entry stays where it is).
  TqirWSHTTPReadCounters* found = nullptr;
  if (state == TLoopConnection::Waiting || state == TLoopConnection::Enabled) {
    found = &LoopCounters(AContext);
    if (!found->started) {
      found->started = true;
      found->firstPass = std::chrono::steady_clock::now();
    }
    if (io.input_size() == 0) {
      io.check_for_data(LoopIdleWait(AContext, state, s));
      state = LoopConnectionState(AContext);
    }
  }
  if (state == TLoopConnection::None || state == TLoopConnection::Disconnected) {
    // Our close frame waits for the peer's answer before the socket closes.
    if (state == TLoopConnection::Disconnected && LoopAwaitCloseAnswer(AContext)) return;
    io.clear_input();
    io.disconnect(false);
    return;
  }
  LoopFlushAndPing(AContext);

  TqirWSHTTPReadCounters& counters = found ? *found : LoopCounters(AContext);
  const auto now = std::chrono::steady_clock::now();
  const bool waiting = state == TLoopConnection::Waiting;

  if (waiting && counters.http) {
    // The HTTP engine's step (engine-driven connections only).
    try {
      LoopExecuteHTTP(AContext);
      if (!io.open()) LoopDisconnectAndFree(AContext);
    } catch (const plat::SilentError&) {
      throw;
    } catch (const std::exception& e) {
      LoopError(AContext, e.what());
    }
    return;
  }

  if (io.input_size() == 0) {
    if (!waiting) return;
    const int32_t emptyLimit = s.ReadEmptySource;
    const int32_t firstLimit = s.FirstRequestTimeOut;
    bool idle = false;
    if (io.driven()) {
      // No idle passes here: the limits are one wake time from the first pass.
      auto limit = std::chrono::steady_clock::time_point::max();
      if (emptyLimit > 0) limit = counters.firstPass + std::chrono::milliseconds(int64_t{emptyLimit} * readTimeOut);
      if (firstLimit > 0) limit = std::min(limit, counters.firstPass + std::chrono::milliseconds(firstLimit));
      if (now >= limit) idle = true;
      if (!idle && limit != std::chrono::steady_clock::time_point::max()) io.set_wake_at(limit);
    } else {
      if (emptyLimit > 0 && ++counters.FReadCount >= emptyLimit) idle = true;
      if (firstLimit > 0 && now - counters.firstPass >= std::chrono::milliseconds(firstLimit)) idle = true;
    }
    if (idle || io.peer_closed()) LoopCloseIdle(AContext);
    return;
  }
  counters.FReadCount = 0;

  if (waiting && s.Classify.SSL && io.input_size() == 1 && !io.driven()) {
    // A lone byte: give the rest of the request a read time-out to arrive
    // before the pass counts, so a slow client is not dropped by a spin.
    io.check_for_data(readTimeOut);
    if (io.input_size() == 1) {
      if (++counters.FReadStartSSLCount <= s.ReadStartSSL) return;
      LoopSetHeaders(AContext, {});
      io.clear_input();
      throw TqirWSException(WSMessage(TqirWSMsg::SSLStartError));
    }
  }

  try {
    if (!waiting) {
      LoopReadData(AContext);
      return;
    }
    Classify(AContext, s);
  } catch (const plat::SilentError&) {
    throw;
  } catch (const std::exception& e) {
    LoopError(AContext, e.what());
  }
}

void TqirWSHTTPReadLoop::Classify(plat::ServerContext& AContext, const TLoopSettings& s) {
  plat::Connection& io = AContext.connection();
  const int32_t readTimeOut = s.ReadTimeOut > 0 ? s.ReadTimeOut : 1;
  const auto bufferLimit = static_cast<size_t>(s.MaxReadBufferSize > 0 ? s.MaxReadBufferSize : 0);
  // Gather the head: no wait once it is complete; otherwise as long as data
  // keeps arriving within a read time-out and the buffer stays in bounds.
  // A begun head whose next segment is late waits for it up to
  // BegunHeadTimeOut in all rather than being classified half-read.
  if (io.driven() && !GatheredOnEngine(AContext, s)) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.BegunHeadTimeOut);
  while (!io.driven() && HeaderBlockSize(io.input_buffer().text()) == 0 && io.input_size() <= bufferLimit) {
    if (io.check_for_data(readTimeOut)) continue;
    if (!IsBegunHTTPHead(io.input_buffer().text())) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !io.check_for_data(static_cast<int>(left))) break;
  }
  // The head is looked at in place; its lines are copied only for the cases
  // that take them. A tentative case may read more into the buffer (which
  // may move it): the text is taken again after one.
  std::string_view text = io.input_buffer().text();
  THeadLineViews views(text.substr(0, std::min(text.size(), bufferLimit + 1)));
  std::optional<THeaderLines> lines;
  const auto headers = [&]() -> const THeaderLines& {
    if (!lines) lines = views.Lines();
    return *lines;
  };
  const size_t headLimit = std::max<size_t>(bufferLimit, kMaxHeaderLine);

  // The connection gets the head before any case acts (once).
  bool headersSet = false;
  const auto setHeaders = [&] {
    if (headersSet) return;
    headersSet = true;
    if (lines)
      LoopSetHeaders(AContext, *lines);
    else
      LoopSetHeadText(AContext, views.text());
  };
  THTTPServerCase c = ClassifyHTTPServerRequest(views, text, s.Classify);
  for (;;) {
    if (c == THTTPServerCase::hscBuiltInFiles && !LoopMayBeBuiltIn(views.GetLine())) {
      c = ClassifyHTTPServerRequest(views, text, s.Classify, Next(c));
      continue;
    }
    setHeaders();
    switch (c) {
      case THTTPServerCase::hscUpgrade: {
        if (!LoopUpgradeAllowed(AContext, headers())) {
          LoopSetHeaders(AContext, {});
          io.clear_input();
          throw TqirWSException(WSMessage(TqirWSMsg::AuthenticationDenied));
        }
        // Only the head is taken: bytes behind it (the draft's third key, a
        // first frame) stay for the handshake and the frame reader.
        size_t head = HeaderBlockSize(io.input_buffer().text());
        io.input_buffer().consume(head ? head : io.input_size());
        LoopReadData(AContext);
        return;
      }
      case THTTPServerCase::hscSessionRequest:
        lines = ConsumeHeaderLines(io, headLimit);
        LoopSetHeaders(AContext, *lines);
        LoopSessionRequest(AContext, *lines);
        LoopDisconnectAndFree(AContext);
        return;
      case THTTPServerCase::hscXHR:
        LoopSetTransport(AContext, TwsTransport::trpHTTP);
        lines = ConsumeHeaderLines(io, headLimit);
        LoopSetHeaders(AContext, *lines);
        LoopXHRRequest(AContext, *lines);
        LoopDisconnectAndFree(AContext);
        return;
      case THTTPServerCase::hscProtocol:
        LoopSetTransport(AContext, TwsTransport::trpHTTP);
        lines = ConsumeHeaderLines(io, headLimit);
        LoopSetHeaders(AContext, *lines);
        LoopProtocolRequest(AContext, *lines);
        LoopDisconnectAndFree(AContext);
        return;
      case THTTPServerCase::hscOAuth2:
        if (LoopOAuth2ProcessHTTP(AContext, headers())) {
          LoopDisconnectAndFree(AContext);
          return;
        }
        break;
      case THTTPServerCase::hscOAuth2Provider:
        if (LoopOAuth2ProviderProcessHTTP(AContext, headers())) {
          LoopDisconnectAndFree(AContext);
          return;
        }
        break;
      case THTTPServerCase::hscHTTP2Preface:
        if (LoopStartHTTP2(AContext)) return;
        break;
      case THTTPServerCase::hscBuiltInFiles:
        if (LoopBuiltInFiles(AContext, GetRequestLineGET(headers()))) {
          LoopDisconnectAndFree(AContext);
          return;
        }
        break;
      case THTTPServerCase::hscPolicy:
        LoopSetTransport(AContext, TwsTransport::trpFlash);
        LoopSetHeaders(AContext, {});
        io.clear_input();
        if (!LoopFlashPolicy(AContext)) LoopDisconnectAndFree(AContext);
        return;
      case THTTPServerCase::hscEventStream:
        LoopSetTransport(AContext, TwsTransport::trpSSE);
        lines = ConsumeHeaderLines(io, headLimit);
        LoopSetHeaders(AContext, *lines);
        if (!LoopEventStream(AContext, *lines)) LoopDisconnectAndFree(AContext);
        return;
      case THTTPServerCase::hscHTTP1:
        LoopSetTransport(AContext, TwsTransport::trpHTTP);
        if (io.driven()) LoopCounters(AContext).http = true;  // the next steps go to the engine
        LoopExecuteHTTP(AContext);
        if (!io.driven() || !io.open()) LoopDisconnectAndFree(AContext);
        return;
      case THTTPServerCase::hscUnknown: {
        // Decided before the hook, which may take the bytes.
        const int status = RefusedRequestStatus(text, plat::HttpLimits{}.max_request_line);
        if (!LoopUnknownProtocol(AContext)) {
          try {
            io.clear_input();
            if (s.Classify.HTTP2Enabled && status == 400 && IsPrintableWithoutVersion(text))
              io.write(kGoAwayProtocolError);  // a broken HTTP/2 preface
            else
              io.write(std::string("HTTP/1.1 ") + std::to_string(status) + " " +
                       std::string(plat::reason_phrase(status)) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
          } catch (const std::exception&) {
            // The peer is gone: nothing to answer.
          }
          io.set_graceful_close();  // the peer may still be sending: no reset before it reads
          LoopDisconnectAndFree(AContext);
        }
        return;
      }
    }
    // A tentative case did not answer: the next cases decide, on the bytes
    // as they are now.
    if (!Tentative(c)) return;
    text = io.input_buffer().text();
    views.Reset(text.substr(0, std::min(text.size(), bufferLimit + 1)));
    lines.reset();
    c = ClassifyHTTPServerRequest(views, text, s.Classify, Next(c));
  }
}

}  // namespace qir
