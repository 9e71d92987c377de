// Real HTTP/2 peers for the client's tests: nghttpd serving a folder (TLS
// with the test CA's server certificate, or h2c) and the scripted python3-h2
// server of websockets/core/testdata. Header-only; used by *_test.cpp only.
//
//   H2Nghttpd srv(dir.path, {"--no-tls"});          // extra nghttpd options
//   client.Get("http://127.0.0.1:" + std::to_string(srv.port) + "/f");
//   H2Scripted peer("redirect");
//   peer.Lines("REQ ");                             // its log lines so far
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/NetTestKit.h"
#include "testing/SourceDir.h"

namespace h2test {

// A port nobody listens on right now.
inline int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool Accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

struct H2Nghttpd {
  int port = FreePort();
  bool tls = true;
  std::unique_ptr<plat::testkit::Process> proc;

  H2Nghttpd(const std::string& docroot, std::vector<std::string> options) {
    std::vector<std::string> argv = {"nghttpd", "-d", docroot};
    tls = std::find(options.begin(), options.end(), "--no-tls") == options.end();
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(std::to_string(port));
    if (tls) {
      argv.push_back(plat::testkit::Certs::get().server_key);
      argv.push_back(plat::testkit::Certs::get().server_cert);
    }
    proc = std::make_unique<plat::testkit::Process>(argv);
    plat::testkit::wait_until([&] { return Accepts(port); }, 10000);
  }
  std::string URL(const std::string& path) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
  }
  // What nghttpd printed so far (its -v frame log).
  std::string Output() {
    proc->wait_for("\x01-never", 50);
    return proc->output();
  }
};

struct H2Scripted {
  int port = 0;
  std::unique_ptr<plat::testkit::Process> proc;

  explicit H2Scripted(const std::string& scenario) {
    const std::string script = plat::testkit::source_path("websockets/core/testdata/h2_scripted_server.py");
    proc = std::make_unique<plat::testkit::Process>(std::vector<std::string>{"/usr/bin/python3", script, scenario});
    if (!proc->wait_for_line("PORT ", 10000)) return;
    const std::string& out = proc->output();
    port = std::atoi(out.c_str() + out.find("PORT ") + 5);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Log lines starting with prefix, after waiting up to ms for more output.
  std::vector<std::string> Lines(const std::string& prefix, int ms = 50) {
    proc->wait_for("\x01-never", ms);
    std::vector<std::string> out;
    std::istringstream in(proc->output());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  // Waits until at least n lines start with prefix.
  bool WaitLines(const std::string& prefix, size_t n, int ms = 10000) {
    return plat::testkit::wait_until([&] { return Lines(prefix, 20).size() >= n; }, ms);
  }
};

}  // namespace h2test
