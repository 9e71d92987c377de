// Throughput and latency of the WebSocket+HTTP server component (read loop,
// pipeline, engine) beside nginx, measured with wrk, keep-alive off. A
// measurement, not a test: it asserts nothing about speed and runs only when
// QIR_HTTP_WRK=1 (needs the Debian packages wrk and nginx-light). Pin it to
// a number of cores with taskset; wrk and nginx inherit the affinity.
//
//   QIR_HTTP_WRK=1 taskset -c 0-1 build/websockets/server/qir_server_tests --gtest_filter='HTTPServerWrk.*'
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "websockets/server/qirServerTestKit.h"
#include "websockets/server/qirWebSocket_Server.h"

// POSIX leaves this declaration to the program; posix_spawn below passes it on, so nginx runs with
// the environment of this process.
extern char** environ;

namespace qir {
namespace {

// Gives the first capture group of the first match, so each pattern needs one. Without a match the
// "?" still fills its column, and a failed wrk run prints a row instead of stopping the
// measurement.
std::string Grab(const std::string& text, const char* re) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(re))) return m[1];
  return "?";
}

// All parts go unquoted into one shell command, so url and args must be free of shell characters.
// Standard error is merged in, which puts wrk's own complaints into the searched text.
void Measure(const std::string& label, const std::string& url, const std::string& args) {
  std::string out = testkit::Shell("wrk " + args + " --latency -H 'Connection: close' " + url + " 2>&1");
  // wrk prints these lines only when something went wrong, so "?" here means no errors and becomes
  // an empty last column.
  std::string errors = Grab(out, "(Socket errors:[^\\n]*|Non-2xx[^\\n]*)");
  std::printf("%-36s %10s req/s   p50 %-9s p99 %-9s %s\n", label.c_str(),
              Grab(out, "Requests/sec:\\s+([0-9.]+)").c_str(), Grab(out, "50%\\s+([0-9.]+[a-z]+)").c_str(),
              Grab(out, "99%\\s+([0-9.]+[a-z]+)").c_str(), errors == "?" ? "" : errors.c_str());
  // Each run takes seconds and a piped stdout is buffered in blocks; the flush shows a row as soon
  // as it is measured.
  std::fflush(stdout);
}

TEST(HTTPServerWrk, BesideNginx) {
  const char* on = std::getenv("QIR_HTTP_WRK");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "set QIR_HTTP_WRK=1 to measure";
  if (std::system("command -v wrk >/dev/null && test -x /usr/sbin/nginx") != 0) GTEST_SKIP() << "wrk or nginx missing";

  // The handlers of both servers hold this by reference, so it is declared before them and
  // outlives them. nginx serves the same bytes from a file.
  const std::string body = "hello, world\n";
  TqirWebSocketHTTPServer server;
  server.SetPort(0);  // any free port
  server.Bindings() = {{"127.0.0.1", 0}};
  server.SetKeepAlive(false);
  server.SetNotifyEvents(TwsNotifyEvent::neNoSync);
  server.SetOnCommandGet([&](plat::ServerContext&, plat::HttpRequestInfo&, plat::HttpResponseInfo& rs) {
    rs.content_text = body;
    rs.content_type = "text/plain";
  });
  server.SetActive(true);
  // With port 0 the system picks the port, so it can be read only after activation.
  std::string ours = "http://127.0.0.1:" + std::to_string(server.ActiveBindings().at(0).port) + "/";
  // The HTTP engine alone, for the cost of the read loop and the pipeline.
  plat::HttpServer engine;
  engine.tcp().options().bindings = {{"127.0.0.1", 0}};
  engine.options().on_command_get = [&](plat::ServerContext&, plat::HttpRequestInfo&, plat::HttpResponseInfo& rs) {
    rs.content_text = body;
    rs.content_type = "text/plain";
  };
  engine.start();
  std::string bare = "http://127.0.0.1:" + std::to_string(engine.tcp().active_bindings().at(0).port) + "/";

  testkit::TempDir dir("wrk");
  dir.Write("www/index.txt", body);
  std::filesystem::create_directories(dir.path() / "tmp");
  // nginx needs a fixed number in its configuration. The process id spreads runs over 20000 to
  // 39999: id 41234 gives 21234.
  const int nginxPort = 20000 + ::getpid() % 20000;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on, so nginx gets as many workers as taskset
  // allows: 2 for "-c 0-1". One is assumed when the call fails.
  const unsigned cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  // With "daemon off" nginx stays the spawned process, so the pid below is the one to signal and
  // wait for.
  dir.Write("nginx.conf", "daemon off; worker_processes " + std::to_string(cores) + "; pid " +
                              (dir.path() / "nginx.pid").string() + "; error_log " +
                              (dir.path() / "error.log").string() +
                              "; events { worker_connections 1024; } http { access_log off; client_body_temp_path " +
                              (dir.path() / "tmp").string() + "; server { listen 127.0.0.1:" +
                              std::to_string(nginxPort) + "; root " + (dir.path() / "www").string() + "; } }\n");
  std::string conf = (dir.path() / "nginx.conf").string();
  std::string prefix = dir.path().string();
  const char* argv[] = {"/usr/sbin/nginx", "-c", conf.c_str(), "-p", prefix.c_str(), nullptr};
  pid_t nginx = 0;
  // posix_spawn returns the error number itself and does not report through errno, hence the
  // comparison with 0.
  ASSERT_EQ(posix_spawn(&nginx, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::string theirs = "http://127.0.0.1:" + std::to_string(nginxPort) + "/index.txt";
  for (int i = 0; i < 100 && testkit::Shell("curl -s -o /dev/null -w '%{http_code}' " + theirs) != "200"; ++i)
    usleep(20000);  // nginx starting up

  std::printf("wrk, keep-alive off, %u cores; load: 2 threads, 50 connections, 5 s; single: 1 connection, 3 s\n",
              cores);
  // The runs follow one another so that they do not compete for the same cores; together they take
  // about 24 seconds.
  Measure("server component, load", ours, "-t2 -c50 -d5s");
  Measure("engine alone, load", bare, "-t2 -c50 -d5s");
  Measure("nginx, load", theirs, "-t2 -c50 -d5s");
  Measure("server component, single", ours, "-t1 -c1 -d3s");
  Measure("engine alone, single", bare, "-t1 -c1 -d3s");
  Measure("nginx, single", theirs, "-t1 -c1 -d3s");

  ::kill(nginx, SIGTERM);
  int status = 0;
  ::waitpid(nginx, &status, 0);
  server.SetActive(false);
  engine.stop();
}

}  // namespace
}  // namespace qir
