// A Connection running an engine of the caller's in place of OpenSSL: the
// input buffer, time-outs and close rules stay the connection's own. The
// engine here is a toy: records are a length byte and the bytes XOR 0x55;
// a record of length 0 ends the session; a record "?" asks for an answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/Connection.h"
#include "platform/net/NetErrors.h"

namespace plat {
namespace {

class ToyEngine : public TlsEngine {
 public:
  void handshake(Io& io) override {
    const std::string hello = "HELLO";
    io.send({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()});
    std::uint8_t buf[2];
    std::size_t got = 0;
    while (got < 2) {
      const std::size_t n = io.receive(buf + got, 2 - got);
      if (n == 0) throw TlsError("closed in handshake");
      got += n;
    }
    if (buf[0] != 'O' || buf[1] != 'K') throw TlsError("bad answer");
  }
  bool received(std::span<const std::uint8_t> raw, InputBuffer& plain, std::vector<std::uint8_t>& reply) override {
    pending_.insert(pending_.end(), raw.begin(), raw.end());
    while (!pending_.empty() && pending_.size() >= 1u + pending_[0]) {
      const std::size_t n = pending_[0];
      if (n == 0) return false;
      std::string rec;
      for (std::size_t i = 1; i <= n; ++i) rec += static_cast<char>(pending_[i] ^ 0x55);
      pending_.erase(pending_.begin(), pending_.begin() + 1 + static_cast<std::ptrdiff_t>(n));
      if (rec == "?")
        reply.insert(reply.end(), {'!'});
      else
        plain.append(rec);
    }
    return true;
  }
  void encrypt(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& records) override {
    for (std::size_t i = 0; i < plain.size(); i += 200) {
      const std::size_t n = std::min<std::size_t>(200, plain.size() - i);
      records.push_back(static_cast<std::uint8_t>(n));
      for (std::size_t k = 0; k < n; ++k) records.push_back(plain[i + k] ^ 0x55);
    }
  }
  std::vector<std::uint8_t> close_notify() override { return {0}; }
  std::string alpn_protocol() const override { return "toy"; }

 private:
  std::vector<std::uint8_t> pending_;
};

std::string Record(const std::string& text) {
  std::string r(1, static_cast<char>(text.size()));
  for (char c : text) r += static_cast<char>(c ^ 0x55);
  return r;
}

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
  std::string recv_n(std::size_t n) const {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(peer, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
};

TEST(TlsEngine, HandshakeTimesOutWithoutAnAnswer) {
  Pair p;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(p.conn->start_engine(std::make_shared<ToyEngine>(), 100), TlsError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_FALSE(p.conn->tls());
}

TEST(TlsEngine, ReadsWritesTimeOutsAndCloseStayTheConnections) {
  Pair p;
  // The answer and a first record arrive together with the end of the handshake.
  p.send("OK" + Record("early\n"));
  p.conn->start_engine(std::make_shared<ToyEngine>(), 2000);
  EXPECT_EQ(p.recv_n(5), "HELLO");
  EXPECT_TRUE(p.conn->tls());
  EXPECT_EQ(p.conn->alpn_protocol(), "toy");
  EXPECT_EQ(p.conn->read_line(), "early");
  // A record split across sends; half a record is no data.
  const std::string rec = Record("split line\n");
  p.send(rec.substr(0, 4));
  p.conn->set_read_timeout(100);
  EXPECT_THROW(p.conn->read_line(), ReadTimeout);
  p.send(rec.substr(4));
  EXPECT_EQ(p.conn->read_line(), "split line");
  // Writes go out as records; an answer the engine owes goes out at once.
  p.conn->write(std::string(450, 'w'));
  const std::string out = p.recv_n(453);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 200u);
  EXPECT_EQ(static_cast<unsigned char>(out[201]), 200u);
  EXPECT_EQ(static_cast<unsigned char>(out[402]), 50u);
  p.send(Record("?") + Record("after\n"));
  EXPECT_EQ(p.conn->read_line(), "after");
  EXPECT_EQ(p.recv_n(1), "!");
  // The engine's end of session: a graceful close, bytes before it still read.
  p.send(Record("last\n") + std::string(1, '\0'));
  EXPECT_EQ(p.conn->read_line(), "last");
  EXPECT_THROW(p.conn->read_line(), ClosedGracefully);
}

TEST(TlsEngine, DisconnectSendsTheEnginesCloseAlert) {
  Pair p;
  p.send("OK");
  p.conn->start_engine(std::make_shared<ToyEngine>(), 2000);
  EXPECT_EQ(p.recv_n(5), "HELLO");
  p.conn->disconnect(true);
  EXPECT_EQ(p.recv_n(1), std::string(1, '\0'));
}

}  // namespace
}  // namespace plat
