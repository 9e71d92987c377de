// HTTP/1.1 server engine over the TCP server.
//
//   plat::HttpServer http;
//   http.tcp().options().bindings = {{"127.0.0.1", 0}};
//   http.options().keep_alive = true;
//   http.options().on_command_get = [](plat::ServerContext&, plat::HttpRequestInfo& rq,
//                                      plat::HttpResponseInfo& rs) { rs.content_text = "hi"; };
//   http.start();
//
// Standalone, the engine's execute_http() runs on every accepted connection.
// A component that classifies connections itself runs its own TcpServer and
// calls execute_http() once it decided that a connection speaks HTTP/1.x:
// the request is read from the connection's input buffer, so bytes already
// received and looked at are not lost.
//
// Per request: head (limits: 400/431/505), Expect: 100-continue, body by
// Content-Length or chunked (limit: 413) into memory or a PostStream,
// parameters, cookies, Basic credentials, session, then on_command_get (GET,
// POST, HEAD) or on_command_other, then the answer. A refused request is
// answered with its status and the connection closed. Exceptions of the
// handlers leave execute_http() (the connection is then dropped by the
// caller). Keep-alive holds while options().keep_alive, the client's wish
// and the handler agree.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/HttpParser.h"
#include "platform/http/HttpRequestInfo.h"
#include "platform/http/HttpResponseInfo.h"
#include "platform/http/HttpSession.h"
#include "platform/http/ReplyMemory.h"
#include "platform/net/TcpServer.h"

namespace plat {

struct HttpServerOptions {
  HttpLimits limits;
  bool keep_alive = false;
  bool parse_params = true;
  // Waiting for the next request on a kept connection, and for the rest of
  // a request once it began; the connection is closed when it passes.
  int read_timeout_ms = 60000;
  std::string server_software;  // "Server" header when not empty
  // Answer bodies of at least kHeldReply bytes are counted here while they
  // are written; one that would pass its limit closes the connections whose
  // answers have waited longest. Shared with the owner's other writers.
  std::shared_ptr<ReplyMemory> reply_memory = std::make_shared<ReplyMemory>();
  static constexpr std::size_t kHeldReply = 16 * 1024;

  // Sessions (read at start()).
  bool session_state = false;
  bool auto_start_session = false;
  std::chrono::milliseconds session_timeout{0};
  size_t max_sessions = 100000;

  using CommandEvent = std::function<void(ServerContext&, HttpRequestInfo&, HttpResponseInfo&)>;
  CommandEvent on_command_get;    // GET, POST, HEAD
  CommandEvent on_command_other;  // every other method
  // Body destination for a request with a body; null keeps it in memory.
  std::function<std::shared_ptr<PostStream>(ServerContext&, const HeaderList& headers)> on_create_post_stream;
  // After the answer was written, for a request that had a PostStream.
  std::function<void(ServerContext&, HttpRequestInfo&)> on_done_with_post_stream;
  // An Authorization scheme other than Basic: fill user and password and
  // answer true when handled. Unhandled schemes answer 401.
  std::function<bool(ServerContext&, const std::string& scheme, const std::string& data, std::string& user,
                     std::string& password)>
      on_parse_authentication;
  // Sessions: a session object of the application's own (null: default).
  std::function<HttpSessionPtr(HttpRequestInfo&)> on_create_session;
  // A request named a session that does not exist (any more); clearing
  // `go_on` ends the request with the response as it is.
  std::function<void(HttpRequestInfo&, HttpResponseInfo&, bool& go_on)> on_invalid_session;
  HttpSessionList::Event on_session_start;
  HttpSessionList::Event on_session_end;
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Read when requests arrive; set before start().
  HttpServerOptions& options() { return options_; }
  // Bindings, TLS, connection limits. Its on_execute is the engine's.
  TcpServer& tcp() { return tcp_; }

  // Creates the session list (when session_state) and starts listening.
  void start();
  // Stops listening and serving, then ends every session.
  void stop();

  // Serves the requests of one connection until keep-alive ends, then
  // disconnects it. Runs on the connection's thread. On a connection the
  // engine scheduler drives it is a step instead: it answers the requests
  // whose bytes are in the input buffer, keeps a partial request (head or
  // body) in the context's step state for the next step and returns; the
  // read time-out is a wake time (Connection::set_wake_at). It disconnects
  // when keep-alive ends.
  void execute_http(ServerContext& ctx);

  // Session lookup for a request made without a wire (or by execute_http):
  // attaches the session named by the cookie, raises on_invalid_session for
  // an unknown one, and with auto_start_session starts a new one. A new
  // session for an id that a renewal replaced moments ago gets no cookie:
  // the browser already holds the new id. False when on_invalid_session
  // stopped the request.
  bool apply_session(HttpRequestInfo& request, HttpResponseInfo& response);
  // Starts a session for the request now (on demand) and sets its cookie.
  // Null when session_state is off, or when the list is full of sessions
  // that hold values (the request then goes on without a session).
  HttpSessionPtr create_session(HttpRequestInfo& request, HttpResponseInfo& response);
  // Gives the request's session a new id (values kept, old id gone) and
  // sets the cookie with it, replacing one set earlier in this response.
  // Call when a login stores its credentials, so that an id planted before
  // the login is worth nothing after it. False when the request has no
  // session of this server.
  bool renew_session(const HttpRequestInfo& request, HttpResponseInfo& response);
  // The session list (null while sessions are off).
  std::shared_ptr<HttpSessionList> sessions() const;

  // Writes a complete answer on a connection: applies the writer rules,
  // head, then the content (none for HEAD and bodiless statuses). Answers
  // whether the connection may stay open: false when keep_alive was false or
  // the body had to be delimited by the close (unsized stream, HTTP/1.0).
  static bool write_response(Connection& io, const HttpRequestInfo& request, HttpResponseInfo& response,
                             bool keep_alive);

 private:
  // Reads one request into `request`; false when the connection ended
  // before a request began or the request was refused (answered here).
  bool read_request(ServerContext& ctx, HttpRequestParser& parser, HttpRequestInfo& request);
  HttpSessionPtr start_session(HttpRequestInfo& request, HttpResponseInfo& response, bool with_cookie);
  void refuse(Connection& io, int status);
  struct StepState;
  void step_http(ServerContext& ctx);
  // After the head: request fields, body destination, 100 Continue.
  void begin_body(ServerContext& ctx, HttpRequestParser& parser, HttpRequestInfo& request);
  // Runs the handlers and writes the answer; whether the connection stays.
  bool serve_request(ServerContext& ctx, HttpRequestInfo& request);
  // The session cookie: HttpOnly, SameSite=Lax, Secure over TLS.
  static void set_session_cookie(const HttpRequestInfo& request, HttpResponseInfo& response, const std::string& id);

  HttpServerOptions options_;
  TcpServer tcp_;
  mutable std::mutex sessions_mutex_;
  std::shared_ptr<HttpSessionList> sessions_;
};

}  // namespace plat
