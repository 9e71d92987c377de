#include "platform/http/HttpServer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/net/NetErrors.h"

namespace plat {

namespace {

constexpr size_t kStreamChunk = 64 * 1024;

// Runs a callback when the scope ends, also by an exception.
template <class F>
struct ScopeExit {
  F f;
  ~ScopeExit() {
    try {
      f();
    } catch (...) {
    }
  }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions options) : options_(std::move(options)) {
  tcp_.options().on_execute = [this](ServerContext& ctx) { execute_http(ctx); };
}

HttpServer::~HttpServer() {
  try {
    stop();
  } catch (...) {
  }
}

void HttpServer::start() {
  if (options_.session_state) {
    std::lock_guard lock(sessions_mutex_);
    if (!sessions_) {
      sessions_ = std::make_shared<HttpSessionList>(options_.session_timeout, options_.max_sessions);
      sessions_->on_session_start = options_.on_session_start;
      sessions_->on_session_end = options_.on_session_end;
    } else {
      sessions_->set_timeout(options_.session_timeout);
    }
  }
  if (!tcp_.options().on_execute) tcp_.options().on_execute = [this](ServerContext& ctx) { execute_http(ctx); };
  tcp_.options().execute_on_connect = true;  // arms the idle time-out of a connection that sends nothing
  // HTTP clients speak first: a connection reaches a thread with its request,
  // or a second later (from then on the read time-outs count), unless the TCP
  // server was given another time.
  if (tcp_.options().first_bytes_timeout_ms <= 0) tcp_.options().first_bytes_timeout_ms = 1000;
  tcp_.start();
}

void HttpServer::stop() {
  tcp_.stop();
  std::shared_ptr<HttpSessionList> list = sessions();
  if (list) list->clear();
}

std::shared_ptr<HttpSessionList> HttpServer::sessions() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_;
}

HttpSessionPtr HttpServer::create_session(HttpRequestInfo& request, HttpResponseInfo& response) {
  return start_session(request, response, true);
}

HttpSessionPtr HttpServer::start_session(HttpRequestInfo& request, HttpResponseInfo& response, bool with_cookie) {
  if (!options_.session_state) return nullptr;
  std::shared_ptr<HttpSessionList> list;
  {
    std::lock_guard lock(sessions_mutex_);
    if (!sessions_) {
      sessions_ = std::make_shared<HttpSessionList>(options_.session_timeout, options_.max_sessions);
      sessions_->on_session_start = options_.on_session_start;
      sessions_->on_session_end = options_.on_session_end;
    }
    list = sessions_;
  }
  HttpSessionPtr s;
  if (options_.on_create_session) {
    s = options_.on_create_session(request);
    if (s && !list->add(s)) s = nullptr;
  }
  if (!s) s = list->create(request.remote_ip);
  if (!s) return nullptr;
  request.session = s;
  if (with_cookie) set_session_cookie(request, response, s->id());
  return s;
}

bool HttpServer::renew_session(const HttpRequestInfo& request, HttpResponseInfo& response) {
  if (!request.session) return false;
  auto list = sessions();
  if (!list) return false;
  std::string id = list->renew(*request.session);
  if (id.empty()) return false;
  set_session_cookie(request, response, id);
  return true;
}

void HttpServer::set_session_cookie(const HttpRequestInfo& request, HttpResponseInfo& response, const std::string& id) {
  auto& cookies = response.cookies;
  std::erase_if(cookies, [](const HttpCookie& c) { return c.name == kSessionCookieName; });
  HttpCookie& c = cookies.emplace_back();
  c.name = kSessionCookieName;
  c.value = id;
  c.path.assign(1, '/');
  c.http_only = true;
  c.same_site = "Lax";
  c.secure = request.tls;
}

bool HttpServer::apply_session(HttpRequestInfo& request, HttpResponseInfo& response) {
  if (!options_.session_state) return true;
  std::string id = request.cookie(kSessionCookieName);
  bool renewed = false;
  if (!id.empty()) {
    auto list = sessions();
    HttpSessionPtr s = list ? list->find(id) : nullptr;
    if (s) {
      request.session = std::move(s);
      return true;
    }
    bool go_on = true;
    if (options_.on_invalid_session) options_.on_invalid_session(request, response, go_on);
    if (!go_on) return false;
    renewed = list && list->renewed_lately(id);
  }
  // A request that still names the id a renewal just replaced was sent before
  // the browser had the new one: a cookie in its answer could arrive after
  // the login's and log the browser out. Its new session gets no cookie
  // (a login in it renews it, which sets one).
  if (options_.auto_start_session) start_session(request, response, !renewed);
  return true;
}

void HttpServer::refuse(Connection& io, int status) {
  try {
    HttpRequestInfo none;
    HttpResponseInfo r;
    r.response_no = status;
    r.server_software = options_.server_software;
    write_response(io, none, r, false);
  } catch (const NetError&) {
    // The peer may be gone already; the connection ends either way.
  }
  // The peer may still be sending the request we refuse: what it sends is
  // read and dropped before the close, so its sends meet no reset before it
  // reads the answer.
  io.set_graceful_close();
  io.disconnect();
}

bool HttpServer::read_request(ServerContext& ctx, HttpRequestParser& parser, HttpRequestInfo& request) {
  Connection& io = ctx.connection();
  parser.reset();
  parser.set_body_sink(nullptr);
  parser.set_limits(options_.limits);
  const int timeout = options_.read_timeout_ms;
  bool began = false;
  bool in_head = true;
  auto head_deadline = std::chrono::steady_clock::now();
  while (true) {
    InputBuffer& in = io.input_buffer();
    if (!in.empty() && !began) {
      began = true;
      head_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    }
    auto r = parser.put(in.text());
    in.consume(r.consumed);
    if (r.state == HttpRequestParser::State::error) {
      refuse(io, parser.error_status());
      return false;
    }
    if (r.state == HttpRequestParser::State::head_done) {
      in_head = false;
      begin_body(ctx, parser, request);
      continue;
    }
    if (r.state == HttpRequestParser::State::done) break;
    // Need more bytes. A request that has begun must finish its head within
    // the time-out; body bytes and the next request may each take that long.
    int wait = timeout;
    if (in_head && began && timeout >= 0) wait = remaining_ms(head_deadline);
    bool more;
    try {
      more = io.check_for_data(wait);
    } catch (const SocketError& e) {
      // A client that resets an idle kept-alive connection just leaves.
      if (!began && (e.code() == ECONNRESET || e.code() == EPIPE)) return false;
      throw;
    }
    if (!more) {
      if (began && io.open() && !io.peer_closed()) refuse(io, 408);
      return false;
    }
  }
  request.post_body = parser.take_body();
  return true;
}

void HttpServer::begin_body(ServerContext& ctx, HttpRequestParser& parser, HttpRequestInfo& request) {
  Connection& io = ctx.connection();
  request = HttpRequestInfo::from_head(parser.head());
  request.remote_ip = io.peer().ip;
  request.remote_port = io.peer().port;
  request.tls = io.tls();
  const auto& h = parser.head();
  if (h.chunked || h.content_length > 0) {
    if (options_.on_create_post_stream) request.post_stream = options_.on_create_post_stream(ctx, request.raw_headers);
    if (request.post_stream) {
      PostStream* ps = request.post_stream.get();
      parser.set_body_sink([ps](std::string_view b) { ps->write(b); });
    }
    if (h.expect_continue && h.version_minor >= 1 && io.input_buffer().empty())
      io.write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  }
}

// What a driven connection keeps between steps.
struct HttpServer::StepState {
  explicit StepState(const HttpLimits& limits) : parser(limits) {}
  HttpRequestParser parser;
  HttpRequestInfo request;
  bool began = false;   // bytes of the current request arrived
  bool in_head = true;  // the head is not complete yet
  std::chrono::steady_clock::time_point head_deadline{};
  std::chrono::steady_clock::time_point last_bytes{};  // the last step that brought bytes
  std::size_t seen = 0;                                // input bytes at the end of the last step
};

void HttpServer::step_http(ServerContext& ctx) {
  Connection& io = ctx.connection();
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  auto& slot = ctx.step_state();
  auto st = std::static_pointer_cast<StepState>(slot);
  if (!st) {
    st = std::make_shared<StepState>(options_.limits);
    st->parser.set_body_sink(nullptr);
    st->last_bytes = now;
    slot = st;
  }
  const int timeout = options_.read_timeout_ms;
  // Bytes that came since the last step restart the wait.
  if (io.input_size() != st->seen) st->last_bytes = now;
  while (io.open()) {
    InputBuffer& in = io.input_buffer();
    if (!in.empty() && !st->began) {
      st->began = true;
      st->head_deadline = now + std::chrono::milliseconds(timeout);
    }
    auto r = st->parser.put(in.text());
    in.consume(r.consumed);
    if (r.state == HttpRequestParser::State::error) {
      refuse(io, st->parser.error_status());
      return;
    }
    if (r.state == HttpRequestParser::State::head_done) {
      st->in_head = false;
      begin_body(ctx, st->parser, st->request);
      continue;
    }
    if (r.state == HttpRequestParser::State::done) {
      HttpRequestInfo request = std::move(st->request);
      request.post_body = st->parser.take_body();
      st->request = HttpRequestInfo();
      st->parser.reset();
      st->parser.set_body_sink(nullptr);
      st->began = false;
      st->in_head = true;
      st->last_bytes = now;
      if (!serve_request(ctx, request)) {
        io.disconnect();
        return;
      }
      continue;  // a pipelined request may follow
    }
    // More bytes are needed: they come with a later step, or the wake time
    // ends the wait (408 for a begun request, a quiet close for an idle one).
    if (io.peer_closed()) {
      io.disconnect();
      return;
    }
    if (timeout >= 0) {
      auto deadline = st->last_bytes + std::chrono::milliseconds(timeout);
      if (st->began && st->in_head) deadline = std::min(deadline, st->head_deadline);
      if (now >= deadline) {
        if (st->began)
          refuse(io, 408);
        else
          io.disconnect();
        return;
      }
      io.set_wake_at(deadline);
    }
    st->seen = in.size();
    return;
  }
}

void HttpServer::execute_http(ServerContext& ctx) {
  Connection& io = ctx.connection();
  if (io.driven()) return step_http(ctx);
  HttpRequestParser parser(options_.limits);
  while (true) {
    HttpRequestInfo request;
    if (!read_request(ctx, parser, request)) {
      io.disconnect();
      return;
    }
    if (!serve_request(ctx, request)) {
      io.disconnect();
      return;
    }
  }
}

bool HttpServer::serve_request(ServerContext& ctx, HttpRequestInfo& request) {
  Connection& io = ctx.connection();
  {
    HttpResponseInfo response;
    response.server_software = options_.server_software;
    ScopeExit done_with_body{[&] {
      if (request.post_stream && options_.on_done_with_post_stream) options_.on_done_with_post_stream(ctx, request);
    }};
    request.decode_parameters(options_.parse_params);

    bool go_on = true;
    if (request.raw_headers.has("Authorization")) {
      std::string scheme, data;
      if (!request.parse_basic_authorization(scheme, data)) {
        bool handled =
            options_.on_parse_authentication &&
            options_.on_parse_authentication(ctx, scheme, data, request.auth_username, request.auth_password);
        if (handled) {
          request.auth_exists = true;
        } else {
          response.response_no = 401;
          go_on = false;
        }
      }
    }
    if (go_on) go_on = apply_session(request, response);
    if (go_on) {
      switch (request.command_type) {
        case HttpCommandType::get:
        case HttpCommandType::post:
        case HttpCommandType::head:
          if (options_.on_command_get) options_.on_command_get(ctx, request, response);
          break;
        default:
          if (options_.on_command_other) options_.on_command_other(ctx, request, response);
          break;
      }
    }
    bool keep =
        options_.keep_alive && request.keep_alive && !response.close_connection && io.open() && !io.peer_closed();
    // The connection's own thread closes right after this answer (unless a
    // body hook runs first): answer and FIN in one segment.
    if (!keep && !io.driven() && !request.post_stream) io.set_close_follows();
    ReplyMemory::Hold held;
    if (options_.reply_memory && !response.content_stream && response.content_text.size() >= HttpServerOptions::kHeldReply)
      held = options_.reply_memory->hold(response.content_text.size(), [c = std::weak_ptr(ctx.connection_ptr())] {
        if (auto io = c.lock()) io->disconnect(false);
      });
    return write_response(io, request, response, keep);
  }
}

bool HttpServer::write_response(Connection& io, const HttpRequestInfo& request, HttpResponseInfo& response,
                                bool keep_alive) {
  const bool http10 = request.version_major == 1 && request.version_minor == 0;
  const bool body_allowed = !request.is_head() && !status_without_body(response.response_no);
  response.apply_defaults(body_allowed);
  bool chunked = false;
  if (body_allowed && response.content_stream && response.content_size() < 0) {
    if (http10)
      keep_alive = false;  // the end of the body is the end of the connection
    else
      chunked = true;
  }
  std::string out = response.head_text(keep_alive, http10, chunked);
  if (!body_allowed) {
    io.write(out);
    return keep_alive;
  }
  if (!response.content_stream) {
    // The body goes out from where it is, as the socket takes it.
    const std::string& body = response.content_shared ? *response.content_shared : response.content_text;
    io.write_parts({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()},
                   {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    return keep_alive;
  }
  io.write(out);
  std::string buf(kStreamChunk, '\0');
  auto& s = *response.content_stream;
  while (s) {
    s.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<size_t>(s.gcount());
    if (n == 0) break;
    if (chunked) {
      char size_line[32];
      int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      std::string piece(size_line, static_cast<size_t>(len));
      piece.append(buf.data(), n);
      piece += "\r\n";
      io.write(piece);
    } else {
      io.write(std::string_view(buf.data(), n));
    }
  }
  if (chunked) io.write(std::string_view("0\r\n\r\n"));
  return keep_alive;
}

}  // namespace plat
