#include "platform/net/Connection.h"

#include "platform/net/NetErrors.h"
#include "platform/net/Tls.h"
#include "platform/net/SocketUtil.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16384;
// Bytes one engine step reads at most (a 64 KiB frame and its header in one).
constexpr std::size_t kDrivenReadBound = 16 * kReadChunk;

// Milliseconds left until `deadline`, for poll: -1 when there is no deadline.
int remaining_ms(bool limited, Clock::time_point deadline) {
  if (!limited) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// A socket BIO whose sends carry MSG_NOSIGNAL, so a peer that went away
// gives EPIPE instead of killing the process with SIGPIPE.
int bio_write(BIO* b, const char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t rc = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(rc);
}

int bio_read(BIO* b, char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t rc = ::recv(fd, data, static_cast<std::size_t>(len), 0);
  if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  if (rc == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(rc);
}

int bio_puts(BIO* b, const char* s) { return bio_write(b, s, static_cast<int>(std::strlen(s))); }

long bio_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "plat socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, bio_puts);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

}  // namespace

Connection::Connection(int fd) : fd_(fd) {
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) peer_ = endpoint_of(ss);
  len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = endpoint_of(ss);
}

Connection::Connection(int fd, const sockaddr_storage& peer) : fd_(fd) {
  peer_ = endpoint_of(peer);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = endpoint_of(ss);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
  if (ssl_) SSL_free(ssl_);
}

// ---------------------------------------------------------------- TLS

void Connection::start_tls(std::shared_ptr<TlsContext> context, const std::string& host_name, int timeout_ms) {
  if (ssl_) throw TlsError("TLS already started on this connection");
  if (!open() || fd_ < 0) throw_closed();
  ERR_clear_error();
  SSL* ssl = SSL_new(context->native());
  if (!ssl) throw TlsError("Could not create TLS session: " + take_openssl_errors());
  BIO* bio = BIO_new(socket_method());
  if (!bio) {
    SSL_free(ssl);
    throw TlsError("Could not create TLS session: " + take_openssl_errors());
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  SSL_set_bio(ssl, bio, bio);  // the session owns the BIO
  if (context->server()) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    if (!host_name.empty() && !is_ip_literal(host_name)) SSL_set_tlsext_host_name(ssl, host_name.c_str());
    if (context->options().verify_peer && !host_name.empty()) {
      if (is_ip_literal(host_name))
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_name.c_str());
      else
        SSL_set1_host(ssl, host_name.c_str());
    }
  }
  {
    // From here on writers and the close path see the TLS session.
    std::scoped_lock lock(write_mutex_, tls_mutex_);
    ssl_ = ssl;
    tls_context_ = std::move(context);
  }
  const bool limited = timeout_ms > 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  for (;;) {
    int rc, err;
    {
      std::lock_guard lock(tls_mutex_);
      ERR_clear_error();
      errno = 0;
      rc = SSL_do_handshake(ssl_);
      err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    }
    if (rc == 1) return;
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE && !open()) throw_closed();
    short events;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0)) {
      peer_closed_ = true;
      throw ClosedGracefully();
    } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
      throw SocketError(errno, "TLS handshake");
    } else {
      std::string reason = take_openssl_errors();
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      throw TlsError("TLS handshake failed: " + reason);
    }
    if (!open()) throw_closed();
    const int wait = remaining_ms(limited, deadline);
    if (limited && wait == 0) throw TlsError("TLS handshake timed out after " + std::to_string(timeout_ms) + " ms");
    wait_fd(events, wait);
  }
}

void Connection::start_engine(std::shared_ptr<TlsEngine> engine, int timeout_ms) {
  if (ssl_ || engine_) throw TlsError("TLS already started on this connection");
  if (!engine) throw TlsError("No TLS engine");
  if (!open() || fd_ < 0) throw_closed();
  struct SocketIo : TlsEngine::Io {
    Connection& c;
    bool limited;
    Clock::time_point deadline;
    int timeout;
    SocketIo(Connection& conn, int ms)
        : c(conn), limited(ms > 0), deadline(Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0)), timeout(ms) {}
    void send(std::span<const std::uint8_t> bytes) override {
      std::lock_guard wlock(c.write_mutex_);
      c.send_raw(bytes);
    }
    std::size_t receive(std::uint8_t* dst, std::size_t capacity) override {
      for (;;) {
        if (!c.open() || c.closed_ || c.fd_ < 0) c.throw_closed();
        const ssize_t rc = ::recv(c.fd_, dst, capacity, 0);
        if (rc > 0) {
          for (auto* i = c.intercept_.get(); i; i = i->next.get()) i->received({dst, static_cast<std::size_t>(rc)});
          return static_cast<std::size_t>(rc);
        }
        if (rc == 0) {
          c.peer_closed_ = true;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw SocketError(errno, "TLS handshake");
        const int wait = remaining_ms(limited, deadline);
        if (limited && wait == 0) throw TlsError("TLS handshake timed out after " + std::to_string(timeout) + " ms");
        c.wait_fd(POLLIN, wait);
      }
    }
  } io(*this, timeout_ms);
  engine->handshake(io);
  std::scoped_lock lock(write_mutex_, engine_mutex_);
  // Records that came with the end of the handshake.
  std::vector<std::uint8_t> reply;
  if (!engine->received({}, input_buffer(), reply)) peer_closed_ = true;
  engine_ = std::move(engine);
  if (!reply.empty()) send_raw(reply);
}

std::string Connection::alpn_protocol() const {
  if (engine_) return engine_->alpn_protocol();
  if (!ssl_) return {};
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string Connection::tls_version() const {
  if (engine_) return engine_->version();
  return ssl_ ? SSL_get_version(ssl_) : std::string();
}

std::string Connection::server_name() const {
  if (!ssl_) return {};
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

std::string Connection::tls_cipher() const {
  if (engine_) return engine_->cipher();
  if (!ssl_) return {};
  const char* name = SSL_get_cipher_name(ssl_);
  return name ? name : "";
}

// ---------------------------------------------------------------- reading

void Connection::set_reader() noexcept { reader_ = std::this_thread::get_id(); }

bool Connection::is_reader() const noexcept { return reader_.load() == std::this_thread::get_id(); }

InputBuffer& Connection::input_buffer() {
  if (clear_requested_.load(std::memory_order_relaxed) && clear_requested_.exchange(false)) in_.clear();
  return in_;
}

void Connection::clear_input() {
  if (reader_.load() == std::thread::id{} || is_reader())
    in_.clear();
  else
    clear_requested_ = true;
}

[[noreturn]] void Connection::throw_closed() const {
  if (peer_closed_ && !disconnect_requested_) throw ClosedGracefully();
  throw ClosedSocket();
}

// Reads what is available without waiting. Sets want_write when TLS needs the
// socket writable before it can read on.
std::size_t Connection::fill_nowait(bool& want_write) {
  want_write = false;
  if (closed_ || fd_ < 0) throw_closed();
  InputBuffer& in = input_buffer();
  std::size_t total = 0;
  if (driven_ && ssl_) return fill_tls_driven(in);
  if (engine_) return fill_engine(in);
  if (ssl_) {
    for (;;) {
      std::uint8_t* dst = in.prepare(kReadChunk);
      int rc, err;
      {
        std::lock_guard lock(tls_mutex_);
        ERR_clear_error();
        errno = 0;
        rc = SSL_read(ssl_, dst, static_cast<int>(kReadChunk));
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (rc > 0) {
        in.commit(static_cast<std::size_t>(rc));
        for (auto* i = intercept_.get(); i; i = i->next.get()) i->received({dst, static_cast<std::size_t>(rc)});
        total += static_cast<std::size_t>(rc);
        if (total >= 4 * kReadChunk) return total;
        continue;  // more records may be decrypted or waiting
      }
      if (err == SSL_ERROR_WANT_READ) return total;
      if (err == SSL_ERROR_WANT_WRITE) {
        want_write = true;
        return total;
      }
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
        peer_closed_ = true;
        return total;
      }
      if (!open()) throw_closed();
      if (err == SSL_ERROR_SYSCALL) {
        if (errno == ECONNRESET) peer_closed_ = true;
        throw SocketError(errno, "TLS receive");
      }
      throw TlsError("TLS receive failed: " + take_openssl_errors());
    }
  }
  // Engine steps read into one buffer per thread, so that a connection's
  // own buffer holds just what came (idle ones keep none) and a large
  // message comes in one system call.
  thread_local std::unique_ptr<std::uint8_t[]> scratch;
  if (driven_ && !scratch) scratch = std::make_unique<std::uint8_t[]>(kDrivenReadBound);
  const std::size_t chunk = driven_ ? kDrivenReadBound : kReadChunk;
  for (;;) {
    std::uint8_t* dst = driven_ ? scratch.get() : in.prepare(kReadChunk);
    const ssize_t rc = ::recv(fd_, dst, chunk, 0);
    if (rc > 0) {
      if (driven_)
        in.append({dst, static_cast<std::size_t>(rc)});
      else
        in.commit(static_cast<std::size_t>(rc));
      for (auto* i = intercept_.get(); i; i = i->next.get()) i->received({dst, static_cast<std::size_t>(rc)});
      total += static_cast<std::size_t>(rc);
      last_read_short_ = static_cast<std::size_t>(rc) < chunk && !read_to_end_;
      if (last_read_short_ || total >= (driven_ ? kDrivenReadBound : 4 * kReadChunk)) return total;
      continue;
    }
    if (rc == 0) {
      peer_closed_ = true;
      read_to_end_ = false;
      return total;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      last_read_short_ = true;
      read_to_end_ = false;
      return total;
    }
    if (!open()) throw_closed();
    const int e = errno;
    if (e == ECONNRESET) peer_closed_ = true;
    throw SocketError(e, "Receive");
  }
}

bool Connection::writable_now() {
  if (!open() || closed()) return false;
  pollfd p{fd_, POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

bool Connection::wait_fd(short events, int timeout_ms) {
  pollfd p{fd_, events, 0};
  const bool limited = timeout_ms >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  for (;;) {
    const int rc = ::poll(&p, 1, remaining_ms(limited, deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) throw SocketError(errno, "poll");
  }
}

bool Connection::check_for_data(int timeout_ms) {
  if (!open()) return false;
  if (peer_closed_ || closed_) return false;
  if (driven_) {
    // The engine read until the socket was empty; what comes later
    // brings a readiness of its own.
    if (drained_) return false;
    bool want_write = false;
    return fill_nowait(want_write) > 0;
  }
  const bool limited = timeout_ms >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  for (;;) {
    bool want_write = false;
    if (fill_nowait(want_write) > 0) return true;
    if (peer_closed_ || !open()) return false;
    const int wait = remaining_ms(limited, deadline);
    if (limited && wait == 0) return false;
    if (!wait_fd(want_write ? POLLOUT : POLLIN, wait)) return false;
  }
}

void Connection::read_bytes(std::vector<std::uint8_t>& out, std::size_t n) {
  const bool limited = read_timeout_ms_ >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? read_timeout_ms_ : 0);
  while (input_buffer().size() < n) {
    if (peer_closed_ || !open()) throw_closed();
    const int wait = remaining_ms(limited, deadline);
    if (!check_for_data(wait)) {
      if (peer_closed_ || !open()) throw_closed();
      if (driven_ || (limited && remaining_ms(limited, deadline) == 0)) throw ReadTimeout();
    }
  }
  in_.extract(out, n);
}

void Connection::read_bytes(std::string& out, std::size_t n) {
  std::vector<std::uint8_t> tmp;
  read_bytes(tmp, n);
  out.append(reinterpret_cast<const char*>(tmp.data()), tmp.size());
}

std::string Connection::read_line(std::size_t max_length) {
  const bool limited = read_timeout_ms_ >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? read_timeout_ms_ : 0);
  std::size_t scanned = 0;
  for (;;) {
    InputBuffer& in = input_buffer();
    const std::size_t lf = in.find("\n", scanned);
    if (lf != InputBuffer::npos) {
      std::size_t len = lf;
      if (len > 0 && in[len - 1] == '\r') --len;
      if (len > max_length) throw LineTooLong();
      std::string line(in.text().substr(0, len));
      in.consume(lf + 1);
      return line;
    }
    scanned = in.size();
    // Room for a CR that may still be followed by the LF.
    if (scanned > max_length + 1) throw LineTooLong();
    if (peer_closed_ || !open()) throw_closed();
    const int wait = remaining_ms(limited, deadline);
    if (!check_for_data(wait)) {
      if (peer_closed_ || !open()) throw_closed();
      if (driven_ || (limited && remaining_ms(limited, deadline) == 0)) throw ReadTimeout();
    }
  }
}

void Connection::check_for_disconnect(bool ignore_buffer) {
  if (!peer_closed_ && open() && !closed_) return;
  const bool own_buffer = reader_.load() == std::thread::id{} || is_reader();
  if (!ignore_buffer && own_buffer && !in_.empty()) return;
  throw_closed();
}

// ---------------------------------------------------------------- writing

void Connection::send_all(std::span<const std::uint8_t> bytes) {
  if (driven_) return send_driven(bytes);
  std::lock_guard wlock(write_mutex_);
  if (!open() || closed_ || fd_ < 0) throw_closed();
  for (auto* i = intercept_.get(); i; i = i->next.get()) i->sent(bytes);
  if (engine_) {
    std::vector<std::uint8_t> records;
    {
      std::lock_guard lock(engine_mutex_);
      records.swap(engine_reply_);
      engine_->encrypt(bytes, records);
    }
    return send_raw(records);
  }
  send_raw(bytes);
}

void Connection::send_raw(std::span<const std::uint8_t> bytes) {
  const int timeout = write_timeout_ms_.load();
  const bool limited = timeout > 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout : 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    short wait_for = POLLOUT;
    if (ssl_) {
      int rc, err;
      {
        std::lock_guard lock(tls_mutex_);
        ERR_clear_error();
        errno = 0;
        const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 30);
        rc = SSL_write(ssl_, bytes.data() + done, static_cast<int>(chunk));
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (rc > 0) {
        done += static_cast<std::size_t>(rc);
        if (limited) deadline = Clock::now() + std::chrono::milliseconds(timeout);
        continue;
      }
      if (err == SSL_ERROR_WANT_READ) {
        wait_for = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        if (!open()) throw_closed();
        if (err == SSL_ERROR_SYSCALL && errno != 0) throw SocketError(errno, "TLS send");
        if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) throw ClosedGracefully();
        throw TlsError("TLS send failed: " + take_openssl_errors());
      }
    } else {
      const ssize_t rc = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (rc > 0) {
        done += static_cast<std::size_t>(rc);
        if (limited) deadline = Clock::now() + std::chrono::milliseconds(timeout);
        continue;
      }
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (!open()) throw_closed();
        throw SocketError(errno, "Send");
      }
    }
    if (!open()) throw_closed();
    const int wait = remaining_ms(limited, deadline);
    if (limited && wait == 0) throw SocketError(ETIMEDOUT, "Send");
    wait_fd(wait_for, wait);
  }
}

void Connection::write(std::span<const std::uint8_t> bytes) {
  {
    std::unique_lock lock(wbuf_mutex_);
    if (wbuf_open_) {
      wbuf_.insert(wbuf_.end(), bytes.begin(), bytes.end());
      if (wbuf_threshold_ <= 0 || wbuf_.size() < static_cast<std::size_t>(wbuf_threshold_)) return;
      std::vector<std::uint8_t> out;
      out.swap(wbuf_);
      wbuf_.swap(wbuf_spare_);
      lock.unlock();
      send_gathered(out);
      return;
    }
  }
  if (!bytes.empty()) send_all(bytes);
}

void Connection::write_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  write(line);
}

void Connection::write_buffer_open(long threshold) {
  std::lock_guard lock(wbuf_mutex_);
  wbuf_open_ = true;
  wbuf_threshold_ = threshold;
}

void Connection::send_gathered(std::vector<std::uint8_t>& out) {
  if (!out.empty()) send_all(out);
  if (out.capacity() == 0 || out.capacity() > kKeepBuffer) return;
  out.clear();
  std::lock_guard lock(wbuf_mutex_);
  if (wbuf_spare_.capacity() < out.capacity()) wbuf_spare_.swap(out);
}

void Connection::write_buffer_flush() {
  std::vector<std::uint8_t> out;
  {
    std::lock_guard lock(wbuf_mutex_);
    out.swap(wbuf_);
    wbuf_.swap(wbuf_spare_);
  }
  send_gathered(out);
}

void Connection::write_buffer_close() {
  std::vector<std::uint8_t> out;
  {
    std::lock_guard lock(wbuf_mutex_);
    out.swap(wbuf_);
    wbuf_.swap(wbuf_spare_);
    wbuf_open_ = false;
  }
  send_gathered(out);
}

void Connection::trim_buffers(std::size_t keep) {
  if (reader_.load() == std::thread::id{} || is_reader()) input_buffer().shrink(keep);
  std::lock_guard lock(wbuf_mutex_);
  if (wbuf_spare_.capacity() > keep) std::vector<std::uint8_t>().swap(wbuf_spare_);
  if (wbuf_.empty() && wbuf_.capacity() > keep) std::vector<std::uint8_t>().swap(wbuf_);
}

void Connection::write_buffer_clear() {
  std::lock_guard lock(wbuf_mutex_);
  wbuf_.clear();
}

bool Connection::write_buffer_opened() const {
  std::lock_guard lock(wbuf_mutex_);
  return wbuf_open_;
}

// ---------------------------------------------------------------- state

bool Connection::connected() {
  if (closed_ || !open()) return false;
  if (!peer_closed_) return true;
  // The peer is gone; bytes it sent before still count for the reader.
  return is_reader() && !input_buffer().empty();
}

void Connection::shutdown_fd(int how) noexcept {
  std::lock_guard lock(fd_mutex_);
  if (fd_ >= 0) ::shutdown(fd_, how);
}

void Connection::notify_status(ConnectionStatus status) {
  if (on_status) on_status(status);
}

void Connection::disconnect(bool notify_peer) {
  const bool first = !disconnect_requested_.exchange(true);
  if (first && driven_) {
    if (notify_peer) {
      std::unique_lock wlock(write_mutex_, std::try_to_lock);
      if (wlock.owns_lock() && ssl_ && !closed_) {
        try {
          {
            std::lock_guard lock(tls_mutex_);
            if (SSL_is_init_finished(ssl_)) {
              ERR_clear_error();
              SSL_shutdown(ssl_);
              ERR_clear_error();
            }
          }
          take_tls_output();
          send_queued();
        } catch (...) {
        }
      }
    }
    // The engine closes the descriptor once no step of this connection runs.
    if (wake_) {
      try {
        wake_();
      } catch (...) {
      }
    }
    if (!status_raised_.exchange(true)) {
      try {
        notify_status(ConnectionStatus::Disconnected);
      } catch (...) {
      }
    }
    return;
  }
  if (first) {
    if (notify_peer) {
      // Best effort: skipped when a writer is busy (it may wait on a
      // peer that does not read).
      std::unique_lock wlock(write_mutex_, std::try_to_lock);
      if (wlock.owns_lock() && ssl_ && !closed_) {
        std::lock_guard lock(tls_mutex_);
        if (SSL_is_init_finished(ssl_)) {
          ERR_clear_error();
          SSL_shutdown(ssl_);
          ERR_clear_error();
        }
      }
    }
    if (notify_peer && engine_) {
      std::unique_lock wlock(write_mutex_, std::try_to_lock);
      if (wlock.owns_lock() && !closed_ && fd_ >= 0) {
        try {
          std::vector<std::uint8_t> alert;
          {
            std::lock_guard lock(engine_mutex_);
            alert = engine_->close_notify();
          }
          if (!alert.empty()) ::send(fd_, alert.data(), alert.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } catch (...) {
        }
      }
    }
    if (reader_.load() == std::thread::id{} || is_reader()) {
      close();
    } else {
      // Wakes the reader and any writer waiting in poll; the reader closes.
      shutdown_fd(SHUT_RDWR);
    }
    if (!status_raised_.exchange(true)) {
      try {
        notify_status(ConnectionStatus::Disconnected);
      } catch (...) {
        // A status handler's failure must not undo the disconnect.
      }
    }
  }
}

void Connection::drain_before_close() noexcept {
  int pending = 0;
  if (::ioctl(fd_, FIONREAD, &pending) != 0 || pending <= 0) return;
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(500);
  std::size_t drained = 0;
  std::uint8_t sink[4096];
  while (drained < (1u << 20)) {
    const ssize_t rc = ::recv(fd_, sink, sizeof sink, 0);
    if (rc == 0) return;
    if (rc > 0) {
      drained += static_cast<std::size_t>(rc);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    const int wait = remaining_ms(true, deadline);
    if (wait == 0) return;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, std::min(wait, 100)) <= 0 && remaining_ms(true, deadline) == 0) return;
  }
}

void Connection::close() {
  if (closed_.exchange(true)) return;
  disconnect_requested_ = true;
  if (fd_ < 0) return;
  if (driven_) {
    // Never waits on an engine thread: a FIN first when unread bytes
    // would otherwise turn the close into a reset.
    int pending = 0;
    if (::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0) {
      ::shutdown(fd_, SHUT_WR);
      std::uint8_t sink[4096];
      for (int i = 0; i < 16 && ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
      }
    }
  } else {
    drain_before_close();
  }
  shutdown_fd(SHUT_RDWR);  // wakes a writer waiting in poll
  std::scoped_lock lock(write_mutex_, tls_mutex_, fd_mutex_);
  ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------- driven

namespace {
constexpr int kDrivenWriteTimeoutMs = 60000;  // when no write time-out is set

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}
}  // namespace

void Connection::set_driven(std::function<void()> wake, std::size_t queue_limit) {
  wake_ = std::move(wake);
  queue_limit_ = queue_limit;
  driven_ = true;
}

void Connection::start_tls_driven(std::shared_ptr<TlsContext> context) {
  if (ssl_) throw TlsError("TLS already started on this connection");
  ERR_clear_error();
  SSL* ssl = SSL_new(context->native());
  BIO* r = BIO_new(BIO_s_mem());
  BIO* w = BIO_new(BIO_s_mem());
  if (!ssl || !r || !w) {
    if (ssl) SSL_free(ssl);
    if (r) BIO_free(r);
    if (w) BIO_free(w);
    throw TlsError("Could not create TLS session: " + take_openssl_errors());
  }
  BIO_set_mem_eof_return(r, -1);  // empty means "more to come", not end of stream
  SSL_set_bio(ssl, r, w);         // the session owns both
  SSL_set_accept_state(ssl);
  std::scoped_lock lock(write_mutex_, tls_mutex_);
  ssl_ = ssl;
  rbio_ = r;
  wbio_ = w;
  tls_context_ = std::move(context);
}

bool Connection::tls_handshaking() const { return ssl_ && !SSL_is_init_finished(ssl_); }

std::size_t Connection::pump_input(bool to_end) {
  bool want_write = false;
  if (to_end) read_to_end_ = true;
  drained_ = false;
  const std::size_t n = fill_nowait(want_write);
  drained_ = last_read_short_ || tls_eof_ || peer_closed_;
  return n;
}

void Connection::take_tls_output() {
  if (!wbio_) return;
  BIO* w = static_cast<BIO*>(wbio_);
  const std::size_t pending = BIO_ctrl_pending(w);
  if (pending == 0) return;
  const std::size_t old = out_.size();
  out_.resize(old + pending);
  const int got = BIO_read(w, out_.data() + old, static_cast<int>(pending));
  out_.resize(old + static_cast<std::size_t>(std::max(got, 0)));
}

bool Connection::send_queued() {
  while (out_sent_ < out_.size()) {
    const ssize_t rc = ::send(fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc > 0) {
      out_sent_ += static_cast<std::size_t>(rc);
      out_since_ms_ = now_ms();  // progress: the time-out starts again
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (!open()) throw_closed();
    throw SocketError(rc < 0 ? errno : EPIPE, "Send");
  }
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
    if (out_.capacity() > kKeepBuffer) std::vector<std::uint8_t>().swap(out_);
    out_pending_ = false;
    return true;
  }
  if (!out_pending_) {
    out_since_ms_ = now_ms();
    out_pending_ = true;
  }
  if (out_sent_ >= 65536 && out_sent_ * 2 >= out_.size()) {
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_sent_));
    out_sent_ = 0;
  }
  return false;
}

void Connection::send_driven(std::span<const std::uint8_t> bytes) {
  bool wake = false;
  bool over = false;
  {
    std::lock_guard wlock(write_mutex_);
    if (!open() || closed_ || fd_ < 0) throw_closed();
    for (auto* i = intercept_.get(); i; i = i->next.get()) i->sent(bytes);
    const bool was_pending = out_pending_.load();
    if (ssl_) {
      std::size_t done = 0;
      {
        std::lock_guard lock(tls_mutex_);
        while (done < bytes.size()) {
          ERR_clear_error();
          const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 30);
          const int rc = SSL_write(ssl_, bytes.data() + done, static_cast<int>(chunk));
          if (rc <= 0) throw TlsError("TLS send failed: " + take_openssl_errors());
          done += static_cast<std::size_t>(rc);
        }
      }
      take_tls_output();
    } else if (out_.empty()) {
      // Nothing queued: straight from the caller's bytes, the rest kept.
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t rc = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (rc > 0) {
          done += static_cast<std::size_t>(rc);
          continue;
        }
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (!open()) throw_closed();
        throw SocketError(rc < 0 ? errno : EPIPE, "Send");
      }
      out_.insert(out_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end());
    } else {
      out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    if (!send_queued()) {
      over = queue_limit_ > 0 && out_.size() - out_sent_ > queue_limit_;
      wake = !was_pending;
    }
  }
  if (over) {
    disconnect(false);
    throw SocketError(ENOBUFS, "Send queue over its bound");
  }
  if (wake && wake_) wake_();
}

bool Connection::flush_output() {
  std::lock_guard wlock(write_mutex_);
  if (closed_ || fd_ < 0) return true;
  return send_queued();
}

bool Connection::output_overdue() const {
  if (!out_pending_) return false;
  const int limit = write_timeout_ms_.load() > 0 ? write_timeout_ms_.load() : kDrivenWriteTimeoutMs;
  return now_ms() - out_since_ms_.load() > limit;
}

void Connection::set_wake_at(std::chrono::steady_clock::time_point when) noexcept {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  wake_at_ms_ = std::max(ms, 1LL);
}

bool Connection::wake_due() const noexcept {
  const long long at = wake_at_ms_.load();
  return at != 0 && now_ms() >= at;
}

void Connection::request_step() {
  if (wake_) wake_();
}

std::size_t Connection::fill_tls_driven(InputBuffer& in) {
  std::lock_guard wlock(write_mutex_);
  BIO* r = static_cast<BIO*>(rbio_);
  std::size_t raw = 0;
  std::uint8_t chunk[kReadChunk];
  while (!tls_eof_ && raw < kDrivenReadBound) {
    const ssize_t rc = ::recv(fd_, chunk, sizeof chunk, 0);
    last_read_short_ = false;
    if (rc > 0) {
      BIO_write(r, chunk, static_cast<int>(rc));
      raw += static_cast<std::size_t>(rc);
      if (static_cast<std::size_t>(rc) < sizeof chunk && !read_to_end_) {
        last_read_short_ = true;
        break;
      }
      continue;
    }
    if (rc == 0) {
      tls_eof_ = true;
      read_to_end_ = false;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      last_read_short_ = true;
      read_to_end_ = false;
      break;
    }
    if (!open()) throw_closed();
    const int e = errno;
    if (e == ECONNRESET) peer_closed_ = true;
    throw SocketError(e, "Receive");
  }
  std::size_t total = 0;
  {
    std::lock_guard lock(tls_mutex_);
    if (!SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      const int rc = SSL_do_handshake(ssl_);
      if (rc != 1) {
        const int err = SSL_get_error(ssl_, rc);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          take_tls_output();  // the alert, if any
          try {
            send_queued();
          } catch (...) {
          }
          if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
            peer_closed_ = true;
            throw ClosedGracefully();
          }
          std::string reason = take_openssl_errors();
          const long verify = SSL_get_verify_result(ssl_);
          if (verify != X509_V_OK) reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
          throw TlsError("TLS handshake failed: " + reason);
        }
        if (tls_eof_) peer_closed_ = true;
      }
    }
    while (SSL_is_init_finished(ssl_)) {
      std::uint8_t* dst = in.prepare(kReadChunk);
      ERR_clear_error();
      const int rc = SSL_read(ssl_, dst, static_cast<int>(kReadChunk));
      if (rc > 0) {
        in.commit(static_cast<std::size_t>(rc));  // appended to the bytes waiting
        for (auto* i = intercept_.get(); i; i = i->next.get()) i->received({dst, static_cast<std::size_t>(rc)});
        total += static_cast<std::size_t>(rc);
        continue;
      }
      const int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (tls_eof_) peer_closed_ = true;  // a record cut off by the peer's close
        break;
      }
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        peer_closed_ = true;
        break;
      }
      throw TlsError("TLS receive failed: " + take_openssl_errors());
    }
  }
  take_tls_output();
  send_queued();
  return total;
}

// ---------------------------------------------------------------- engine

std::size_t Connection::fill_engine(InputBuffer& in) {
  std::size_t total = 0;
  std::uint8_t chunk[kReadChunk];
  std::vector<std::uint8_t> reply;
  for (;;) {
    const ssize_t rc = ::recv(fd_, chunk, sizeof chunk, 0);
    if (rc > 0) {
      const std::size_t before = in.size();
      bool more;
      {
        std::lock_guard lock(engine_mutex_);
        more = engine_->received({chunk, static_cast<std::size_t>(rc)}, in, reply);
      }
      const std::size_t got = in.size() - before;
      if (got > 0) {
        const std::uint8_t* p = in.view().data() + before;
        for (auto* i = intercept_.get(); i; i = i->next.get()) i->received({p, got});
      }
      total += got;
      if (!reply.empty()) {
        // Sent now unless a writer is busy; then its next write carries it.
        std::unique_lock wlock(write_mutex_, std::try_to_lock);
        if (wlock.owns_lock()) {
          std::vector<std::uint8_t> out;
          {
            std::lock_guard lock(engine_mutex_);
            out.swap(engine_reply_);
          }
          out.insert(out.end(), reply.begin(), reply.end());
          send_raw(out);
        } else {
          std::lock_guard lock(engine_mutex_);
          engine_reply_.insert(engine_reply_.end(), reply.begin(), reply.end());
        }
        reply.clear();
      }
      if (!more) {
        peer_closed_ = true;
        return total;
      }
      if (static_cast<std::size_t>(rc) < sizeof chunk || total >= 4 * kReadChunk) return total;
      continue;
    }
    if (rc == 0) {
      peer_closed_ = true;
      return total;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return total;
    if (!open()) throw_closed();
    const int e = errno;
    if (e == ECONNRESET) peer_closed_ = true;
    throw SocketError(e, "Receive");
  }
}

// ---------------------------------------------------------------- options

void Connection::set_option(int level, int name, int value) {
  std::lock_guard lock(fd_mutex_);
  if (fd_ < 0) throw ClosedSocket();
  if (::setsockopt(fd_, level, name, &value, sizeof value) != 0) throw SocketError(errno, "setsockopt");
}

void Connection::set_no_delay(bool on) { set_option(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

void Connection::set_keep_alive(bool on, int time_ms, int interval_ms) {
  set_option(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
  if (!on) return;
  set_option(IPPROTO_TCP, TCP_KEEPIDLE, std::max(1, time_ms / 1000));
  set_option(IPPROTO_TCP, TCP_KEEPINTVL, std::max(1, interval_ms / 1000));
}

void Connection::set_linger(int seconds) {
  if (seconds < 0) return;
  linger l{1, seconds};
  std::lock_guard lock(fd_mutex_);
  if (fd_ < 0) throw ClosedSocket();
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) throw SocketError(errno, "setsockopt");
}

}  // namespace plat
