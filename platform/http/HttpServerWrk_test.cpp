// Throughput and latency figures of the engine beside nginx, measured with
// wrk. A measurement, not a test: it asserts nothing about speed and runs
// only when QIR_HTTP_WRK=1 (needs the Debian packages wrk and nginx).
//
//   QIR_HTTP_WRK=1 build/platform/platform_tests --gtest_filter='HttpServerWrk.*'
#include <gtest/gtest.h>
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

#include "platform/http/HttpServer.h"

// Runs an HttpServer inside the test process and nginx as a child process on loopback, both
// answering with the same 13 bytes of text, and loads them with wrk in turn. The runs come in
// pairs, the engine first and nginx second with equal wrk arguments, so neighbouring output rows
// compare directly. The figures are cut out of wrk's printed text with regular expressions. The
// child's pid is kept from the spawn because the shutdown signals and reaps it before the scratch
// directory goes.
extern char** environ;

namespace plat {
namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Returns the first capture group of the first match, so a pattern needs parentheses around the
// wanted part. "Requests/sec:  51234.56" gives "51234.56"; output without a match, such as a wrk
// error message, gives "?".
std::string grab(const std::string& text, const char* re) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(re))) return m[1];
  return "?";
}

// "Requests/sec" and the median latency of one wrk run.
void measure(const std::string& label, const std::string& url, const std::string& args) {
  // The line goes through the shell, which is why args may carry its own quotes, as the Connection
  // header does below.
  std::string out = run("wrk " + args + " --latency " + url + " 2>&1");
  std::printf("%-44s %12s req/s   median %s\n", label.c_str(), grab(out, "Requests/sec:\\s+([0-9.]+)").c_str(),
              grab(out, "50%\\s+([0-9.]+[a-z]+)").c_str());
  // Shows the row at once even when stdout is a pipe and therefore block-buffered.
  std::fflush(stdout);
}

TEST(HttpServerWrk, BesideNginx) {
  const char* on = std::getenv("QIR_HTTP_WRK");
  if (!on || std::string(on) != "1") GTEST_SKIP() << "set QIR_HTTP_WRK=1 to measure";
  if (std::system("command -v wrk >/dev/null && test -x /usr/sbin/nginx") != 0) GTEST_SKIP() << "wrk or nginx missing";

  const std::string body = "hello, world\n";
  HttpServer http;
  http.tcp().options().bindings = {{"127.0.0.1", 0}};
  http.options().keep_alive = true;
  http.options().on_command_get = [&](ServerContext&, HttpRequestInfo&, HttpResponseInfo& rs) {
    rs.content_text = body;
    rs.content_type = "text/plain";
  };
  http.start();
  std::string ours = "http://127.0.0.1:" + std::to_string(http.tcp().active_bindings().at(0).port) + "/";

  auto dir = std::filesystem::temp_directory_path() / ("qir_wrk_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "www");
  std::ofstream(dir / "www" / "index.txt") << body;
  // nginx reads its port from the configuration text, so the number must be chosen beforehand. It
  // lies in 20000..39999 and depends on the pid: 45678 gives 25678.
  const int nginx_port = 20000 + ::getpid() % 20000;
  // "daemon off" keeps nginx in the spawned process, so the pid from posix_spawn is the one to
  // signal. The temporary stream closes at the end of the statement, which completes the file
  // before nginx reads it.
  std::ofstream(dir / "nginx.conf") << "daemon off; worker_processes 2; pid " << (dir / "nginx.pid").string()
                                    << "; error_log " << (dir / "error.log").string()
                                    << "; events { worker_connections 1024; } http { access_log off; "
                                       "client_body_temp_path "
                                    << (dir / "tmp").string() << "; server { listen 127.0.0.1:" << nginx_port
                                    << "; root " << (dir / "www").string() << "; } }\n";
  // Needs a name because argv holds a bare pointer into it until posix_spawn has run.
  std::string conf = (dir / "nginx.conf").string();
  const char* argv[] = {"/usr/sbin/nginx", "-c", conf.c_str(), "-p", dir.c_str(), nullptr};
  pid_t nginx = 0;
  ASSERT_EQ(posix_spawn(&nginx, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::string theirs = "http://127.0.0.1:" + std::to_string(nginx_port) + "/index.txt";
  for (int i = 0; i < 100 && run("curl -s -o /dev/null -w '%{http_code}' " + theirs) != "200"; ++i)
    usleep(20000);  // waiting for nginx to listen

  std::printf("wrk 4.1, 2 threads, 50 connections, 5 s each; latency: 1 thread, 1 connection\n");
  measure("engine, keep-alive on", ours, "-t2 -c50 -d5s");
  measure("nginx,  keep-alive on", theirs, "-t2 -c50 -d5s");
  measure("engine, keep-alive off", ours, "-t2 -c50 -d5s -H 'Connection: close'");
  measure("nginx,  keep-alive off", theirs, "-t2 -c50 -d5s -H 'Connection: close'");
  measure("engine, one request at a time", ours, "-t1 -c1 -d3s");
  measure("nginx,  one request at a time", theirs, "-t1 -c1 -d3s");

  ::kill(nginx, SIGTERM);
  int status = 0;
  ::waitpid(nginx, &status, 0);
  http.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace plat
