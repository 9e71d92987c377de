// Loopback throughput and connection rate of the network layer, each beside
// a bare reference measured in the same run:
//   PlainStream/Ours   vs PlainStream/BareReadWrite  (read/write loop on raw sockets)
//   TlsStream/Ours     vs TlsStream/OpenSSLDirect    (blocking SSL_read/SSL_write loop)
//   ConnRate/Ours      vs ConnRate/Bare              (accept, 1-byte exchange, close)
//   ConnRateParallel/Ours: the same from 16 client threads at once (connections
//                      overlap, as with browsers that do not keep connections)
// Run: build with -DQIR_BENCH=ON, then build/bench/net_bench
#include "platform/net/TcpClient.h"
#include "platform/net/TcpServer.h"

#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Measures bulk throughput and connection rate over loopback, for the library and for hand-written
// socket or OpenSSL loops doing the same job. The stream benchmarks write this chunk once per
// iteration while another thread counts the received bytes, and they wait for that count to reach
// the bytes sent before closing. The rate benchmarks open a connection, exchange one byte and
// close it in each iteration. Servers listen on a port picked by the system, so the port has to be
// read back before a client can connect.
constexpr std::size_t kChunk = 256 * 1024;

struct Certs {
  std::string cert, key;
  static const Certs& get() {
    // Made on first use and then shared: initialization of a static local runs once, even if
    // several threads arrive together.
    static const Certs c = [] {
      char tmpl[] = "/tmp/plat-net-bench-XXXXXX";
      // mkdtemp writes the final name over the X characters, so the template must be a writable
      // array and not a string literal.
      if (!::mkdtemp(tmpl)) std::abort();
      Certs c{std::string(tmpl) + "/c.pem", std::string(tmpl) + "/k.pem"};
      // -nodes leaves the key without a passphrase, so nothing prompts when a server loads it.
      const std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
          "-keyout " +
          c.key + " -out " + c.cert + " -days 1 -subj /CN=localhost 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) std::abort();
      return c;
    }();
    return c;
  }
};

// A server that reads and counts everything it receives.
struct SinkServer {
  plat::TcpServer server;
  std::atomic<std::uint64_t> received{0};
  explicit SinkServer(bool tls) {
    auto& o = server.options();
    o.bindings = {{"127.0.0.1", 0, plat::IpVersion::V4}};
    if (tls) {
      plat::TlsOptions t;
      t.cert_file = Certs::get().cert;
      t.key_file = Certs::get().key;
      o.tls = t;
    }
    o.on_execute = [this](plat::ServerContext& c) {
      auto& io = c.connection();
      if (!io.check_for_data(100)) return;
      // Count first, then clear: bytes left in the buffer would be added again at the next call.
      received += io.input_buffer().size();
      io.input_buffer().clear();
    };
    server.start();
  }
  // Valid once the server has started; the binding asks for port 0, and the real number is known
  // only after that.
  std::uint16_t port() const { return server.active_bindings()[0].port; }
};

void stream_ours(benchmark::State& state, bool tls) {
  SinkServer sink(tls);
  plat::TcpClientOptions o;
  o.host = "127.0.0.1";
  o.port = sink.port();
  if (tls) o.tls = plat::TlsContext::create({});
  plat::TcpClient client(o);
  auto conn = client.connect();
  const std::string chunk(kChunk, 'x');
  std::uint64_t sent = 0;
  for (auto _ : state) {
    conn->write(chunk);
    sent += kChunk;
  }
  while (sink.received.load() < sent) std::this_thread::yield();
  // The wait above runs after the timed loop. It makes sure the sink has counted all bytes before
  // the connection and the server go away.
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  client.disconnect();
  sink.server.stop();
}

// Binds to port 0, lets the system choose, and returns the choice through port, read back with
// getsockname.
int listen_loopback(std::uint16_t& port) {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 512);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return l;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  // Sends small writes at once instead of holding them back to be merged, which matters for the
  // one-byte exchanges.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void stream_bare(benchmark::State& state) {
  std::uint16_t port;
  const int l = listen_loopback(port);
  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    const int fd = ::accept(l, nullptr, nullptr);
    std::vector<char> buf(kChunk);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) received += static_cast<std::uint64_t>(n);
    ::close(fd);
  });
  // The connect can complete before the reader calls accept, since the listening socket queues it.
  const int fd = connect_loopback(port);
  const std::string chunk(kChunk, 'x');
  std::uint64_t sent = 0;
  for (auto _ : state) {
    // write may take only part of the chunk, so the rest is offered again from where it stopped.
    std::size_t done = 0;
    while (done < chunk.size()) done += static_cast<std::size_t>(::write(fd, chunk.data() + done, chunk.size() - done));
    sent += kChunk;
  }
  while (received.load() < sent) std::this_thread::yield();
  ::close(fd);
  // Must follow the close of fd: the reader loops until it sees the end of the stream.
  reader.join();
  ::close(l);
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
}

void stream_openssl_direct(benchmark::State& state) {
  std::uint16_t port;
  const int l = listen_loopback(port);
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(sctx, Certs::get().cert.c_str());
  SSL_CTX_use_PrivateKey_file(sctx, Certs::get().key.c_str(), SSL_FILETYPE_PEM);
  // A client context does not verify the peer by default, so the self-signed certificate is
  // accepted.
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  std::atomic<std::uint64_t> received{0};
  // The server side needs its own thread, because on blocking sockets SSL_accept and SSL_connect
  // each wait for the other's messages.
  std::thread reader([&] {
    const int fd = ::accept(l, nullptr, nullptr);
    SSL* s = SSL_new(sctx);
    SSL_set_fd(s, fd);
    if (SSL_accept(s) == 1) {
      std::vector<char> buf(kChunk);
      int n;
      while ((n = SSL_read(s, buf.data(), static_cast<int>(buf.size()))) > 0) received += static_cast<std::uint64_t>(n);
    }
    SSL_free(s);
    ::close(fd);
  });
  const int fd = connect_loopback(port);
  SSL* c = SSL_new(cctx);
  SSL_set_fd(c, fd);
  if (SSL_connect(c) != 1) std::abort();
  const std::string chunk(kChunk, 'x');
  std::uint64_t sent = 0;
  for (auto _ : state) {
    // On a blocking socket, and without partial writes enabled, a successful SSL_write has taken
    // the whole chunk, so no inner loop is needed.
    if (SSL_write(c, chunk.data(), static_cast<int>(chunk.size())) <= 0) std::abort();
    sent += kChunk;
  }
  while (received.load() < sent) std::this_thread::yield();
  SSL_shutdown(c);
  SSL_free(c);
  ::close(fd);
  reader.join();
  ::close(l);
  // Freed after the join, because the reader makes its SSL object from this context.
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
}

void conn_rate_ours(benchmark::State& state) {
  plat::TcpServer server;
  server.options().bindings = {{"127.0.0.1", 0, plat::IpVersion::V4}};
  server.options().on_execute = [](plat::ServerContext& c) {
    auto& io = c.connection();
    if (!io.check_for_data(100)) return;
    io.write(io.input_buffer().view());
    io.input_buffer().clear();
    // The server ends the connection itself after the echo, so each connection serves a single
    // exchange.
    io.disconnect();
  };
  server.start();
  plat::TcpClientOptions o;
  o.host = "127.0.0.1";
  o.port = server.active_bindings()[0].port;
  plat::TcpClient client(o);
  for (auto _ : state) {
    auto conn = client.connect();
    conn->write("x");
    std::string s;
    // Waiting for the echo puts the server's accept and its handler inside the timed iteration.
    conn->read_bytes(s, 1);
    client.disconnect();
  }
  state.SetItemsProcessed(state.iterations());
  server.stop();
}

// One server shared by the benchmark's threads: the first starts it before
// the timed loop (the threads meet there) and stops it after.
plat::TcpServer* g_parallel_server = nullptr;

void conn_rate_parallel(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_parallel_server = new plat::TcpServer;
    g_parallel_server->options().bindings = {{"127.0.0.1", 0, plat::IpVersion::V4}};
    g_parallel_server->options().on_execute = [](plat::ServerContext& c) {
      auto& io = c.connection();
      if (!io.check_for_data(100)) return;
      io.write(io.input_buffer().view());
      io.input_buffer().clear();
      io.disconnect();
    };
    g_parallel_server->start();
  }
  std::uint16_t port = 0;
  for (auto _ : state) {
    // Read inside the loop because threads other than the first may get here before the server
    // exists; past the loop's starting barrier it is running.
    if (port == 0) port = g_parallel_server->active_bindings()[0].port;
    const int fd = connect_loopback(port);
    char b = 'x';
    (void)!::write(fd, &b, 1);
    (void)!::read(fd, &b, 1);
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  // The threads also meet at the end of the loop, so none is still using the server when the first
  // one deletes it.
  if (state.thread_index() == 0) {
    g_parallel_server->stop();
    delete g_parallel_server;
    g_parallel_server = nullptr;
  }
}

void conn_rate_bare(benchmark::State& state) {
  std::uint16_t port;
  const int l = listen_loopback(port);
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      const int fd = ::accept(l, nullptr, nullptr);
      if (fd < 0) continue;
      // Takes fd by value, since the loop's variable is gone before the detached thread finishes.
      std::thread([fd] {
        char b;
        if (::read(fd, &b, 1) == 1) (void)!::write(fd, &b, 1);
        ::close(fd);
      }).detach();
    }
  });
  for (auto _ : state) {
    const int fd = connect_loopback(port);
    char b = 'x';
    (void)!::write(fd, &b, 1);
    (void)!::read(fd, &b, 1);
    ::close(fd);
  }
  // Set before the extra connection below, which wakes the acceptor from its blocking accept. In
  // the other order it could check the flag too early and block again. That connection sends
  // nothing, so its handler reads the end of the stream and closes.
  stop = true;
  ::close(connect_loopback(port));
  acceptor.join();
  ::close(l);
  state.SetItemsProcessed(state.iterations());
}

// Real time is used throughout because much of the work happens on server or reader threads, which
// the CPU time of the benchmark's thread would miss. The last argument selects TLS.
BENCHMARK_CAPTURE(stream_ours, PlainStream / Ours, false)->UseRealTime()->MinTime(1.0);
BENCHMARK(stream_bare)->Name("PlainStream/BareReadWrite")->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(stream_ours, TlsStream / Ours, true)->UseRealTime()->MinTime(1.0);
BENCHMARK(stream_openssl_direct)->Name("TlsStream/OpenSSLDirect")->UseRealTime()->MinTime(1.0);
BENCHMARK(conn_rate_ours)->Name("ConnRate/Ours")->UseRealTime()->MinTime(1.0);
BENCHMARK(conn_rate_bare)->Name("ConnRate/Bare")->UseRealTime()->MinTime(1.0);
BENCHMARK(conn_rate_parallel)->Name("ConnRateParallel/Ours")->Threads(16)->UseRealTime()->MinTime(1.0);

}  // namespace
