/*
 * Carries bytes between one socket and its callers, either plain, through OpenSSL or through a
 * caller's engine, with the path chosen from driven_, ssl_ and engine_. Reads go from
 * check_for_data() through a fill function into in_, from which read_bytes() and read_line() take;
 * writes pass the optional gather buffer wbuf_ on their way to send_all() and send_raw(). Threads
 * meet in the atomic flags peer_closed_, disconnect_requested_ and closed_ and in separate locks,
 * of which write_mutex_ may be held across waits. Ending runs from disconnect() to close(), which
 * drains, wakes a waiting writer and then gives up the descriptor.
 */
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
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>

#include "platform/net/ConnectionInternal.h"

namespace plat {

using namespace connection_detail;

// Errors of these calls are not reported: a failed address lookup just leaves the endpoint at its
// defaults (empty ip, port 0).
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

Connection::Connection(int fd, const sockaddr_storage& peer, const Endpoint* local) : fd_(fd) {
  peer_ = endpoint_of(peer);
  // An accepted connection usually has its first bytes waiting already.
  probe_first_read_ = true;
  // With the local address given, the constructor makes no system call at all.
  if (local) {
    local_ = *local;
    return;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = endpoint_of(ss);
}

Connection::~Connection() {
  // The waiter was enrolled with this descriptor, so it leaves the turn-taking before the number
  // is closed and can be reused.
  ReadyOrder::withdraw(ready_order_);
  if (fd_ >= 0) ::close(fd_);
  // The session is freed here and not in close(), so a thread that takes tls_mutex_ after a close
  // still finds a valid object.
  if (ssl_) SSL_free(ssl_);
}

// ---------------------------------------------------------------- reading

void Connection::set_reader() noexcept {
  // An engine sets it before every step: no locked write when it is unchanged.
  const auto self = std::this_thread::get_id();
  if (reader_.load(std::memory_order_relaxed) != self) reader_.store(self);
}

// Also false when no reader was declared, since a running thread's id never equals the default id;
// callers that allow for this case test for the default id as well.
bool Connection::is_reader() const noexcept { return reader_.load() == std::this_thread::get_id(); }

void Connection::take_clear_request() noexcept {
  // The flag is taken down before the buffer is emptied: a request that arrives during clear()
  // stays set and is served at the next use.
  if (clear_requested_.exchange(false)) in_.clear();
}

void Connection::clear_input() {
  // A default id means that no reader was declared, and the caller may then touch the buffer
  // itself.
  if (reader_.load() == std::thread::id{} || is_reader())
    in_.clear();
  else
    clear_requested_ = true;
}

[[noreturn]] void Connection::throw_closed() const {
  // Our own disconnect wins over a peer close. close() sets disconnect_requested_ too, so after
  // either of them the caller gets ClosedSocket.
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
  // The order of these tests matters: a driven OpenSSL session has its own fill function and must
  // not reach the SSL_read loop below, which reports want_write and leaves the waiting to its
  // caller.
  if (driven_ && ssl_) return fill_tls_driven(in);
  if (engine_) return fill_engine(in);
  if (ssl_) {
    tls_read_dry_ = false;
    for (;;) {
      std::uint8_t* dst = in.prepare(kReadChunk);
      int rc, err;
      bool drained;
      {
        std::lock_guard lock(tls_mutex_);
        // SSL_get_error looks at the thread's error queue, so an old entry would make it misjudge
        // this call. errno is zeroed for the same reason: below, SSL_ERROR_SYSCALL with errno 0 is
        // taken as end of stream.
        ERR_clear_error();
        errno = 0;
        // Reset here so that a true value after SSL_read belongs to this call.
        tls_socket_read_short = false;
        rc = SSL_read(ssl_, dst, static_cast<int>(kReadChunk));
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        // Worked out under the lock because SSL_has_pending reads the session that a writer may be
        // using.
        drained = rc > 0 && tls_socket_read_short && !SSL_has_pending(ssl_);
      }
      if (rc > 0) {
        in.commit(static_cast<std::size_t>(rc));
        // Intercepts see the decrypted bytes, one call for each successful read.
        for (auto* i = intercept_.get(); i; i = i->next.get()) i->received({dst, static_cast<std::size_t>(rc)});
        total += static_cast<std::size_t>(rc);
        if (drained) {
          // The socket gave less than asked and nothing waits decrypted or
          // undecrypted: another read would only find it empty.
          tls_read_dry_ = true;
          return total;
        }
        // Bounds one call when a peer sends without pause. tls_read_dry_ stays false, so the next
        // check_for_data() reads before it waits.
        if (total >= 4 * kReadChunk) return total;
        continue;  // more records may be decrypted or waiting
      }
      if (err == SSL_ERROR_WANT_READ) {
        tls_read_dry_ = true;  // nothing decrypted is left behind: the socket tells when more comes
        return total;
      }
      if (err == SSL_ERROR_WANT_WRITE) {
        want_write = true;
        return total;
      }
      // The peer's close alert and an end of stream without one are treated alike. Bytes read
      // earlier in this call are still returned; the flag tells the caller that no more follow.
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
        peer_closed_ = true;
        return total;
      }
      // A disconnect() on another thread shuts the socket down and can make this read fail; that
      // is reported as our own close, not as a socket error.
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
  // Allocated at the thread's first driven read and then shared by the connections that thread
  // serves, one read at a time.
  if (driven_ && !scratch) {
    scratch = std::make_unique<std::uint8_t[]>(kDrivenReadBound);
    // The buffers its connections empty go round on this thread.
    InputBuffer::keep_thread_spare();
  }
  const std::size_t chunk = driven_ ? kDrivenReadBound : kReadChunk;
  for (;;) {
    std::uint8_t* dst = driven_ ? scratch.get() : in.prepare(kReadChunk);
    const ssize_t rc = ::recv(fd_, dst, chunk, MSG_DONTWAIT);
    if (rc > 0) {
      if (driven_)
        in.append({dst, static_cast<std::size_t>(rc)});
      else
        in.commit(static_cast<std::size_t>(rc));
      for (auto* i = intercept_.get(); i; i = i->next.get()) i->received({dst, static_cast<std::size_t>(rc)});
      total += static_cast<std::size_t>(rc);
      // A read that did not fill its chunk emptied the socket, unless read_to_end_ asks to go on
      // to the end of stream. A driven read that does fill its chunk meets the bound on the next
      // line at once, so it returns with last_read_short_ false: more may be waiting.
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
      // Nothing is left in the socket, which counts like a short read and also ends a read to the
      // end.
      last_read_short_ = true;
      read_to_end_ = false;
      return total;
    }
    if (!open()) throw_closed();
    const int e = errno;
    // Later calls then find the connection ended by the peer; only this one reports the reset with
    // its errno.
    if (e == ECONNRESET) peer_closed_ = true;
    throw SocketError(e, "Receive");
  }
}

bool Connection::writable_now() {
  if (!open() || closed()) return false;
  pollfd p{fd_, POLLOUT, 0};
  // poll can report POLLOUT together with an error or hang-up, when a send would fail; that counts
  // as not writable.
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
}

// Waits for the events and answers true for an error or hang-up as well, because poll reports
// those unasked; the socket call that follows then yields the actual error. The deadline is fixed
// once, so interrupted polls do not lengthen the wait.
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

void Connection::set_receive_wait(int timeout_ms) {
  // 0 stands for "no limit" both here and in SO_RCVTIMEO.
  const int ms = timeout_ms < 0 ? 0 : timeout_ms;
  // Spares a system call when consecutive waits have the same length. The value is remembered only
  // after setsockopt succeeded, so a failed change is tried again next time.
  if (ms == receive_wait_ms_) return;
  // 2500 ms becomes 2 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw SocketError(errno, "setsockopt");
  receive_wait_ms_ = ms;
}

// Answers as recv does, with errno set: -1 with EAGAIN means the time is up, and 0 is the end of
// stream. It takes turns through ReadyOrder where that applies; otherwise it polls briefly and
// then blocks in recv, for which fill_waiting() has put the descriptor in blocking mode.
ssize_t Connection::receive_waiting(std::uint8_t* dst, std::size_t room, bool limited, Clock::time_point deadline) {
  if (ReadyOrder::applies() && (ready_order_.enrolled() || ReadyOrder::enrol(ready_order_, fd_))) {
    // On one processor, in turn with the other connection threads.
    for (;;) {
      const ssize_t got = ::recv(fd_, dst, room, MSG_DONTWAIT);
      // Anything but "nothing there yet" goes back to fill_waiting(), including an interruption,
      // which it retries.
      if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return got;
      if (!ReadyOrder::wait(ready_order_, limited, deadline)) {
        errno = EAGAIN;
        return -1;
      }
    }
  }
  ssize_t rc = -1;
  // Kept apart from errno, which later calls may overwrite before the caller looks at it.
  int error = 0;
  const auto look = [&] {
    rc = ::recv(fd_, dst, room, MSG_DONTWAIT);
    error = errno;
    // End of stream and real errors end the polling too; only an empty socket keeps it going.
    return rc >= 0 || (error != EAGAIN && error != EWOULDBLOCK);
  };
  if (ReceivePoll::wait_briefly(poll_budget_, limited ? deadline : Clock::time_point::max(), look)) {
    errno = error;
    return rc;
  }
  // The time-out still counts from the start of the wait.
  const int wait = remaining_ms(limited, deadline);
  // Must not reach set_receive_wait(), where 0 means no limit: an expired wait would then block
  // for as long as the peer stays silent.
  if (wait == 0) {
    errno = EAGAIN;
    return -1;
  }
  set_receive_wait(wait);
  const auto blocked = Clock::now();
  rc = ::recv(fd_, dst, room, 0);
  error = errno;
  // Only a wait that lasted at least kFoundAtOnce is reported to the budget that steers later
  // polling; a shorter one found its bytes practically at once.
  if (const auto slept = Clock::now() - blocked; slept >= short_poll::kFoundAtOnce) poll_budget_.slept(slept);
  errno = error;
  return rc;
}

std::size_t Connection::poll_fill(bool limited, Clock::time_point deadline, bool& want_write) {
  std::size_t got = 0;
  const auto look = [&] {
    got = fill_nowait(want_write);
    // Besides bytes, a need to write or an ended connection stops the polling, since more reads
    // would not help. The result of wait_briefly() is not needed: got, want_write and the flags
    // tell the outcome.
    return got > 0 || want_write || peer_closed_ || !open();
  };
  ReceivePoll::wait_briefly(poll_budget_, limited ? deadline : Clock::time_point::max(), look);
  return got;
}

bool Connection::wait_readable(bool limited, Clock::time_point deadline) {
  const int wait = remaining_ms(limited, deadline);
  // The polling before may have used up the time.
  if (limited && wait == 0) return false;
  const auto blocked = Clock::now();
  const bool ready = wait_fd(POLLIN, wait);
  if (const auto slept = Clock::now() - blocked; slept >= short_poll::kFoundAtOnce) poll_budget_.slept(slept);
  return ready;
}

bool Connection::fill_waiting(int timeout_ms) {
  if (closed_ || fd_ < 0) throw_closed();
  const bool limited = timeout_ms >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  // Done once per connection, at the first call that may wait. A call with time-out 0 passes
  // MSG_DONTWAIT and needs no change of mode.
  if (!blocking_ && timeout_ms != 0) {
    // Only this thread reads; writers and every other call pass MSG_DONTWAIT.
    const int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) throw SocketError(errno, "fcntl");
    blocking_ = true;
  }
  InputBuffer& in = input_buffer();
  std::size_t total = 0;
  for (;;) {
    bool probe = false, waits = false;
    // Only the first bytes are waited for. Once some have arrived, further rounds just collect
    // what is already there.
    if (total == 0) {
      const int wait = remaining_ms(limited, deadline);
      // A wait of 0 sets neither flag, so the receive below returns at once whatever the
      // descriptor's mode.
      if (wait != 0 && probe_first_read_) {
        // Looks without waiting first: no receive time-out to set when
        // the bytes are there.
        probe_first_read_ = false;
        probe = true;
      } else if (wait != 0) {
        waits = true;
      }
    }
    // As much as the buffer has room for: a large message in one call once
    // the buffer has grown to it.
    std::uint8_t* dst = in.prepare(kReadChunk);
    const std::size_t room = in.room();
    const ssize_t rc = waits ? receive_waiting(dst, room, limited, deadline) : ::recv(fd_, dst, room, MSG_DONTWAIT);
    if (rc > 0) {
      in.commit(static_cast<std::size_t>(rc));
      for (auto* i = intercept_.get(); i; i = i->next.get()) i->received({dst, static_cast<std::size_t>(rc)});
      total += static_cast<std::size_t>(rc);
      // A read that left room emptied the socket, so another would most likely find nothing. Full
      // reads go on without waiting up to kWaitingReadBound.
      if (static_cast<std::size_t>(rc) < room || total >= kWaitingReadBound) return true;
      continue;
    }
    if (rc == 0) {
      peer_closed_ = true;
      // Bytes received before the end still count as success; the next check_for_data() answers
      // false because of the flag.
      return total > 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The look without waiting found nothing. probe_first_read_ is now false, so the next round
      // waits.
      if (probe) continue;
      if (total > 0 || !waits) return total > 0;
      // SO_RCVTIMEO counts in the kernel's ticks: wait on when time is left.
      if (remaining_ms(limited, deadline) == 0) return false;
      continue;
    }
    if (!open()) throw_closed();
    const int e = errno;
    if (e == ECONNRESET) peer_closed_ = true;
    throw SocketError(e, "Receive");
  }
}

// Picks the reading path: one pass without waiting for a driven connection, fill_waiting() for a
// plain socket, and for TLS or an engine a cycle of read, brief poll and blocking wait. False may
// also mean a peer close or our own disconnect, so callers look at the flags to tell these from a
// time-out.
bool Connection::check_for_data(int timeout_ms) {
  if (!open()) return false;
  // Answers false even if in_ still holds bytes: it reports new bytes only, and callers look into
  // the buffer first.
  if (peer_closed_ || closed_) return false;
  if (driven_) {
    // The engine read until the socket was empty; what comes later
    // brings a readiness of its own.
    if (drained_) return false;
    bool want_write = false;
    return fill_nowait(want_write) > 0;
  }
  if (!ssl_ && !engine_) return fill_waiting(timeout_ms);
  const bool limited = timeout_ms >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  // After a TLS read that found the socket empty, a wait comes first: a
  // read before it would only find the socket empty again.
  bool wait_first = timeout_ms != 0 && ssl_ && tls_read_dry_ && input_buffer().size() == 0;
  for (;;) {
    bool want_write = false;
    if (!wait_first && fill_nowait(want_write) > 0) return true;
    wait_first = false;
    if (peer_closed_ || !open()) return false;
    const int wait = remaining_ms(limited, deadline);
    if (limited && wait == 0) return false;
    // When TLS has to write before it can read on, polling with more reads would be pointless, so
    // the wait for POLLOUT follows directly.
    if (!want_write) {
      if (poll_fill(limited, deadline, want_write) > 0) return true;
      if (peer_closed_ || !open()) return false;
    }
    // The remaining time is worked out again because the polling took part of it. After a
    // successful wait the loop reads; readiness alone is no proof of decrypted bytes, as a record
    // may still be incomplete.
    if (!(want_write ? wait_fd(POLLOUT, remaining_ms(limited, deadline)) : wait_readable(limited, deadline)))
      return false;
  }
}

// Takes nothing until all n bytes are buffered. With 3 bytes there and n = 8, a time-out leaves
// the 3 in place and the call can be repeated. Bytes buffered before a close are still handed out
// when they suffice.
void Connection::read_bytes(std::vector<std::uint8_t>& out, std::size_t n) {
  if (input_buffer().size() < n) {
    // The clock is read only when the bytes are not there yet.
    const bool limited = read_timeout_ms_ >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? read_timeout_ms_ : 0);
    while (input_buffer().size() < n) {
      if (peer_closed_ || !open()) throw_closed();
      const int wait = remaining_ms(limited, deadline);
      if (!check_for_data(wait)) {
        if (peer_closed_ || !open()) throw_closed();
        // A driven connection gives up at the first miss, since its bytes arrive between steps.
        // Otherwise false with time left just means another round.
        if (driven_ || (limited && remaining_ms(limited, deadline) == 0)) throw ReadTimeout();
      }
    }
  }
  // Uses in_ directly: input_buffer() could serve a clear requested since the size check and empty
  // the buffer just before the bytes are taken.
  in_.extract(out, n);
}

void Connection::read_bytes(std::string& out, std::size_t n) {
  // Collected apart first, so out stays unchanged when the read throws.
  std::vector<std::uint8_t> tmp;
  read_bytes(tmp, n);
  out.append(reinterpret_cast<const char*>(tmp.data()), tmp.size());
}

std::string Connection::read_line(std::size_t max_length) {
  const bool limited = read_timeout_ms_ >= 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limited ? read_timeout_ms_ : 0);
  // Bytes before this position are known to hold no LF, so a line that arrives in pieces is not
  // searched from its start each time.
  std::size_t scanned = 0;
  for (;;) {
    InputBuffer& in = input_buffer();
    const std::size_t lf = in.find("\n", scanned);
    if (lf != InputBuffer::npos) {
      std::size_t len = lf;
      // For "abc\r\n" the LF is at 4, len becomes 3 and 5 bytes are consumed. A lone LF gives an
      // empty line.
      if (len > 0 && in[len - 1] == '\r') --len;
      if (len > max_length) throw LineTooLong();
      // Copied before consume(), as text() is a view into the buffer.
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
  // Only the reader, or any thread while none is declared, may look into in_. For other threads a
  // finished connection throws whatever is still buffered.
  const bool own_buffer = reader_.load() == std::thread::id{} || is_reader();
  if (!ignore_buffer && own_buffer && !in_.empty()) return;
  throw_closed();
}

// ---------------------------------------------------------------- writing

int Connection::more_flag() const noexcept { return close_follows_.load(std::memory_order_relaxed) ? MSG_MORE : 0; }

void Connection::send_all(std::span<const std::uint8_t> bytes) {
  if (driven_) return send_driven(bytes);
  std::lock_guard wlock(write_mutex_);
  // Checked after taking the lock, because the connection may have ended while another writer held
  // it.
  if (!open() || closed_ || fd_ < 0) throw_closed();
  for (auto* i = intercept_.get(); i; i = i->next.get()) i->sent(bytes);
  if (engine_) {
    std::vector<std::uint8_t> records;
    {
      std::lock_guard lock(engine_mutex_);
      // Replies the engine owes the peer go ahead of the new records. engine_mutex_ is let go
      // before sending, so a writer waiting on a full socket does not hold the engine;
      // write_mutex_ keeps the records in the order they were made.
      records.swap(engine_reply_);
      engine_->encrypt(bytes, records);
    }
    return send_raw(records);
  }
  send_raw(bytes);
}

// Sends every byte or throws; an empty span does nothing. By the time it throws, part of the bytes
// may be on their way, so a caller cannot simply send them again.
void Connection::send_raw(std::span<const std::uint8_t> bytes) {
  const int timeout = write_timeout_ms_.load();
  // Unlike the read time-out, 0 means no limit here.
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
        // SSL_write takes the length as an int, so larger spans go in pieces of at most 1 GiB.
        const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 30);
        // OpenSSL expects a write that could not finish to be repeated with the same data and
        // length. done moves only on success, so the retry after the wait does that.
        rc = SSL_write(ssl_, bytes.data() + done, static_cast<int>(chunk));
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      }
      if (rc > 0) {
        done += static_cast<std::size_t>(rc);
        // Progress renews the deadline: the time-out limits how long the socket may take nothing,
        // not the whole send. With 5000 ms, a slow peer that takes some bytes every 4 s never
        // triggers it.
        if (limited) deadline = Clock::now() + std::chrono::milliseconds(timeout);
        continue;
      }
      if (err == SSL_ERROR_WANT_READ) {
        // TLS needs bytes from the peer before it can write on, so the wait is for input this
        // time.
        wait_for = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        if (!open()) throw_closed();
        if (err == SSL_ERROR_SYSCALL && errno != 0) throw SocketError(errno, "TLS send");
        if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) throw ClosedGracefully();
        throw TlsError("TLS send failed: " + take_openssl_errors());
      }
    } else {
      const ssize_t rc = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT | more_flag());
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
    // The result is not needed: after a time-out the next round tries once more and then finds the
    // deadline passed.
    wait_fd(wait_for, wait);
  }
}

void Connection::write(std::span<const std::uint8_t> bytes) {
  if (wbuf_open_.load(std::memory_order_acquire)) {
    std::unique_lock lock(wbuf_mutex_);
    // Looked at again under the lock, since write_buffer_close() may have ended the buffering
    // after the first look.
    if (wbuf_open_) {
      wbuf_.insert(wbuf_.end(), bytes.begin(), bytes.end());
      // With threshold 4096 and 4000 bytes held, a write of 200 sends all 4200. At 0 or below,
      // only a flush or close sends.
      if (wbuf_threshold_ <= 0 || wbuf_.size() < static_cast<std::size_t>(wbuf_threshold_)) return;
      std::vector<std::uint8_t> out;
      out.swap(wbuf_);
      // wbuf_ is empty after the first swap and now gets the spare's allocation, so gathering can
      // go on without growing from nothing.
      wbuf_.swap(wbuf_spare_);
      // send_gathered() takes wbuf_mutex_ itself, and a send may wait for long; other writers can
      // gather meanwhile.
      lock.unlock();
      send_gathered(out);
      return;
    }
  }
  if (!bytes.empty()) send_all(bytes);
}

void Connection::write_parts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  if (body.empty()) return write(head);
  if (wbuf_open_.load(std::memory_order_acquire)) {
    std::unique_lock lock(wbuf_mutex_);
    if (wbuf_open_) {
      // Both parts under one hold: another writer's bytes never come between.
      wbuf_.insert(wbuf_.end(), head.begin(), head.end());
      wbuf_.insert(wbuf_.end(), body.begin(), body.end());
      if (wbuf_threshold_ <= 0 || wbuf_.size() < static_cast<std::size_t>(wbuf_threshold_)) return;
      std::vector<std::uint8_t> out;
      out.swap(wbuf_);
      wbuf_.swap(wbuf_spare_);
      lock.unlock();
      send_gathered(out);
      return;
    }
  }
  // Intercepts must see the write as one span and a driven connection queues its output, so both
  // are left to the paths below.
  if ((ssl_ || engine_) && !intercept_ && !driven_ && body.size() > kJoinLimit) {
    // A large body is not copied: both parts go out under one hold of the
    // write lock, each as the socket takes it.
    std::lock_guard wlock(write_mutex_);
    if (!open() || closed_ || fd_ < 0) throw_closed();
    if (engine_) {
      std::vector<std::uint8_t> records;
      {
        std::lock_guard lock(engine_mutex_);
        records.swap(engine_reply_);
        // Both parts are encrypted under one hold, so their records follow each other directly.
        engine_->encrypt(head, records);
        engine_->encrypt(body, records);
      }
      return send_raw(records);
    }
    send_raw(head);
    return send_raw(body);
  }
  if (ssl_ || engine_ || intercept_) {
    // These take one span: joined once, in a buffer kept per thread.
    thread_local std::vector<std::uint8_t> joined;
    joined.assign(head.begin(), head.end());
    joined.insert(joined.end(), body.begin(), body.end());
    try {
      send_all(joined);
    } catch (...) {
      // A single large write would otherwise leave its memory with the thread; it is given back on
      // failure and on success alike.
      if (joined.capacity() > kKeepBuffer) std::vector<std::uint8_t>().swap(joined);
      throw;
    }
    if (joined.capacity() > kKeepBuffer) std::vector<std::uint8_t>().swap(joined);
    return;
  }
  if (driven_) return send_driven_parts(head, body);
  std::lock_guard wlock(write_mutex_);
  if (!open() || closed_ || fd_ < 0) throw_closed();
  const std::size_t done = send_parts_nowait(head, body);
  // What the socket did not take goes out with waiting.
  if (done < head.size()) send_raw(head.subspan(done));
  send_raw(body.subspan(done > head.size() ? done - head.size() : 0));
}

// Sends until all is out or the socket is full and returns the count over head and body together.
// The caller holds write_mutex_ and sends the rest.
std::size_t Connection::send_parts_nowait(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  const std::size_t total = head.size() + body.size();
  std::size_t done = 0;
  // A rest in one piece (or small enough to join here) goes with send(),
  // which costs the kernel less than a gathered sendmsg().
  std::uint8_t joined[512];
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | more_flag();
  while (done < total) {
    ssize_t rc;
    if (done >= head.size()) {
      rc = ::send(fd_, body.data() + (done - head.size()), total - done, flags);
    } else if (total - done <= sizeof joined) {
      const std::size_t h = head.size() - done;
      std::memcpy(joined, head.data() + done, h);
      // An empty span may have a null pointer, which memcpy must not be given even for 0 bytes.
      if (!body.empty()) std::memcpy(joined + h, body.data(), body.size());
      rc = ::send(fd_, joined, total - done, flags);
    } else {
      // Reached only while part of the head is left, so the body is still unsent and goes from its
      // start.
      iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()) + done, head.size() - done},
                      {const_cast<std::uint8_t*>(body.data()), body.size()}};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = 2;
      rc = ::sendmsg(fd_, &m, flags);
    }
    if (rc > 0) {
      done += static_cast<std::size_t>(rc);
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (!open()) throw_closed();
    throw SocketError(rc < 0 ? errno : EPIPE, "Send");
  }
  return done;
}

void Connection::write_line(std::string_view text) {
  // Joined into one write so that another thread's bytes cannot come between the text and its CR
  // LF.
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  write(line);
}

void Connection::write_buffer_open(long threshold) {
  std::lock_guard lock(wbuf_mutex_);
  // Opening again keeps what was gathered and replaces the threshold, which the next write then
  // checks.
  wbuf_open_ = true;
  wbuf_threshold_ = threshold;
}

void Connection::send_gathered(std::vector<std::uint8_t>& out) {
  // If the send throws, the buffer is not kept for reuse.
  if (!out.empty()) send_all(out);
  if (out.capacity() == 0 || out.capacity() > kKeepBuffer) return;
  out.clear();
  std::lock_guard lock(wbuf_mutex_);
  // The larger allocation stays as the spare; the smaller one goes back to the caller's vector and
  // is freed with it.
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
    // Ended in the same hold that takes the bytes, so no write can add to wbuf_ afterwards and be
    // left behind unsent.
    wbuf_open_ = false;
  }
  send_gathered(out);
}

void Connection::trim_buffers(std::size_t keep) {
  // The input buffer belongs to the reader; a call from another thread trims just the write
  // buffers.
  if (reader_.load() == std::thread::id{} || is_reader()) input_buffer().shrink(keep);
  std::lock_guard lock(wbuf_mutex_);
  if (wbuf_spare_.capacity() > keep) std::vector<std::uint8_t>().swap(wbuf_spare_);
  // Swapped with an empty vector because clear() would keep the capacity. A buffer that holds
  // unsent bytes is left alone.
  if (wbuf_.empty() && wbuf_.capacity() > keep) std::vector<std::uint8_t>().swap(wbuf_);
}

void Connection::write_buffer_clear() {
  std::lock_guard lock(wbuf_mutex_);
  // Drops the bytes but leaves buffering on.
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
  // close() changes fd_ under the same lock, so the number cannot be closed and reused between the
  // test and the shutdown.
  std::lock_guard lock(fd_mutex_);
  if (fd_ >= 0) ::shutdown(fd_, how);
}

void Connection::notify_status(ConnectionStatus status) {
  if (on_status) on_status(status);
}

void Connection::disconnect(bool notify_peer) {
  // Set before the socket is shut down, so that a reader or writer woken by it finds open() false
  // and reports our close instead of a socket error. Later calls find it set and do nothing but,
  // when driven, wake the engine's side not again either.
  const bool first = !disconnect_requested_.exchange(true);
  if (first && driven_) {
    if (notify_peer) {
      std::unique_lock wlock(write_mutex_, std::try_to_lock);
      if (wlock.owns_lock() && ssl_ && !closed_) {
        try {
          // The order matters: the alert is first written into the session's memory output, then
          // moved to the queue, then sent as far as the socket takes it.
          tls_close_alert();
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
      if (wlock.owns_lock() && ssl_ && !closed_) tls_close_alert();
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
          // One attempt without waiting, its result ignored: the connection ends whether or not
          // the alert gets out.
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

void Connection::tls_close_alert() {
  std::lock_guard lock(tls_mutex_);
  // A session still in its handshake cannot be shut down properly, and the flag keeps a second
  // call, as from drain_before_close() after disconnect(), from sending another alert.
  if (!SSL_is_init_finished(ssl_) || (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  // Errors left in the queue could be blamed on a later TLS call of this thread. The peer's own
  // alert is not waited for.
  ERR_clear_error();
}

void Connection::drain_before_close() noexcept {
  const bool graceful = graceful_close_.load();
  int pending = 0;
  // A failed FIONREAD counts as no unread bytes, and the close then goes ahead without draining.
  if (!graceful && (::ioctl(fd_, FIONREAD, &pending) != 0 || pending <= 0)) {
    // Held-back bytes leave with the FIN before the close: bytes the peer
    // sends from now on can turn the close into a reset, but only after them.
    if (close_follows_.load(std::memory_order_relaxed)) ::shutdown(fd_, SHUT_WR);
    return;
  }
  if (graceful && ssl_) {
    // Best effort, as in disconnect(): skipped while a writer is busy.
    std::unique_lock wlock(write_mutex_, std::try_to_lock);
    if (wlock.owns_lock()) tls_close_alert();
  }
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::milliseconds(graceful ? kLingerMs : 500);
  std::size_t drained = 0;
  std::uint8_t sink[4096];
  // The byte bound ends the drain even when the peer keeps sending; the deadline ends it when the
  // peer falls silent.
  while (drained < kLingerBytes) {
    const ssize_t rc = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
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
    // Waits in slices of at most 100 ms. An interrupted or empty poll ends the drain only once the
    // deadline has passed.
    if (::poll(&p, 1, std::min(wait, 100)) <= 0 && remaining_ms(true, deadline) == 0) return;
  }
}

void Connection::close() {
  // The exchange lets one caller through, and from here on new writers are turned away.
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
      // At most 16 reads of 4096 bytes, 65536 in all, so a fast sender cannot hold up the engine
      // thread.
      for (int i = 0; i < 16 && ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
      }
    }
  } else {
    drain_before_close();
  }
  // A writer waits in poll holding the write lock: only then is a shutdown
  // needed to wake it. Writers that come later see closed_.
  std::unique_lock wlock(write_mutex_, std::try_to_lock);
  if (!wlock.owns_lock()) {
    shutdown_fd(SHUT_RDWR);
    // Waits until the woken writer has failed and left, so no send is running when the descriptor
    // goes.
    wlock.lock();
  }
  // Keeps TLS calls, option changes and shutdown_fd() out while the number is given up;
  // scoped_lock takes both mutexes without risk of deadlock.
  std::scoped_lock lock(tls_mutex_, fd_mutex_);
  ReadyOrder::withdraw(ready_order_);
  ::close(fd_);
  // Tells the destructor and the option setters that the descriptor is gone.
  fd_ = -1;
}

// ---------------------------------------------------------------- options

void Connection::set_option(int level, int name, int value) {
  // Held across the test and the call, so the option cannot land on a descriptor closed in
  // between.
  std::lock_guard lock(fd_mutex_);
  if (fd_ < 0) throw ClosedSocket();
  if (::setsockopt(fd_, level, name, &value, sizeof value) != 0) throw SocketError(errno, "setsockopt");
}

void Connection::set_no_delay(bool on) { set_option(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

void Connection::set_keep_alive(bool on, int time_ms, int interval_ms) {
  set_option(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
  if (!on) return;
  // Milliseconds are cut to whole seconds but never below 1, as the kernel refuses 0: 1500 and 200
  // both give 1.
  set_option(IPPROTO_TCP, TCP_KEEPIDLE, std::max(1, time_ms / 1000));
  set_option(IPPROTO_TCP, TCP_KEEPINTVL, std::max(1, interval_ms / 1000));
}

void Connection::set_linger(int seconds) {
  if (seconds < 0) return;
  // The 1 turns lingering on. With 0 seconds, closing drops unsent data and resets the connection;
  // a negative value returned above and leaves the socket's setting as it is.
  linger l{1, seconds};
  std::lock_guard lock(fd_mutex_);
  if (fd_ < 0) throw ClosedSocket();
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) throw SocketError(errno, "setsockopt");
}

}  // namespace plat
