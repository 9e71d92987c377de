// Test peer: tests/smtp_server.py (aiosmtpd under /usr/bin/python3) with
// implicit TLS and required login, run as a child process. Each accepted
// mail or refused login arrives as one line on its stdout.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/Crypto.h"
#include "testing/SourceDir.h"

extern char** environ;

struct SmtpSink {
  struct Mail {
    std::string mechanism, login, from, to, data;
  };

  pid_t pid = -1;
  int out_fd = -1;  // child's stdout
  int in_fd = -1;   // child's stdin; closing it ends the server
  int port = 0;
  std::string pending;

  SmtpSink(const std::string& user, const std::string& password) {
    std::string script = plat::testkit::source_path("tests/smtp_server.py");
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    std::vector<std::string> args = {"/usr/bin/python3", script, user, password, "--tls12-only"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    out_fd = out[0];
    in_fd = in[1];
    auto first = line(std::chrono::seconds(30));
    if (!first || first->rfind("PORT ", 0) != 0) throw std::runtime_error("smtp_server.py did not start");
    port = std::stoi(first->substr(5));
  }

  ~SmtpSink() {
    if (in_fd >= 0) close(in_fd);
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st;
      waitpid(pid, &st, 0);
    }
    if (out_fd >= 0) close(out_fd);
  }

  // The next line of the server, or nothing after the time-out.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // The next mail; a refused login or a silent server gives nothing.
  std::optional<Mail> mail(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto l = line(timeout);
    if (!l || l->rfind("MAIL ", 0) != 0) return std::nullopt;
    std::istringstream ss(*l);
    std::string tag, b64;
    Mail m;
    ss >> tag >> m.mechanism >> m.login >> m.from >> m.to >> b64;
    plat::base64_decode(b64, m.data);
    return m;
  }
};
