// One TCP connection, plain or TLS: the input buffer, reads, writes, the
// write buffer and disconnecting.
//
// Threads. One thread reads (the "reader": a server's connection thread, a
// client's reading thread); it calls set_reader() first. Any thread may write;
// a write is sent whole before another starts. Under TLS one lock makes
// SSL_read and SSL_write exclusive; it is held only around those calls, never
// while waiting in poll. disconnect() may come from any thread, any number of
// times: from a thread other than the reader it shuts the socket down, which
// wakes the reader, and the reader closes the descriptor (close()), so its
// number is never reused under a running read. Without a reader, disconnect()
// closes at once.
//
// Reads: check_for_data() waits for bytes and appends them to input_buffer();
// on a plain socket the read itself waits (the descriptor in blocking mode,
// the time-out as SO_RCVTIMEO), so bytes cost one call, not a poll and a
// read that finds nothing first; every other socket call passes
// MSG_DONTWAIT and never waits on the descriptor's mode. A reader whose
// recent waits ended within about 100 us polls the socket briefly before it
// blocks (ReceivePoll in ShortPoll.h); the wait's time-out still counts
// from its start.
// read_bytes() and read_line() take from it. A peer close is reported by
// ClosedGracefully (quiet); socket errors by SocketError (with errno); reads
// after our own disconnect by ClosedSocket. Sends use MSG_NOSIGNAL.
//
// Closing with unread bytes in the kernel's receive queue first shuts down the
// write side and drains briefly, so the peer gets our last bytes and a FIN
// rather than a reset that could destroy them. A graceful close
// (set_graceful_close) does so always, for a peer that may still be sending
// when we end: bytes that arrive after the close would draw a reset too.
#pragma once

#include "platform/net/InputBuffer.h"
#include "platform/net/Intercept.h"
#include "platform/net/ReadyOrder.h"
#include "platform/net/ShortPoll.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;

namespace plat {

class TlsContext;

// A TLS engine of the caller's run by a Connection in place of its OpenSSL
// session (client side): the connection reads and writes the socket, the
// engine turns bytes into records and back. Input buffer, time-outs and
// disconnect rules stay the connection's own.
class TlsEngine {
 public:
  // Raw socket access during the handshake.
  class Io {
   public:
    virtual ~Io() = default;
    // Sends every byte (throws SocketError, ClosedSocket).
    virtual void send(std::span<const std::uint8_t> bytes) = 0;
    // Waits for bytes within the handshake's time-out: the count, 0 when the
    // peer closed. Throws TlsError on time-out, SocketError.
    virtual std::size_t receive(std::uint8_t* dst, std::size_t capacity) = 0;
  };
  virtual ~TlsEngine() = default;
  // Runs the handshake; throws on failure (the connection stays without TLS).
  virtual void handshake(Io& io) = 0;
  // Bytes read from the socket: decrypted bytes go to `plain`, bytes the
  // engine must send back (renegotiation, key update) to `reply`. False when
  // the peer ended the session. Throws on a broken record.
  virtual bool received(std::span<const std::uint8_t> raw, InputBuffer& plain, std::vector<std::uint8_t>& reply) = 0;
  // Records carrying `plain`, appended to `records`. Throws on failure.
  virtual void encrypt(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& records) = 0;
  // The close alert to send when disconnecting (may be empty).
  virtual std::vector<std::uint8_t> close_notify() { return {}; }
  virtual std::string alpn_protocol() const { return {}; }
  virtual std::string version() const { return {}; }
  virtual std::string cipher() const { return {}; }
};

enum class IpVersion { V4, V6 };

struct Endpoint {
  std::string ip;
  std::uint16_t port = 0;
  IpVersion version = IpVersion::V4;
};

enum class ConnectionStatus { Disconnecting, Disconnected };

class Connection {
 public:
  // Takes ownership of a connected socket and makes it non-blocking.
  explicit Connection(int fd);
  // Takes ownership of a socket that accept4 made non-blocking and
  // close-on-exec; `peer` is the address accept4 gave, `local` (when known,
  // e.g. the listener's own address) spares asking the system for it.
  Connection(int fd, const sockaddr_storage& peer, const Endpoint* local = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Addresses, read once when the connection was made.
  const Endpoint& peer() const noexcept { return peer_; }
  const Endpoint& local() const noexcept { return local_; }

  // --- TLS -------------------------------------------------------------
  // Runs the handshake in the context's role within `timeout_ms` (<= 0: no
  // limit). `host_name`: client SNI (not sent for IP literals) and, when the
  // context verifies the peer, the name checked against its certificate.
  // Throws TlsError (also on time-out), ClosedGracefully when the peer
  // closes before sending anything, SocketError.
  void start_tls(std::shared_ptr<TlsContext> context, const std::string& host_name, int timeout_ms);
  bool tls() const noexcept { return ssl_ != nullptr || engine_ != nullptr; }
  std::string alpn_protocol() const;  // empty when none was agreed
  std::string tls_version() const;    // e.g. "TLSv1.3"; empty without TLS
  std::string tls_cipher() const;
  std::string server_name() const;  // server: the SNI name the client sent
  SSL* native_tls() const noexcept { return ssl_; }
  // Client TLS by `engine` in place of OpenSSL's session: the handshake runs
  // within timeout_ms (<= 0: no limit); afterwards reads and writes go
  // through the engine. Throws what the engine's handshake throws.
  void start_engine(std::shared_ptr<TlsEngine> engine, int timeout_ms);
  const std::shared_ptr<TlsEngine>& engine() const noexcept { return engine_; }

  // --- reading (reader thread) -------------------------------------------
  // Marks the calling thread as the reader (see above).
  void set_reader() noexcept;
  void set_reader(std::thread::id reader) noexcept { reader_ = reader; }
  // The descriptor was handed over in blocking mode (accepted so): waiting
  // reads need no mode change. Every other call passes MSG_DONTWAIT anyway.
  void set_blocking_descriptor() noexcept { blocking_ = true; }
  bool is_reader() const noexcept;
  InputBuffer& input_buffer() {
    // Inline: readers ask for it several times per message.
    if (clear_requested_.load(std::memory_order_relaxed)) [[unlikely]]
      take_clear_request();
    return in_;
  }
  std::size_t input_size() { return input_buffer().size(); }
  // Empties the input buffer; from another thread the reader empties it
  // before its next use of the buffer.
  void clear_input();
  // Waits up to timeout_ms (< 0: no limit, 0: no wait) for bytes, TLS bytes
  // already decrypted by OpenSSL first; appends what arrived to the input
  // buffer. True when bytes arrived. A peer close marks the connection
  // (see connected()) and answers false; socket and TLS errors throw.
  bool check_for_data(int timeout_ms);
  // Exactly n bytes from the input buffer (waiting for the rest up to the
  // read time-out), appended to `out`. n comes from the caller, who bounds it.
  void read_bytes(std::vector<std::uint8_t>& out, std::size_t n);
  void read_bytes(std::string& out, std::size_t n);
  // One line ended by LF; the LF and a CR before it are removed. A line
  // longer than max_length bytes throws LineTooLong.
  std::string read_line(std::size_t max_length = 16384);
  // Read time-out in ms for read_bytes and read_line; < 0 waits without limit.
  void set_read_timeout(int ms) noexcept { read_timeout_ms_ = ms; }
  int read_timeout() const noexcept { return read_timeout_ms_; }
  // Throws ClosedGracefully (peer closed) or ClosedSocket (we closed) when
  // the connection is over and, unless ignore_buffer, the buffer is empty.
  void check_for_disconnect(bool ignore_buffer = false);

  // --- writing (any thread) -------------------------------------------------
  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view bytes) { write({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}); }
  void write_line(std::string_view text);  // text + CR LF
  // Writes head then body as one write: on a plain socket with nothing
  // queued and no write buffer open they go out in one gathered system call
  // without being joined in memory; under TLS a body past kJoinLimit
  // follows its head under the same hold of the write lock; otherwise as
  // write(head + body).
  void write_parts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
  // Write buffer: while open, writes gather in memory; flush() sends what
  // gathered, close() flushes and ends buffering, clear() drops it. A
  // threshold > 0 flushes whenever that many bytes gathered.
  void write_buffer_open(long threshold = -1);
  void write_buffer_flush();
  void write_buffer_close();
  void write_buffer_clear();
  bool write_buffer_opened() const;
  // Buffers are kept between messages for reuse; one that grew above this
  // is given back after use.
  static constexpr std::size_t kKeepBuffer = 256 * 1024;
  // write_parts joins a body up to this size to its head under TLS (one
  // record); a larger one is sent where it lies (unless an intercept, which
  // sees each write whole, is set).
  static constexpr std::size_t kJoinLimit = 16 * 1024;
  // Reader thread, while the connection is idle: gives back the input and
  // write buffers beyond `keep` bytes (when they hold nothing).
  void trim_buffers(std::size_t keep = 0);
  // Waiting time for a send that cannot go out, in ms; <= 0 without limit.
  void set_write_timeout(int ms) noexcept { write_timeout_ms_ = ms; }
  // The socket takes bytes now without waiting (false once closed).
  bool writable_now();

  // --- state ------------------------------------------------------------
  // Open, and not closed by the peer (the reader also counts bytes still buffered).
  bool connected();
  // Neither disconnected by us nor closed.
  bool open() const noexcept { return !disconnect_requested_.load(); }
  bool peer_closed() const noexcept { return peer_closed_.load(); }
  // Ends the connection (idempotent, any thread). notify_peer sends TLS
  // close_notify when TLS is up. Raises the status event (Disconnected) once.
  void disconnect(bool notify_peer = true);
  // Closes the descriptor now. Reader thread, or when no reader exists.
  void close();
  bool closed() const noexcept { return closed_.load(); }
  // Asks for a graceful close (set before disconnect()): what is queued goes
  // out, then the TLS close alert and a FIN; what the peer still sends is
  // read and dropped until it closes, 2 s pass or 4 MiB arrive; only then
  // does the descriptor close. The reader thread waits for it in close(); a
  // driven connection stays with its engine, which calls linger_round() in
  // its steps.
  void set_graceful_close() noexcept { graceful_close_ = true; }
  bool graceful_close() const noexcept { return graceful_close_.load(); }
  // The caller closes right after its next writes: their last partial
  // segment waits in the socket for the FIN, so that both leave in one
  // segment (the kernel sends it anyway after about 200 ms). Plain sockets
  // outside the engine only; elsewhere it changes nothing.
  void set_close_follows() noexcept { close_follows_.store(true, std::memory_order_relaxed); }

  // Called with Disconnected by the first disconnect() (on its thread);
  // notify_status lets owners raise it themselves. Set before use.
  std::function<void(ConnectionStatus)> on_status;
  void notify_status(ConnectionStatus status);

  void set_intercept(std::shared_ptr<Intercept> intercept) { intercept_ = std::move(intercept); }
  const std::shared_ptr<Intercept>& intercept() const noexcept { return intercept_; }

  // --- socket options -----------------------------------------------------
  void set_no_delay(bool on);
  // Keep-alive probes after time_ms idle, every interval_ms (whole seconds).
  void set_keep_alive(bool on, int time_ms = 7200000, int interval_ms = 1000);
  void set_linger(int seconds);                     // < 0: system default
  void set_option(int level, int name, int value);  // setsockopt with an int
  void set_send_timeout(int ms) { set_write_timeout(ms); }

  // --- driven by an I/O engine (TcpServer's engine scheduler) -------------
  // The engine reads and writes for this connection and runs its steps:
  // check_for_data() never waits; read_bytes()/read_line() throw
  // ReadTimeout instead of waiting for missing bytes; a write that meets a
  // full send buffer is queued and `wake` asks the engine for a step that
  // finishes it on writability; more than `queue_limit` queued bytes, or a
  // queue older than the write time-out (output_overdue), close the
  // connection. disconnect() never closes the descriptor here: it wakes the
  // engine, which closes it when no step of the connection runs.
  void set_driven(std::function<void()> wake, std::size_t queue_limit);
  bool driven() const noexcept { return driven_; }
  // TLS as server over memory BIOs; the handshake advances in pump_input().
  void start_tls_driven(std::shared_ptr<TlsContext> context);
  bool tls_handshaking() const;
  // Engine: reads what the socket holds without waiting (TLS: records kept
  // until whole, decrypted bytes appended to the input buffer). Throws like
  // check_for_data. A read shorter than asked ends it, unless to_end (the
  // peer hung up: reads go on to its end of stream, across pumps).
  std::size_t pump_input(bool to_end = false);
  // Whether the last pump_input() left the socket empty (false: it stopped
  // at its bound with bytes still waiting).
  bool pump_drained() const noexcept { return drained_; }
  // For a thread that reads in place of the one whose step is held (both
  // never read at once): waits up to timeout_ms for bytes and appends them,
  // like check_for_data, also on an engine-driven connection, whose held
  // step finds them in the buffer.
  bool read_in_place(int timeout_ms);
  // Engine: sends what is queued; true when nothing is left.
  bool flush_output();
  bool output_pending() const noexcept { return out_pending_.load(); }
  bool output_overdue() const;
  // Engine: asks for a step at `when` even when no byte arrives (the
  // execute hook then runs with what the input buffer holds); a later call
  // replaces it. For the owner's time-outs (idle, a request begun too long
  // ago). The engine clears it when it runs that step.
  void set_wake_at(std::chrono::steady_clock::time_point when) noexcept;
  void clear_wake() noexcept { wake_at_ms_ = 0; }
  bool wake_due() const noexcept;
  // Engine: a step of this connection soon (any thread).
  void request_step();
  // Engine, after disconnect(): one round of a graceful close, without
  // waiting. True while it goes on (readiness, or the wake time at its
  // deadline, brings the next round); false when the descriptor may close:
  // no graceful close asked for, the peer closed, or a bound reached.
  bool linger_round();

 private:
  // Moves the TLS engine's output into the queue (write_mutex_ held).
  void take_tls_output();
  // Sends queued bytes without waiting (write_mutex_ held); true when empty.
  bool send_queued();
  void send_driven(std::span<const std::uint8_t> bytes);
  // send_driven of head + body: gathered into one send when nothing is queued.
  void send_driven_parts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
  // One gathered send of head + body without waiting (write_mutex_ held);
  // returns the bytes sent, throws on a failed socket.
  std::size_t send_parts_nowait(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
  int more_flag() const noexcept;  // MSG_MORE while a close follows
  std::size_t fill_tls_driven(InputBuffer& in);
  std::size_t fill_engine(InputBuffer& in);
  void send_raw(std::span<const std::uint8_t> bytes);  // write_mutex_ held

  std::size_t fill_nowait(bool& want_write);
  // Plain socket, reader thread: one read that waits up to timeout_ms, then
  // reads without waiting while reads fill the room they were given.
  bool fill_waiting(int timeout_ms);
  // fill_waiting's wait for the first bytes: one receive that waits until
  // `deadline` (when limited), polled for first when recent waits were short.
  ssize_t receive_waiting(std::uint8_t* dst, std::size_t room, bool limited, std::chrono::steady_clock::time_point deadline);
  // A TLS or engine reader's short poll before it blocks, like
  // receive_waiting's: each look is a read, so bytes already there cost no
  // poll before them. Returns the bytes read (0: block, or wait to write
  // when want_write is set, unless the peer closed).
  std::size_t poll_fill(bool limited, std::chrono::steady_clock::time_point deadline, bool& want_write);
  // Its blocking wait for readability until `deadline` (when limited).
  // False on time-out.
  bool wait_readable(bool limited, std::chrono::steady_clock::time_point deadline);
  void set_receive_wait(int timeout_ms);
  bool wait_fd(short events, int timeout_ms);
  void send_all(std::span<const std::uint8_t> bytes);
  // Sends what the write buffer gathered (taken under wbuf_mutex_ by the
  // caller) and keeps its allocation for the next one.
  void send_gathered(std::vector<std::uint8_t>& out);
  void shutdown_fd(int how) noexcept;
  void drain_before_close() noexcept;
  // Queues TLS's close alert once the handshake is done, at most once.
  void tls_close_alert();
  [[noreturn]] void throw_closed() const;

  int fd_;
  Endpoint peer_, local_;
  SSL* ssl_ = nullptr;
  std::shared_ptr<TlsContext> tls_context_;
  std::shared_ptr<TlsEngine> engine_;
  std::mutex engine_mutex_;                 // the engine's state (reads and writes)
  std::vector<std::uint8_t> engine_reply_;  // owed to the peer, sent by the next write (engine_mutex_)
  std::shared_ptr<Intercept> intercept_;

  // The clear asked for by another thread, done by the reader.
  void take_clear_request() noexcept;
  InputBuffer in_;
  std::atomic<bool> clear_requested_{false};
  std::atomic<std::thread::id> reader_{};
  int read_timeout_ms_ = -1;
  std::atomic<int> write_timeout_ms_{0};

  mutable std::mutex fd_mutex_;    // descriptor transitions, socket options
  std::mutex write_mutex_;         // one writer at a time, held across waits
  std::mutex tls_mutex_;           // SSL_read / SSL_write / SSL_shutdown
  mutable std::mutex wbuf_mutex_;  // write buffer
  std::vector<std::uint8_t> wbuf_;
  std::vector<std::uint8_t> wbuf_spare_;  // the last one sent, for reuse
  // Written under wbuf_mutex_; a write with no buffer open reads it without
  // the lock.
  std::atomic<bool> wbuf_open_{false};
  long wbuf_threshold_ = -1;

  std::atomic<bool> peer_closed_{false};
  std::atomic<bool> disconnect_requested_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> status_raised_{false};

  bool driven_ = false;
  std::function<void()> wake_;
  std::size_t queue_limit_ = 0;
  std::vector<std::uint8_t> out_;  // queued output (write_mutex_)
  std::size_t out_sent_ = 0;
  std::atomic<bool> out_pending_{false};
  std::atomic<long long> out_since_ms_{0};  // steady clock, when the queue began
  std::atomic<long long> wake_at_ms_{0};    // steady clock; 0: none
  void* rbio_ = nullptr;                    // memory BIOs of a driven TLS session
  void* wbio_ = nullptr;
  bool tls_eof_ = false;
  bool blocking_ = false;         // descriptor in blocking mode (fill_waiting)
  bool probe_first_read_ = false;  // fill_waiting looks without waiting once first
  int receive_wait_ms_ = 0;       // SO_RCVTIMEO as last set; 0: never set (no limit)
  short_poll::PollBudget poll_budget_;  // the reader's poll before it blocks
  ReadyOrder::Waiter ready_order_;      // its place when connection threads take turns
  bool drained_ = false;          // the last pump emptied the socket
  bool last_read_short_ = false;  // the last read found the socket empty
  bool tls_read_dry_ = false;     // TLS: the last read wanted bytes the socket did not have
  bool read_to_end_ = false;      // short reads do not end a pump
  std::atomic<bool> graceful_close_{false};
  std::atomic<bool> close_follows_{false};
  long long linger_until_ms_ = 0;  // steady clock; 0: not lingering yet (linger_round())
  std::size_t lingered_ = 0;       // bytes dropped while lingering
  bool linger_shut_ = false;       // our FIN is sent
};

}  // namespace plat
