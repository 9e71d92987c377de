// beast_echo: a WebSocket echo server on Boost.Beast, a peer for the echo
// table. Asynchronous: one io_context run on THREADS threads, one strand per
// connection, each message read whole and written back with the received
// type.
//
//   beast_echo PORT [THREADS] [--bind IP]
//
// Sockets get TCP_NODELAY and frames go out unfragmented (Beast would cut a
// 64 KiB message into 4 KiB frames otherwise), as a user tuning for
// throughput sets it. Prints "port N" once listening; runs until killed.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Accepts TCP connections and echoes WebSocket messages over them. The listener gives each socket
// a strand and a session, which performs the handshake and then alternates between one read and
// one write, so a single buffer serves both. Pending handlers hold a shared pointer to their
// object; when an error makes a session return without starting another operation, its last
// reference goes and the connection closes. All threads run the same io_context.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(tcp::socket&& socket) : ws_(std::move(socket)) {}

  void start() {
    // Called from the listener's handler, outside this connection's strand; dispatch moves the
    // first step onto it.
    net::dispatch(ws_.get_executor(), beast::bind_front_handler(&Session::accept, shared_from_this()));
  }

 private:
  void accept() {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.auto_fragment(false);
    // A message above 16 MiB fails the read, which ends the session.
    ws_.read_message_max(16u << 20);
    ws_.async_accept(beast::bind_front_handler(&Session::accepted, shared_from_this()));
  }
  void accepted(beast::error_code ec) {
    if (!ec) read();
  }
  void read() { ws_.async_read(buffer_, beast::bind_front_handler(&Session::received, shared_from_this())); }
  void received(beast::error_code ec, std::size_t) {
    if (ec) return;
    // The type applies to the next write, so it is copied from the message just read before that
    // write starts.
    ws_.text(ws_.got_text());
    ws_.async_write(buffer_.data(), beast::bind_front_handler(&Session::written, shared_from_this()));
  }
  void written(beast::error_code ec, std::size_t) {
    if (ec) return;
    // async_read appends to the buffer, so without this the next echo would repeat the old
    // message. It must wait until the write has finished, since the write sends from this memory.
    buffer_.consume(buffer_.size());
    read();
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, const tcp::endpoint& at) : ioc_(ioc), acceptor_(ioc) {
    acceptor_.open(at.protocol());
    // Must be set before bind, so that a restart can take the port while old connections linger in
    // TIME_WAIT.
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen(net::socket_base::max_listen_connections);
  }
  // Asks the socket rather than the arguments, so with PORT 0 it gives the port the system chose.
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  void start() { next(); }

 private:
  void next() {
    // The strand becomes the new socket's executor, which keeps handlers of one connection from
    // running at the same time on two threads.
    acceptor_.async_accept(net::make_strand(ioc_), beast::bind_front_handler(&Listener::accepted, shared_from_this()));
  }
  void accepted(beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session>(std::move(socket))->start();
    }
    // Accepting goes on after a failed accept too; one accept is pending at a time.
    next();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  std::string bind = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A --bind without a value after it falls through to the positional arguments.
    if (a == "--bind" && i + 1 < argc)
      bind = argv[++i];
    else
      pos.push_back(a);
  }
  if (pos.empty()) {
    std::fprintf(stderr, "usage: beast_echo PORT [THREADS] [--bind IP]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(pos[0].c_str()));
  const int threads = pos.size() > 1 ? std::max(1, std::atoi(pos[1].c_str())) : 4;
  try {
    net::io_context ioc(threads);
    // The listener must be owned by a shared_ptr before start, because next calls
    // shared_from_this.
    auto listener = std::make_shared<Listener>(ioc, tcp::endpoint(net::ip::make_address(bind), port));
    listener->start();
    std::printf("port %u\n", listener->port());
    // Output to a pipe is buffered, so without the flush a waiting parent process might not see
    // the port.
    std::fflush(stdout);
    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&ioc](beast::error_code, int) { ioc.stop(); });
    std::vector<std::thread> pool;
    // Counts from 1 because the main thread runs the loop as well: 4 threads are 3 here plus main.
    for (int t = 1; t < threads; ++t)
      pool.emplace_back([&ioc] {
        // An exception leaving a thread's function would call std::terminate; this prints its
        // message and exits with 1.
        try {
          ioc.run();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "beast_echo: %s\n", e.what());
          std::exit(1);
        }
      });
    ioc.run();
    for (auto& t : pool) t.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "beast_echo: %s\n", e.what());
    return 1;
  }
  return 0;
}
