// Helpers for the network layer's tests: certificates made with the openssl
// program, child processes with pipes, descriptor and thread counts.
// Header-only; used by *_test.cpp only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/TcpServer.h"

extern char** environ;

namespace plat::testkit {

// A TCP socket connected to 127.0.0.1:port with TCP_NODELAY; throws when
// the connect fails.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Both ends of one loopback connection, made through a listener of its own
// that is closed again. connecting_rcvbuf > 0 sets the connecting end's
// receive buffer before it connects, so that its window stays that small.
struct LoopbackSockets {
  int connecting = -1;
  int accepted = -1;
  sockaddr_storage from{};  // the accepted end's peer address
  std::uint16_t port = 0;   // the accepted end's local port
};
inline LoopbackSockets loopback_sockets(int connecting_rcvbuf = 0) {
  LoopbackSockets s;
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  s.port = ntohs(a.sin_port);
  s.connecting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connecting_rcvbuf > 0)
    ::setsockopt(s.connecting, SOL_SOCKET, SO_RCVBUF, &connecting_rcvbuf, sizeof connecting_rcvbuf);
  ::connect(s.connecting, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t flen = sizeof s.from;
  s.accepted = ::accept4(l, reinterpret_cast<sockaddr*>(&s.from), &flen, SOCK_CLOEXEC);
  ::close(l);
  return s;
}

// A server's execute step that echoes what arrives within wait_ms.
inline void echo_arrived(ServerContext& c, int wait_ms) {
  auto& io = c.connection();
  if (!io.check_for_data(wait_ms)) return;
  auto& in = io.input_buffer();
  io.write(in.view());
  in.consume(in.size());
}

inline bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
inline int count_fds() { return count_entries("/proc/self/fd"); }
// Threads of this process. One thread is started and joined first, so that a
// runtime thread started lazily with the first thread (ThreadSanitizer's
// background thread) is there before any count is compared.
inline int count_threads() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  return count_entries("/proc/self/task");
}

inline void run_or_throw(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// A CA, a server certificate for localhost / 127.0.0.1 signed by it, a
// self-signed certificate of another name, made once per process.
struct Certs {
  std::string dir, ca, server_cert, server_key, other_cert, other_key;

  static const Certs& get() {
    static const Certs certs = make();
    return certs;
  }

 private:
  static Certs make() {
    Certs c;
    char tmpl[] = "/tmp/plat-net-certs-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    c.dir = tmpl;
    c.ca = c.dir + "/ca.pem";
    c.server_cert = c.dir + "/server.pem";
    c.server_key = c.dir + "/server.key";
    c.other_cert = c.dir + "/other.pem";
    c.other_key = c.dir + "/other.key";
    const std::string d = c.dir;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    run_or_throw("cd " + d + " && openssl req -x509" + ec +
                 "-keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
                 "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign 2>/dev/null");
    run_or_throw("cd " + d + " && openssl req" + ec +
                 "-keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null");
    {
      std::ofstream ext(d + "/ext.cnf");
      ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    }
    run_or_throw("cd " + d +
                 " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                 "-out server.pem -days 2 -extfile ext.cnf 2>/dev/null");
    run_or_throw("cd " + d + " && openssl req -x509" + ec +
                 "-keyout other.key -out other.pem -days 2 -subj /CN=other.example 2>/dev/null");
    return c;
  }
};

// A child process with its stdin and (stdout+stderr) on pipes.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Process() {
    close_stdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void write(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::write(stdin_, s.data() + done, s.size() - done);
      if (n <= 0) throw std::runtime_error("write to child failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Reads output until `needle` appears (true) or time runs out / EOF (false).
  bool wait_for(const std::string& needle, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (output_.find(needle) != std::string::npos) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return output_.find(needle) != std::string::npos;
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads output until a whole line containing `needle` has arrived.
  bool wait_for_line(const std::string& needle, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto at = output_.find(needle);
      if (at != std::string::npos && output_.find('\n', at) != std::string::npos) return true;
      wait_for("\x01\x02\x03-never", 20);
    }
    return false;
  }
  // Waits for the exit and returns the exit code (-1 on time-out or signal).
  int wait_exit(int timeout_ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      wait_for("\x01\x02\x03-never", 20);  // keep the pipe drained
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        wait_for("\x01\x02\x03-never", 50);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
    }
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string output_;
};

// Port printed by "openssl s_server" ("ACCEPT 127.0.0.1:PORT"), 0 if absent.
inline int accept_port(const std::string& out) {
  const auto p = out.find("ACCEPT ");
  if (p == std::string::npos) return 0;
  const auto colon = out.find_last_of(':', out.find('\n', p));
  return colon == std::string::npos ? 0 : std::atoi(out.c_str() + colon + 1);
}

}  // namespace plat::testkit
