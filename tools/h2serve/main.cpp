// h2serve: an HTTP server with HTTP/2 on, on TqirWebSocketHTTPServer, for
// tests and benchmarks.
//
//   h2serve [--port N] [--tls CERT KEY] [--pool THREADS] [--heartbeat SECONDS]
//           [--write-timeout MS] [--push PATH LINK,LINK...] [--max-resets N]
//           [--session] [--max-body BYTES] [--max-answer-memory BYTES] [--root DIR]
//           [--idle-timeout MS] [--max-reply-queue BYTES]
//           [--io iocp|default] [--io-threads N] [--workop-threads N] [--quiet]
//
// --idle-timeout: a connection silent before its first request, or an
// HTTP/2 connection without a stream, is closed after MS (default 30000).
// --max-reply-queue: reply bytes an HTTP/2 connection may hold for a peer
// whose window holds them back.
// --root serves the files of DIR (by their path) before the paths below.
// Requests whose answer never waits (files, /hello, /status, /headers) are
// served on the connection's thread; the others go to the stream workers.
// --io iocp serves every connection in steps on a few engine threads
// (--io-threads, 0: twice the processors the process may run on) with
// optional work threads (--workop-threads).
//
// Prints "port N" once listening, then "error TEXT" / "exception TEXT"
// lines. Paths:
//   /hello             "hello" as text/plain
//   /echo              the request body back (any method)
//   /status/NNN        that status with the body "status NNN"
//   /wait?ms=N         waits N ms (as a relay waiting for its answer), then "waited"
//   /big?n=N           N bytes of 'x'
//   /headers           the request's fields, one "Name: value" line each
//   /conn              a reply carrying Connection, Keep-Alive,
//                      Proxy-Connection, Transfer-Encoding and Upgrade fields
//   /redirect          a redirect written by the connection (no stream given)
//   /statusreply       a 403 written by the connection (no stream given)
//   /responsestatus    a 202 reply with a body written by the connection
//   /unauth            a refusal with a realm (401)
//   /session           a session counter ("n=N"; --session)
//   /nohandler/...     the handler answers nothing
//   /close             the connection closes normally (GOAWAY NO_ERROR)
//   anything else      404
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tools/common/ServerArgs.h"
#include "websockets/server/qirWebSocket_Server.h"

using namespace qir;

namespace {
constexpr const char* kUsage =
    "usage: h2serve [--port N] [--tls CERT KEY] [--pool THREADS] [--heartbeat SECONDS]\n"
    "               [--write-timeout MS] [--push PATH LINK,LINK...] [--max-resets N]\n"
    "               [--session] [--max-body BYTES] [--max-answer-memory BYTES] [--root DIR]\n"
    "               [--idle-timeout MS] [--max-reply-queue BYTES]\n"
    "               [--io iocp|default] [--io-threads N] [--workop-threads N] [--quiet]\n"
    "An HTTP/1.1 and HTTP/2 server for tests and benchmarks; prints \"port N\" once listening.\n"
    "--root serves the files of DIR; the paths /hello, /echo, /status/NNN, /wait?ms=N,\n"
    "/big?n=N, /headers, /session (--session) and a few more answer as tests need;\n"
    "/here/big?n=N answers as /big, its handler declared never waiting (served on the\n"
    "connection's own thread over HTTP/2).\n";

std::mutex outMu;
bool quiet = false;
void Say(const std::string& line) {
  if (quiet) return;
  std::lock_guard<std::mutex> g(outMu);
  std::cout << line << std::endl;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  // Large buffers come from their own mappings and go back when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  TqirWebSocketHTTPServer server;
  server.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  server.SetPort(0);
  server.HTTP2Options.Enabled = true;
  server.SetKeepAlive(true);
  std::vector<std::pair<std::string, std::string>> pushes;
  int maxResets = -1;
  long long maxReplyQueue = -1;
  for (tools::ToolArgs args(argc, argv, kUsage); args.Next();) {
    const std::string a = args.Arg();
    auto next = [&] { return args.Value(); };
    if (tools::ServerOption(args, server)) {
    } else if (a == "--port")
      server.SetPort(args.Int(next()));
    else if (a == "--pool") {
      server.HTTP2Options.PoolOfThreads.Enabled = true;
      server.HTTP2Options.PoolOfThreads.Threads = args.Int(next());
    } else if (a == "--heartbeat") {
      TqirWSHeartBeat_Options hb;
      hb.Enabled = true;
      hb.Interval = args.Int(next());
      hb.Timeout = 0;
      hb.HearBeatType = TqirHeartBeatType::hbtAlways;
      server.SetHeartBeat(hb);
    } else if (a == "--write-timeout")
      server.Options.WriteTimeOut = args.Int(next());
    else if (a == "--push") {
      std::string path = next();
      pushes.emplace_back(path, next());
    } else if (a == "--max-resets")
      maxResets = args.Int(next());
    else if (a == "--idle-timeout")
      server.FirstRequestTimeOut = args.Int(next());
    else if (a == "--max-reply-queue")
      maxReplyQueue = args.Int64(next());
    else if (a == "--max-body")
      server.HTTPServer().options().limits.max_body = args.Int64(next());
    else if (a == "--max-answer-memory")
      server.Options.MaxAnswerMemory = args.Uint64(next());
    else if (a == "--root")
      server.SetDocumentRoot(next());
    else if (a == "--session") {
      server.SetSessionState(true);
      server.SetAutoStartSession(true);
    } else if (a == "--quiet")
      quiet = true;
    else
      args.Unknown();
  }
  for (auto& [path, links] : pushes) server.PushPromiseAddPreLoadLinks(path, Split(links));
  if (maxResets >= 0 || maxReplyQueue >= 0) {
    server.SetOnConnect([maxResets, maxReplyQueue](const TqirWSConnectionPtr& c) {
      auto h = std::dynamic_pointer_cast<TqirWSConnection_Base_HTTP2>(c);
      if (!h) return;
      if (maxResets >= 0) h->MaxResetsPerSecond = maxResets;
      if (maxReplyQueue >= 0) h->MaxQueuedReplyBytes = static_cast<uint64_t>(maxReplyQueue);
    });
    server.HTTP2Options.Events.OnConnect = true;
  }

  auto handler = [](plat::ServerContext& ctx, plat::HttpRequestInfo& rq, plat::HttpResponseInfo& rs) {
    const std::string& doc = rq.document;
    rs.content_type = "text/plain";
    if (doc == "/hello") {
      rs.content_text = "hello";
    } else if (doc == "/echo") {
      rs.content_type = "application/octet-stream";
      rs.content_text = rq.post_body;
    } else if (doc.rfind("/status/", 0) == 0) {
      rs.response_no = std::atoi(doc.c_str() + 8);
      rs.content_text = "status " + doc.substr(8);
    } else if (doc == "/wait") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rq.param("ms").c_str())));
      rs.content_text = "waited";
    } else if (doc == "/big" || doc == "/here/big") {
      rs.content_text.assign(std::strtoull(rq.param("n").c_str(), nullptr, 10), 'x');
    } else if (doc == "/headers") {
      rs.content_text = rq.raw_headers.text();
    } else if (doc == "/conn") {
      rs.custom_headers.add("Connection", "close");
      rs.custom_headers.add("Keep-Alive", "timeout=5");
      rs.custom_headers.add("Proxy-Connection", "keep-alive");
      rs.custom_headers.add("Transfer-Encoding", "chunked");
      rs.custom_headers.add("Upgrade", "websocket");
      rs.custom_headers.add("X-Kept", "yes");
      rs.custom_headers.add("X-A-Name-Longer-Than-Sixty-Four-Octets-Is-Lower-Cased-All-The-Same", "yes");
      rs.content_text = "conn";
    } else if (doc == "/redirect") {
      if (auto c = ctx.data_as<TqirWSConnectionServer>()) c->WriteHTTPRedirect("/hello", {"X-Redirect: 1"});
    } else if (doc == "/statusreply") {
      if (auto c = ctx.data_as<TqirWSConnectionServer>()) c->WriteHTTPStatus(403, "Forbidden", 0, {"X-Status: 1"});
    } else if (doc == "/responsestatus") {
      if (auto c = ctx.data_as<TqirWSConnectionServer>())
        c->WriteHTTPResponse("made", "text/plain", 0, {"X-Made: 1"}, 202);
    } else if (doc == "/unauth") {
      rs.auth_realm = "h2serve";
    } else if (doc == "/session") {
      if (rq.session) {
        int n = std::atoi(rq.session->value("n").c_str()) + 1;
        rq.session->set_value("n", std::to_string(n));
        rs.content_text = "n=" + std::to_string(n);
      } else {
        rs.content_text = "no session";
      }
    } else if (doc == "/close") {
      if (auto c = ctx.data_as<TqirWSConnectionServer>()) c->Close();
    } else if (doc.rfind("/nohandler/", 0) == 0) {
      // nothing: the server answers for us
    } else if (doc == "/style.css" || doc == "/index.html") {
      rs.content_text = doc == "/style.css" ? "body{}" : "<html>index</html>";
      rs.content_type = doc == "/style.css" ? "text/css" : "text/html";
    } else {
      rs.response_no = 404;
      rs.content_text = "not found";
    }
  };
  // Answers from memory or a local file never wait: no hand-off for them.
  const bool files = !server.DocumentRoot().empty();
  server.SetOnHTTP2BeforeAsyncRequest([files](const TqirWSConnectionPtr&, const plat::HttpRequestInfo& rq, bool& async) {
    static constexpr std::string_view own[] = {"/echo",        "/wait",           "/big",   "/conn",    "/redirect",
                                               "/statusreply", "/responsestatus", "/unauth", "/session", "/close",
                                               "/nohandler/",  "/style.css",      "/index.html"};
    const std::string_view doc = rq.document;
    if (doc == "/hello" || doc == "/headers" || doc == "/here/big" || doc.starts_with("/status/")) {
      async = false;
      return;
    }
    if (!files) return;
    for (const std::string_view p : own)
      if (doc.starts_with(p)) return;
    async = false;
  });
  server.SetOnCommandGet(handler);
  server.SetOnCommandOther(handler);
  server.SetOnError([](const TqirWSConnectionPtr&, const std::string& e) { Say("error " + e); });
  server.SetOnException(
      [](const TqirWSConnectionPtr&, const std::exception& e) { Say(std::string("exception ") + e.what()); });
  server.SetOnStartup([&server](void*) {
    auto b = server.ActiveBindings();
    Say("port " + std::to_string(b.empty() ? 0 : b.front().port));
  });
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::cerr << "start failed: " << e.what() << "\n";
    return 1;
  }
  if (quiet) {
    auto b = server.ActiveBindings();
    std::cout << "port " << (b.empty() ? 0 : b.front().port) << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
  }
  server.SetActive(false);
  return 0;
}
