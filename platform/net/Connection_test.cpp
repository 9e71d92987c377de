#include "platform/net/Connection.h"

#include "platform/net/NetErrors.h"
#include "platform/net/Tls.h"
#include "testing/NetTestKit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace plat {
namespace {

// Our Connection on one end of a socket pair, a raw descriptor on the other.
struct Pair {
  std::unique_ptr<Connection> conn;
  int peer = -1;
  Pair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    conn = std::make_unique<Connection>(sv[0]);
    peer = sv[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  void send(const std::string& s) const { ASSERT_EQ(::send(peer, s.data(), s.size(), 0), ssize_t(s.size())); }
  void close_peer() {
    ::close(peer);
    peer = -1;
  }
  bool peer_readable() const {
    pollfd p{peer, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  std::string peer_read_all() const {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, size_t(n));
    }
  }
};

// A loopback TCP pair: our Connection and a raw peer socket. `as_server`:
// made the way a server makes it from accept4 (blocking descriptor, the
// listener's address as its local one).
struct TcpPair {
  std::unique_ptr<Connection> conn;
  int peer = -1;
  int fd = -1;  // our end, owned by conn
  // peer_rcvbuf > 0: the peer's receive buffer, set before connecting so
  // that its window stays that small.
  explicit TcpPair(bool as_server = false, int peer_rcvbuf = 0) {
    const auto s = testkit::loopback_sockets(peer_rcvbuf);
    peer = s.connecting;
    fd = s.accepted;
    if (as_server) {
      const Endpoint local{"127.0.0.1", s.port, IpVersion::V4};
      conn = std::make_unique<Connection>(fd, s.from, &local);
      conn->set_blocking_descriptor();
    } else {
      conn = std::make_unique<Connection>(fd);
    }
  }
  ~TcpPair() {
    if (peer >= 0) ::close(peer);
  }
};

TEST(Connection, ReadsExactBytesAndLinesAsTheyArrive) {
  Pair p;
  p.conn->set_read_timeout(10000);
  std::thread writer([&] {
    for (const char* piece : {"ab", "cdef", "first\r", "\nsecond\n", "\n", "tail"}) p.send(piece);
  });
  std::string s;
  p.conn->read_bytes(s, 3);
  EXPECT_EQ(s, "abc");
  s.clear();
  p.conn->read_bytes(s, 3);
  EXPECT_EQ(s, "def");
  EXPECT_EQ(p.conn->read_line(), "first");
  EXPECT_EQ(p.conn->read_line(), "second");
  EXPECT_EQ(p.conn->read_line(), "");
  writer.join();
  std::vector<std::uint8_t> v;
  p.conn->read_bytes(v, 4);
  EXPECT_EQ(std::string(v.begin(), v.end()), "tail");
}

TEST(Connection, LineLengthCap) {
  struct Case {
    std::string line;
    std::size_t cap;
    bool ok;
  };
  const Case cases[] = {
      {std::string(10, 'a') + "\r\n", 10, true},
      {std::string(10, 'a') + "\n", 10, true},
      {std::string(11, 'a') + "\r\n", 10, false},
      {std::string(5000, 'a'), 100, false},  // no LF at all: refused once past the cap
  };
  for (const auto& c : cases) {
    Pair p;
    p.conn->set_read_timeout(200);
    p.send(c.line);
    if (c.ok)
      EXPECT_EQ(p.conn->read_line(c.cap), std::string(c.cap, 'a'));
    else
      EXPECT_THROW(p.conn->read_line(c.cap), LineTooLong) << c.line.size();
  }
}

TEST(Connection, PeerCloseIsGracefulAfterBufferedBytes) {
  Pair p;
  p.conn->set_reader();
  p.send("last");
  p.close_peer();
  // The bytes sent before the close are still delivered.
  while (p.conn->check_for_data(1000)) {
  }
  EXPECT_TRUE(p.conn->peer_closed());
  EXPECT_TRUE(p.conn->connected());  // bytes still buffered
  EXPECT_NO_THROW(p.conn->check_for_disconnect());
  std::string s;
  p.conn->read_bytes(s, 4);
  EXPECT_EQ(s, "last");
  EXPECT_FALSE(p.conn->connected());
  EXPECT_THROW(p.conn->read_bytes(s, 1), ClosedGracefully);
  EXPECT_THROW(p.conn->read_line(), ClosedGracefully);
  EXPECT_THROW(p.conn->check_for_disconnect(), ClosedGracefully);
  EXPECT_FALSE(p.conn->check_for_data(0));
}

TEST(Connection, ReadTimeOutAndZeroWait) {
  Pair p;
  p.conn->set_read_timeout(50);
  std::string s;
  EXPECT_THROW(p.conn->read_bytes(s, 1), ReadTimeout);
  EXPECT_FALSE(p.conn->check_for_data(0));
  p.send("x");
  EXPECT_TRUE(p.conn->check_for_data(5000));
  EXPECT_EQ(p.conn->input_size(), 1u);
}

TEST(Connection, DisconnectFromAnotherThreadWakesReaderAndIsIdempotent) {
  Pair p;
  std::atomic<int> statuses{0};
  p.conn->on_status = [&](ConnectionStatus s) {
    if (s == ConnectionStatus::Disconnected) ++statuses;
  };
  std::atomic<bool> reader_ready{false};
  std::exception_ptr failure;
  std::thread reader([&] {
    p.conn->set_reader();
    reader_ready = true;
    const bool got = p.conn->check_for_data(-1);  // blocks until woken
    EXPECT_FALSE(got);
    std::string s;
    try {
      p.conn->read_bytes(s, 1);
    } catch (...) {
      failure = std::current_exception();
    }
    p.conn->close();  // only the reader closes the descriptor
  });
  ASSERT_TRUE(testkit::wait_until([&] { return reader_ready.load(); }));
  std::vector<std::thread> others;
  for (int i = 0; i < 4; ++i) others.emplace_back([&] { p.conn->disconnect(true); });
  for (auto& t : others) t.join();
  reader.join();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), ClosedSocket);
  EXPECT_EQ(statuses.load(), 1);
  EXPECT_TRUE(p.conn->closed());
  EXPECT_FALSE(p.conn->connected());
  EXPECT_THROW(p.conn->write("x"), ClosedSocket);
  p.conn->disconnect();  // still harmless
}

TEST(Connection, ClearInputFromAnotherThreadAppliesOnReadersNextUse) {
  Pair p;
  p.conn->set_reader();
  p.send("abc");
  ASSERT_TRUE(p.conn->check_for_data(5000));
  std::thread([&] { p.conn->clear_input(); }).join();
  EXPECT_EQ(p.conn->input_size(), 0u);
}

TEST(Connection, WriteBuffer) {
  Pair p;
  p.conn->write_buffer_open();
  EXPECT_TRUE(p.conn->write_buffer_opened());
  p.conn->write("HTTP/1.1 200 OK");
  p.conn->write_line("");
  p.conn->write_line("");
  EXPECT_FALSE(p.peer_readable());  // nothing sent yet
  p.conn->write_buffer_flush();
  p.conn->write("dropped");
  p.conn->write_buffer_clear();
  p.conn->write("kept");
  p.conn->write_buffer_close();
  EXPECT_FALSE(p.conn->write_buffer_opened());
  p.conn->write_buffer_open(8);  // threshold: flushes once 8 bytes gathered
  p.conn->write("1234");
  p.conn->write("5678");
  p.conn->disconnect();
  EXPECT_EQ(p.peer_read_all(), "HTTP/1.1 200 OK\r\n\r\nkept12345678");
}

// Head and body leave as one write in order, however much of it the
// socket takes at once: joined into an open write buffer, sent with waiting
// on a plain connection, the rest queued (and a step asked for) on a driven
// one.
TEST(Connection, WritePartsSendHeadThenBodyInOrder) {
  struct Case {
    const char* name;
    bool driven;
    bool buffered;
    std::size_t body;
  };
  const Case cases[] = {
      {"plain, small", false, false, 100},
      {"plain, empty body", false, false, 0},
      {"plain, more than the socket takes", false, false, 4 << 20},
      {"write buffer open", false, true, 100},
      {"driven, small", true, false, 100},
      {"driven, more than the socket takes", true, false, 4 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    std::atomic<int> wakes{0};
    if (c.driven) p.conn->set_driven([&] { ++wakes; }, 0);
    std::string body(c.body, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    const std::string head = "HEAD";
    const std::string want = "first" + head + body + "last";
    std::string got;
    auto read_all = [&] {
      char buf[65536];
      while (got.size() < want.size()) {
        const ssize_t n = ::recv(p.peer, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, std::size_t(n));
      }
    };
    // A driven write never waits, so its peer starts reading only after it:
    // the socket fills and the rest must be queued.
    std::thread reader;
    if (!c.driven) reader = std::thread(read_all);
    if (c.buffered) p.conn->write_buffer_open();
    p.conn->write("first");
    p.conn->write_parts({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()},
                        {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
    p.conn->write("last");
    if (c.buffered) p.conn->write_buffer_close();
    // A driven connection sends the rest when its step flushes.
    if (c.driven) reader = std::thread(read_all);
    if (c.driven)
      while (!p.conn->flush_output()) {
        pollfd out{-1, 0, 0};
        ::poll(&out, 0, 1);
      }
    reader.join();
    EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
    if (c.driven && c.body > (1 << 20)) {
      EXPECT_GT(wakes.load(), 0) << "queued output asks for a step";
    }
  }
}

TEST(Connection, WriteToClosedPeerRaisesErrnoWithoutSignal) {
  Pair p;
  p.close_peer();
  try {
    for (int i = 0; i < 100; ++i) p.conn->write(std::string(65536, 'x'));
    FAIL() << "write to a closed peer succeeded";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.code(), EPIPE);
  }
}

TEST(Connection, CloseWithUnreadInputStillDeliversLastBytes) {
  // The peer sent bytes we never read; our last message, much of it still
  // in our send queue when we close, must reach the peer followed by an
  // orderly end, not be cut off by a reset.
  for (int round = 0; round < 3; ++round) {
    TcpPair t;
    const std::string junk(100000, 'j');
    ASSERT_EQ(::send(t.peer, junk.data(), junk.size(), MSG_NOSIGNAL), ssize_t(junk.size()));
    ASSERT_TRUE(t.conn->check_for_data(10000));  // some read, the rest waits in the kernel
    const std::string last(4 << 20, 'L');
    std::thread closer([&] {
      t.conn->write(last);
      t.conn->disconnect(false);
    });
    std::string got;
    std::vector<char> buf(1 << 16);
    ssize_t n;
    while ((n = ::recv(t.peer, buf.data(), buf.size(), 0)) > 0) got.append(buf.data(), size_t(n));
    EXPECT_EQ(n, 0) << "recv error " << errno;
    EXPECT_EQ(got.size(), last.size());
    ::shutdown(t.peer, SHUT_WR);
    closer.join();
  }
}

// A graceful close outlasts a peer that sends on after it began: our last
// bytes, still queued on our side (the peer's window is small), reach the
// peer with an orderly end whenever it reads, where a close that its bytes
// met would answer with a reset that destroys them. A peer that never ends
// (silent, or sending without pause) is let go all the same.
TEST(Connection, GracefulCloseOutlastsLateBytesAndIsBounded) {
  enum class Peer { SendsOnThenEnds, StaysSilent, Floods };
  for (const bool driven : {false, true}) {
    for (const Peer how : {Peer::SendsOnThenEnds, Peer::StaysSilent, Peer::Floods}) {
      SCOPED_TRACE(std::string(driven ? "engine" : "own thread") + ", peer " + std::to_string(int(how)));
      TcpPair t(false, 2048);
      if (driven) t.conn->set_driven([] {}, 1 << 20);
      const std::string last(8192, 'L');
      t.conn->write(last);
      t.conn->set_graceful_close();
      std::atomic<bool> go{false};
      std::thread peer([&] {
        if (how == Peer::StaysSilent || !testkit::wait_until([&] { return go.load(); })) return;
        const std::string chunk(1 << 16, 'm');
        std::size_t sent = 0;
        while (how == Peer::Floods || sent < (256u << 10)) {
          const ssize_t n = ::send(t.peer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
          if (n <= 0) break;  // a flood ends at the reset of our close
          sent += std::size_t(n);
        }
        if (how == Peer::SendsOnThenEnds) ::shutdown(t.peer, SHUT_WR);
      });
      if (driven) {
        t.conn->disconnect(false);
        EXPECT_FALSE(t.conn->closed());
        // As the engine runs it: a round at each readiness or wake time. The
        // peer sends only once the close began.
        bool lingering = t.conn->linger_round();
        go = true;
        while (lingering) {
          pollfd p{t.fd, POLLIN, 0};
          ::poll(&p, 1, 100);
          lingering = t.conn->linger_round();
        }
        t.conn->close();
      } else {
        go = true;
        t.conn->disconnect(false);  // no reader: the close lingers here
      }
      EXPECT_TRUE(t.conn->closed());
      peer.join();
      if (how == Peer::Floods) continue;  // cut off at a bound: a reset may end it
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(t.peer, buf, sizeof buf, 0)) > 0) got.append(buf, std::size_t(n));
      EXPECT_EQ(n, 0) << "recv error " << errno;
      EXPECT_EQ(got.size(), last.size());
    }
  }
}

// A reader's waiting read puts the descriptor in blocking mode: nothing else
// may then wait on it past its own time-out.
TEST(Connection, CallsAfterAWaitingReadKeepTheirTimeOuts) {
  struct Case {
    const char* what;
    std::function<void(Connection&)> call;
  };
  const Case cases[] = {
      {"a write the peer does not read", [](Connection& c) {
         c.set_write_timeout(200);
         const std::string big(1 << 20, 'w');
         for (;;) c.write(big);
       }},
      {"a TLS handshake the peer does not answer", [](Connection& c) {
         c.start_tls(TlsContext::create(TlsOptions{}), "localhost", 200);
       }},
      {"a read of bytes that do not come", [](Connection& c) {
         c.set_read_timeout(200);
         std::string s;
         c.read_bytes(s, 1);
       }},
  };
  for (const auto& k : cases) {
    TcpPair t;
    t.conn->set_reader();
    EXPECT_FALSE(t.conn->check_for_data(1)) << k.what;
    std::atomic<bool> done{false};
    std::thread call([&] {
      try {
        k.call(*t.conn);
        ADD_FAILURE() << k.what << ": no failure";
      } catch (const std::exception&) {
      }
      done = true;
    });
    const bool returned = testkit::wait_until([&] { return done.load(); }, 30000);
    EXPECT_TRUE(returned) << k.what << " waited past its time-out";
    if (!returned) ::shutdown(t.peer, SHUT_RDWR);  // frees the call, so the test ends
    call.join();
  }
}

// Reads take what the buffer has room for and grow it while reads fill it:
// every byte arrives once and in order, whatever the pieces.
TEST(Connection, ReadsALargeStreamWholeAndInOrder) {
  TcpPair t;
  t.conn->set_reader();
  t.conn->set_read_timeout(30000);
  std::string sent(3 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
  std::thread writer([&] {
    std::size_t at = 0;
    std::size_t piece = 1;
    while (at < sent.size()) {
      const std::size_t n = std::min(piece, sent.size() - at);
      ASSERT_EQ(::send(t.peer, sent.data() + at, n, MSG_NOSIGNAL), ssize_t(n));
      at += n;
      piece = piece * 3 % 300007 + 1;
    }
  });
  std::string got;
  std::size_t want = 1;
  while (got.size() < sent.size()) {
    const std::size_t n = std::min(want, sent.size() - got.size());
    t.conn->read_bytes(got, n);
    want = want * 5 % 200003 + 1;
  }
  writer.join();
  EXPECT_TRUE(got == sent);
  EXPECT_FALSE(t.conn->check_for_data(0));
}

// An accepted connection looks for its first bytes without waiting, then
// waits as asked: a silent peer still costs the whole time-out, and bytes
// that come later are read.
TEST(Connection, AcceptedConnectionWaitsForFirstBytesThatAreNotThereYet) {
  TcpPair t(true);
  t.conn->set_reader();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.conn->check_for_data(300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  std::thread later([&] { ASSERT_EQ(::send(t.peer, "hi", 2, 0), 2); });
  EXPECT_TRUE(t.conn->check_for_data(20000));
  later.join();
  std::string s;
  t.conn->set_read_timeout(20000);
  t.conn->read_bytes(s, 2);
  EXPECT_EQ(s, "hi");
  // A second connection whose bytes are there at once reads them at once.
  TcpPair u(true);
  u.conn->set_reader();
  ASSERT_EQ(::send(u.peer, "ok", 2, 0), 2);
  EXPECT_TRUE(u.conn->check_for_data(20000));
  EXPECT_EQ(u.conn->input_size(), 2u);
}

// Closing wakes a writer that waits for a peer that does not read; with no
// writer about, the close needs no wake-up and later writes fail.
// A write that a close follows keeps its last partial segment back for the
// close's FIN (both leave in one segment); every other write leaves at once.
// Either way the peer gets every byte and then an orderly end.
TEST(Connection, LastWriteBeforeACloseWaitsForTheFinOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool close_follows;
    bool parts;
    std::size_t size;
  };
  const Case cases[] = {
      {"plain write", false, false, 200},
      {"write, close follows", true, false, 200},
      {"small head and body, close follows", true, true, 300},
      {"gathered head and body, close follows", true, true, 3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair t(true);
    std::string text(c.size, 'a');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    if (c.close_follows) t.conn->set_close_follows();
    const auto began = std::chrono::steady_clock::now();
    if (c.parts) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
      t.conn->write_parts({b, c.size / 3}, {b + c.size / 3, c.size - c.size / 3});
    } else {
      t.conn->write(text);
    }
    int held = -1;
    ASSERT_EQ(::ioctl(t.fd, SIOCOUTQNSD, &held), 0);
    // The kernel lets held bytes go after about 200 ms: a thread stalled
    // that long says nothing.
    if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(100)) {
      EXPECT_EQ(held, c.close_follows ? int(c.size) : 0);
    }
    t.conn->disconnect(false);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(t.peer, buf, sizeof buf, 0)) > 0) got.append(buf, std::size_t(n));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes";
  }
}

TEST(Connection, CloseWakesAWaitingWriter) {
  for (bool writer : {true, false}) {
    SCOPED_TRACE(writer ? "writer waiting" : "no writer");
    TcpPair t(true);
    t.conn->set_reader();
    std::atomic<bool> done{false};
    std::thread w;
    if (writer) {
      w = std::thread([&] {
        const std::string big(1 << 20, 'w');
        try {
          for (;;) t.conn->write(big);
        } catch (const std::exception&) {
        }
        done = true;
      });
      // The writer is stuck once the socket takes no more.
      ASSERT_TRUE(testkit::wait_until([&] {
        int queued = 0;
        return ::ioctl(t.peer, FIONREAD, &queued) == 0 && queued > (1 << 16);
      }));
    }
    t.conn->close();
    if (writer) {
      EXPECT_TRUE(testkit::wait_until([&] { return done.load(); }, 30000));
      if (!done) ::shutdown(t.peer, SHUT_RDWR);
      w.join();
    }
    EXPECT_TRUE(t.conn->closed());
    EXPECT_THROW(t.conn->write("x"), ClosedSocket);
  }
}

TEST(Connection, AddressesOfTcpConnection) {
  TcpPair t;
  EXPECT_EQ(t.conn->peer().ip, "127.0.0.1");
  EXPECT_EQ(t.conn->local().ip, "127.0.0.1");
  EXPECT_EQ(t.conn->peer().version, IpVersion::V4);
  EXPECT_NE(t.conn->peer().port, 0);
  EXPECT_NE(t.conn->local().port, t.conn->peer().port);
}

}  // namespace
}  // namespace plat
