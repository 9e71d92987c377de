// Connection run by an I/O engine: queued output, wake-ups, reads without waiting.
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

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>

#include "platform/net/ConnectionInternal.h"

namespace plat {

using namespace connection_detail;

// ---------------------------------------------------------------- driven

namespace {
// Sends and receives on a connection without blocking on a full or empty socket. Outgoing bytes
// the socket does not take wait in out_, and wake_ runs when a send leaves output pending where
// none was before. flush_output then carries on through send_queued. With TLS, SSL_write and
// SSL_read leave records in a BIO, which take_tls_output moves to out_, so send order is kept only
// while write_mutex_ is held; tls_mutex_ is taken inside it. Closing runs through repeated
// linger_round calls.
constexpr int kDrivenWriteTimeoutMs = 60000;  // when no write time-out is set

// Counts on the clock whose time points set_wake_at also takes, so stored wake times, deadlines
// and out_since_ms_ can be compared directly. It says nothing about the time of day.
long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}
}  // namespace

// A queue_limit of 0 means no bound, and wake may be empty, since callers test it first.
void Connection::set_driven(std::function<void()> wake, std::size_t queue_limit) {
  wake_ = std::move(wake);
  queue_limit_ = queue_limit;
  driven_ = true;
}

std::size_t Connection::pump_input(bool to_end) {
  bool want_write = false;
  if (to_end) read_to_end_ = true;
  // Stays false if fill_nowait throws. False after a normal return means the read stopped at a
  // bound with input possibly left, so the caller has to pump again.
  drained_ = false;
  const std::size_t n = fill_nowait(want_write);
  drained_ = last_read_short_ || tls_eof_ || peer_closed_;
  return n;
}

bool Connection::read_in_place(int timeout_ms) {
  if (!driven_) return check_for_data(timeout_ms);
  if (!open() || peer_closed_ || closed_) return false;
  if (pump_input() > 0) return true;
  if (peer_closed_ || !open()) return false;
  // A negative time-out becomes 0, a single poll without waiting.
  if (!wait_fd(POLLIN, std::max(timeout_ms, 0))) return false;
  // Can be false before the time-out is up: with TLS, the bytes that ended the wait may be only
  // part of a record, or handshake data.
  return pump_input() > 0;
}

// Appends encrypted records to out_, so the caller must hold write_mutex_. Without a write BIO it
// does nothing, which lets linger_round call it for plain connections too.
void Connection::take_tls_output() {
  if (!wbio_) return;
  BIO* w = static_cast<BIO*>(wbio_);
  const std::size_t pending = BIO_ctrl_pending(w);
  if (pending == 0) return;
  const std::size_t old = out_.size();
  out_.resize(old + pending);
  const int got = BIO_read(w, out_.data() + old, static_cast<int>(pending));
  // Trims to what was really read: with 100 bytes queued and 40 pending, a full read leaves 140
  // and a failed one (-1) leaves 100.
  out_.resize(old + static_cast<std::size_t>(std::max(got, 0)));
}

// Returns true once the queue is empty and false if the socket is full with bytes left; other
// failures throw. The caller holds write_mutex_.
bool Connection::send_queued() {
  while (out_sent_ < out_.size()) {
    // MSG_NOSIGNAL turns a broken pipe into an EPIPE error here instead of a SIGPIPE that could
    // end the process.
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
    // clear() keeps the capacity, so one large burst would otherwise hold its memory for as long
    // as the connection lives.
    if (out_.capacity() > kKeepBuffer) std::vector<std::uint8_t>().swap(out_);
    out_pending_ = false;
    return true;
  }
  if (!out_pending_) {
    // Set before out_pending_, because output_overdue reads both without the lock and must not
    // pair a new pending state with an old time.
    out_since_ms_ = now_ms();
    out_pending_ = true;
  }
  // Drops the sent front only when it is at least half the buffer, so no more bytes are moved than
  // were sent. With 70000 of 120000 sent, 50000 move down; with 70000 of 200000, nothing moves
  // yet.
  if (out_sent_ >= 65536 && out_sent_ * 2 >= out_.size()) {
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_sent_));
    out_sent_ = 0;
  }
  return false;
}

// Returns once the bytes are sent or copied into out_, so the caller may reuse its buffer at once.
void Connection::send_driven(std::span<const std::uint8_t> bytes) {
  bool wake = false;
  bool over = false;
  {
    std::lock_guard wlock(write_mutex_);
    if (!open() || closed_ || fd_ < 0) throw_closed();
    // Interceptors see the plain bytes before encryption, and see them even if the socket takes
    // none now.
    for (auto* i = intercept_.get(); i; i = i->next.get()) i->sent(bytes);
    // Read before sending, so that wake_ runs only when output goes from idle to pending and not
    // for every message added to a backlog.
    const bool was_pending = out_pending_.load();
    if (ssl_) {
      std::size_t done = 0;
      {
        std::lock_guard lock(tls_mutex_);
        while (done < bytes.size()) {
          ERR_clear_error();
          // SSL_write takes an int length, so larger input is cut: 3 GiB goes in three calls.
          const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 30);
          const int rc = SSL_write(ssl_, bytes.data() + done, static_cast<int>(chunk));
          if (rc <= 0) throw TlsError("TLS send failed: " + take_openssl_errors());
          done += static_cast<std::size_t>(rc);
        }
      }
      take_tls_output();
    } else if (out_.empty()) {
      // Nothing queued: straight from the caller's bytes, the rest kept.
      const std::size_t done = send_parts_nowait({}, bytes);
      if (done == bytes.size()) return;  // all out, nothing was queued
      out_.insert(out_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end());
    } else {
      out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    if (!send_queued()) {
      // Counts only unsent bytes, after the socket took what it could. Exactly the limit is still
      // allowed.
      over = queue_limit_ > 0 && out_.size() - out_sent_ > queue_limit_;
      wake = !was_pending;
    }
  }
  if (over) {
    // The whole connection is dropped, not just this message, as part of it may already be on the
    // wire. This runs after write_mutex_ is released, as does wake_ below.
    disconnect(false);
    throw SocketError(ENOBUFS, "Send queue over its bound");
  }
  if (wake && wake_) wake_();
}

// Has no TLS step and no interceptor call of its own: the bytes are queued as given, so a
// connection with ssl_ set needs send_driven.
void Connection::send_driven_parts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  bool wake = false;
  bool over = false;
  {
    std::lock_guard wlock(write_mutex_);
    if (!open() || closed_ || fd_ < 0) throw_closed();
    const bool was_pending = out_pending_.load();
    // Nothing queued: one gathered send straight from the caller's bytes.
    const std::size_t done = out_.empty() ? send_parts_nowait(head, body) : 0;
    if (done == head.size() + body.size()) return;  // all out, nothing was queued
    if (done < head.size()) out_.insert(out_.end(), head.begin() + static_cast<std::ptrdiff_t>(done), head.end());
    // With a head of 10 and a body of 100, done = 4 queues 6 head bytes and the whole body; done =
    // 30 queues the body from offset 20.
    const std::size_t from = done > head.size() ? done - head.size() : 0;
    out_.insert(out_.end(), body.begin() + static_cast<std::ptrdiff_t>(from), body.end());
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
  // A closed connection counts as flushed, so the caller does not wait for room that will never
  // come.
  if (closed_ || fd_ < 0) return true;
  return send_queued();
}

// Measures time since the last progress, not since queueing, so a slow peer that keeps taking
// bytes is not overdue.
bool Connection::output_overdue() const {
  if (!out_pending_) return false;
  const int limit = write_timeout_ms_.load() > 0 ? write_timeout_ms_.load() : kDrivenWriteTimeoutMs;
  return now_ms() - out_since_ms_.load() > limit;
}

void Connection::set_wake_at(std::chrono::steady_clock::time_point when) noexcept {
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // 0 stands for "no wake time" in wake_due, so the earliest value stored is 1.
  wake_at_ms_ = std::max(ms, 1LL);
}

bool Connection::wake_due() const noexcept {
  const long long at = wake_at_ms_.load();
  return at != 0 && now_ms() >= at;
}

void Connection::request_step() {
  if (wake_) wake_();
}

// One step of a graceful close; true asks for another round, false means lingering is over. Our
// last bytes go out first, then the FIN, while input is read and dropped, since closing with
// unread input can cause a reset that costs the peer those last bytes.
bool Connection::linger_round() {
  if (!graceful_close_ || closed_ || fd_ < 0) return false;
  const long long now = now_ms();
  // Set in the first round only, so later rounds do not extend the deadline.
  if (linger_until_ms_ == 0) linger_until_ms_ = now + kLingerMs;
  if (now >= linger_until_ms_) return false;
  bool flushed = false;
  {
    std::lock_guard wlock(write_mutex_);
    try {
      if (ssl_ && !linger_shut_) tls_close_alert();  // goes out after what is queued
      take_tls_output();
      flushed = send_queued();
    } catch (...) {
      return false;
    }
  }
  if (flushed && peer_closed_) return false;  // nothing more comes that could draw a reset
  // The FIN has to follow the queued bytes, so it waits for a full flush and is sent once.
  if (flushed && !linger_shut_) {
    linger_shut_ = true;
    shutdown_fd(SHUT_WR);
  }
  // What the peer sends meanwhile is dropped, also while our last bytes
  // wait for room.
  std::uint8_t sink[kReadChunk];
  std::size_t round = 0;
  while (!peer_closed_ && round < kDrivenReadBound) {
    const ssize_t rc = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
    if (rc > 0) {
      round += static_cast<std::size_t>(rc);
      // round bounds this call, while lingered_ adds up over all rounds and ends the linger
      // against a peer that keeps sending.
      lingered_ += static_cast<std::size_t>(rc);
      if (lingered_ >= kLingerBytes) return false;
      continue;
    }
    if (rc == 0) {
      peer_closed_ = true;
      // With output still queued, the peer may have closed only its sending side, so the rounds go
      // on until the flush is done.
      if (flushed) return false;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return false;
  }
  // Bytes left behind by the bound bring no new readiness (edge-triggered).
  if (round >= kDrivenReadBound) request_step();
  // Readiness (bytes, the peer's FIN, room to send) or this wake time
  // brings the next round.
  set_wake_at(Clock::time_point(std::chrono::milliseconds(linger_until_ms_)));
  return true;
}

std::size_t Connection::fill_tls_driven(InputBuffer& in) {
  // Held throughout, because the handshake and SSL_read can produce records of their own that must
  // enter out_ in order with those of senders.
  std::lock_guard wlock(write_mutex_);
  BIO* r = static_cast<BIO*>(rbio_);
  std::size_t raw = 0;
  std::uint8_t chunk[kReadChunk];
  while (!tls_eof_ && raw < kDrivenReadBound) {
    const ssize_t rc = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    last_read_short_ = false;
    if (rc > 0) {
      BIO_write(r, chunk, static_cast<int>(rc));
      raw += static_cast<std::size_t>(rc);
      // A short read means the socket was empty just then, which saves a recv that would end in
      // EAGAIN. With read_to_end_ set, reading goes on to EAGAIN, the end or the bound.
      if (static_cast<std::size_t>(rc) < sizeof chunk && !read_to_end_) {
        last_read_short_ = true;
        break;
      }
      continue;
    }
    if (rc == 0) {
      // Not yet peer_closed_: records already received still have to be decrypted and handed over
      // first.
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
        // Wanting more input is normal between handshake flights; the next call carries on from
        // there.
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          take_tls_output();  // the alert, if any
          try {
            // A failed send is ignored so that the handshake error is the one reported.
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
    // Skipped until the handshake is done, but data that came with its last flight is read in this
    // same call.
    while (SSL_is_init_finished(ssl_)) {
      std::uint8_t* dst = in.prepare(kReadChunk);
      ERR_clear_error();
      const int rc = SSL_read(ssl_, dst, static_cast<int>(kReadChunk));
      if (rc > 0) {
        in.commit(static_cast<std::size_t>(rc));  // appended to the bytes waiting
        for (auto* i = intercept_.get(); i; i = i->next.get()) i->received({dst, static_cast<std::size_t>(rc)});
        total += static_cast<std::size_t>(rc);
        if (BIO_ctrl_pending(r) == 0 && !SSL_has_pending(ssl_)) {
          // Every byte received is decrypted: another read would only ask
          // for more.
          if (tls_eof_) peer_closed_ = true;
          break;
        }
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
  // Sends handshake replies and whatever else the reads produced. What does not fit stays in out_
  // for flush_output.
  take_tls_output();
  send_queued();
  // Counts decrypted bytes, so it can be 0 although the handshake moved on.
  return total;
}

// ---------------------------------------------------------------- engine

std::size_t Connection::fill_engine(InputBuffer& in) {
  // Passes raw socket bytes to engine_, which appends its output to in and puts anything to be
  // sent back in reply.
  std::size_t total = 0;
  std::uint8_t chunk[kReadChunk];
  std::vector<std::uint8_t> reply;
  for (;;) {
    const ssize_t rc = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (rc > 0) {
      const std::size_t before = in.size();
      bool more;
      {
        std::lock_guard lock(engine_mutex_);
        more = engine_->received({chunk, static_cast<std::size_t>(rc)}, in, reply);
      }
      const std::size_t got = in.size() - before;
      if (got > 0) {
        // Taken after the call, because appending may have moved the buffer.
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
            // Replies left from earlier reads go out ahead of the new one, keeping their order.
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
      // total counts what the engine delivered, not raw bytes, so full chunks that yield nothing
      // do not bring the loop nearer its bound.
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

}  // namespace plat
