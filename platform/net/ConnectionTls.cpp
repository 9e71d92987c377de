// Connection's TLS: handshake over a socket BIO or an engine, and what it reports.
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

#include "platform/net/ConnectionInternal.h"

namespace plat {

using namespace connection_detail;

namespace {

// A socket BIO whose sends carry MSG_NOSIGNAL, so a peer that went away
// gives EPIPE instead of killing the process with SIGPIPE. Its calls never
// wait (MSG_DONTWAIT), whatever mode the descriptor is in.
int bio_write(BIO* b, const char* data, int len) {
  // start_tls packs the descriptor itself into the BIO's data pointer, so nothing is allocated and
  // the BIO owns nothing.
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t rc = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  // The retry flag makes OpenSSL report WANT_WRITE, which the handshake loop answers by polling;
  // without it a full socket would look like a fatal error.
  if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(rc);
}

int bio_read(BIO* b, char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t rc = ::recv(fd, data, static_cast<std::size_t>(len), MSG_DONTWAIT);
  // Asking for 16384 bytes and getting 500 sets this; a full read or a failed one (rc is -1)
  // clears it, since neither is a short receive.
  tls_socket_read_short = rc >= 0 && rc < len;
  if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  // Clearing the retry flags leaves this flag set, so bio_ctrl can still answer BIO_CTRL_EOF after
  // the read returned.
  if (rc == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(rc);
}

int bio_puts(BIO* b, const char* s) { return bio_write(b, s, static_cast<int>(std::strlen(s))); }

long bio_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      // Nothing is buffered here, so a flush has nothing to do, but it must report success:
      // OpenSSL flushes during the handshake and takes 0 as not yet done.
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  // OpenSSL refuses to read or write a BIO that is not marked initialised. No destroy callback is
  // set, so freeing the BIO leaves the descriptor open.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  // Built once, on first use, and shared by all sessions; the language makes this initialisation
  // safe between threads.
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

// ---------------------------------------------------------------- TLS

void Connection::start_tls(std::shared_ptr<TlsContext> context, const std::string& host_name, int timeout_ms) {
  // Sets up the session, publishes it in ssl_, then steps the handshake and polls between steps
  // until it is done, fails or runs out of time. A failed handshake leaves ssl_ set, so a second
  // call on the same connection throws.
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
  // Records come in one receive instead of header and body apart. Every
  // read drains the session until it wants the socket, so nothing read
  // ahead waits unseen while a reader polls.
  SSL_set_read_ahead(ssl, 1);
  if (context->server()) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    // The server name extension carries DNS names only, so an IP literal is not sent. The
    // certificate check below likewise matches a literal against IP entries and a name against
    // host names.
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
  // A time-out of 0 or less means no limit. The deadline is fixed once, so it bounds the whole
  // handshake and not each wait.
  const bool limited = timeout_ms > 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  for (;;) {
    int rc, err;
    {
      // The lock covers one step and its SSL_get_error, which must see the session as that step
      // left it. It is released before wait_fd, so a close need not wait for a silent peer.
      std::lock_guard lock(tls_mutex_);
      ERR_clear_error();
      // SSL_get_error also looks at this thread's error queue, and the branches below read errno;
      // leftovers from earlier calls would pass for this step's failure.
      errno = 0;
      rc = SSL_do_handshake(ssl_);
      err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    }
    if (rc == 1) return;
    // A close from another thread can make the step fail in odd ways, so it is reported as a close
    // and not as a TLS error.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE && !open()) throw_closed();
    short events;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0)) {
      // The stream ended with neither a system error nor a queued TLS error, so it counts as the
      // peer's close.
      peer_closed_ = true;
      throw ClosedGracefully();
    } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
      throw SocketError(errno, "TLS handshake");
    } else {
      std::string reason = take_openssl_errors();
      // A rejected certificate leaves its cause in the verify result, which says more than the
      // queued errors alone.
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      throw TlsError("TLS handshake failed: " + reason);
    }
    if (!open()) throw_closed();
    // This is -1 without a limit. Part milliseconds are cut off, so 0.6 ms left gives 0 and counts
    // as timed out.
    const int wait = remaining_ms(limited, deadline);
    if (limited && wait == 0) throw TlsError("TLS handshake timed out after " + std::to_string(timeout_ms) + " ms");
    wait_fd(events, wait);
  }
}

// Unlike start_tls, this runs the whole handshake first and sets engine_ only once it succeeded.
// The Io object lives on this stack frame, so the engine may use it only during handshake().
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
      // The engine's bytes are finished records, so they go out raw. The mutex is held for this
      // send only, not while receive waits.
      c.send_raw(bytes);
    }
    std::size_t receive(std::uint8_t* dst, std::size_t capacity) override {
      for (;;) {
        if (!c.open() || c.closed_ || c.fd_ < 0) c.throw_closed();
        const ssize_t rc = ::recv(c.fd_, dst, capacity, MSG_DONTWAIT);
        if (rc > 0) {
          // Each interceptor in the chain sees the bytes as they came off the wire, before the
          // engine does.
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
  // The empty input makes the engine work through what it already holds: plaintext goes to the
  // input buffer, answers to reply. False marks the peer's end.
  if (!engine->received({}, input_buffer(), reply)) peer_closed_ = true;
  engine_ = std::move(engine);
  // Still under write_mutex_, so no writer that takes it can put a record ahead of this reply.
  if (!reply.empty()) send_raw(reply);
}

std::string Connection::alpn_protocol() const {
  if (engine_) return engine_->alpn_protocol();
  if (!ssl_) return {};
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(ssl_, &p, &n);
  // The protocol name comes with a length and no terminating NUL; the pointer stays null when none
  // was agreed.
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string Connection::tls_version() const {
  if (engine_) return engine_->version();
  return ssl_ ? SSL_get_version(ssl_) : std::string();
}

std::string Connection::server_name() const {
  // A connection run by an engine has no ssl_, so it gives an empty name here.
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

// Server side over two memory BIOs: no socket is touched and no handshake step runs here, so
// tls_handshaking() is true on return.
void Connection::start_tls_driven(std::shared_ptr<TlsContext> context) {
  if (ssl_) throw TlsError("TLS already started on this connection");
  ERR_clear_error();
  SSL* ssl = SSL_new(context->native());
  BIO* r = BIO_new(BIO_s_mem());
  BIO* w = BIO_new(BIO_s_mem());
  // The session owns the BIOs only after SSL_set_bio, so until then each piece that was created is
  // freed by itself.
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
  // Both pointers are borrowed from the session and are valid only as long as it is.
  rbio_ = r;
  wbio_ = w;
  tls_context_ = std::move(context);
}

bool Connection::tls_handshaking() const { return ssl_ && !SSL_is_init_finished(ssl_); }

}  // namespace plat
