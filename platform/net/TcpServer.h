// TCP server: listening sockets, one thread per connection at a time, a
// locked list of live contexts and hooks.
//
//   plat::TcpServer server;
//   server.options().bindings = {{"127.0.0.1", 0}};
//   server.options().on_execute = [](plat::ServerContext& c) {
//       auto& io = c.connection();
//       if (io.check_for_data(10)) { /* consume io.input_buffer() */ }
//   };
//   server.start();          // throws with a clear message
//   ...
//   server.stop();           // not from a hook: from another thread
//
// Thread per connection: the connection threads accept for themselves. A
// thread without a connection waits on every listening socket (a new
// connection wakes one waiter: with one listener, a thread blocked in
// accept; with several, the one that began to wait last on all of them),
// accepts, and serves that connection on
// its own thread for the connection's whole life, which: runs the TLS
// handshake (when TLS is configured and on_query_tls agrees for the
// binding's port) within the handshake time-out; calls on_connect; calls
// on_execute again and again while the connection is connected and the
// server runs; calls on_disconnect (whenever on_connect was called); then
// closes the socket and leaves the list. Exceptions of these steps end the
// connection; silent ones (SilentError: peer close, our own disconnect)
// quietly, others through on_exception. A thread that takes a connection
// while no other thread waits calls a parked one or starts one, so that one
// thread is always waiting (when no thread can be started, the connection
// threads try again between calls of on_execute, at most every 100 ms); a
// thread done with its connection first takes whatever waits in the
// backlog, without a hand-over to another thread. stop() shuts the
// listeners down, which wakes the threads blocked in accept.
//
// Waiting threads: the one that waits plus at most max_idle_threads parked,
// each parked one for up to idle_thread_timeout_ms (at least 50 ms while it
// waits on one listener; the last waiting thread never times out). At most
// one per processor (at least two) wait on the listeners; the others wait
// off them until a thread takes a connection and leaves none waiting, the
// one parked last first. Nothing of a
// connection's context outlives it on its thread: the context is released
// before the thread waits again. Threads are named "qir-conn" when they start;
// a hook that renames its thread leaves that name to the thread's later
// connections.
#pragma once

#include "platform/net/Connection.h"
#include "platform/net/Tls.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <vector>

namespace plat {

class TcpServer;
class IoEngine;

// How a server runs its connections.
enum class TcpScheduler {
  ThreadPerConnection,  // a thread of its own per connection (the default)
  Engine,               // steps on a few engine threads (platform/net/IoEngine.h)
};

struct ServerBinding {
  std::string ip;          // empty: every interface of the family
  std::uint16_t port = 0;  // 0 in options: the default port; after start: the bound port
  IpVersion version = IpVersion::V4;
};

// One accepted connection as the server keeps it.
class ServerContext : public std::enable_shared_from_this<ServerContext> {
 public:
  Connection& connection() noexcept { return *connection_; }
  const std::shared_ptr<Connection>& connection_ptr() const noexcept { return connection_; }
  // State of the protocol engine that serves this connection in steps; only
  // its steps touch it (they never overlap), so it has no lock.
  std::shared_ptr<void>& step_state() noexcept { return step_state_; }
  // The listening binding that accepted this connection (with its real port).
  const ServerBinding& binding() const noexcept { return binding_; }
  TcpServer& server() noexcept { return *server_; }

  // Slot for the owner's per-connection object. set_data is called by the
  // code that serves the connection (its thread, or the engine's step for
  // it, also in on_connect and on_disconnect); data() is safe from any thread.
  void set_data(std::shared_ptr<void> data);
  std::shared_ptr<void> data() const;
  // The slot without a lock or a copy, for the code that serves the
  // connection (the only one that changes it); valid until it changes it.
  const std::shared_ptr<void>& owner_data() const noexcept { return data_; }
  template <class T>
  std::shared_ptr<T> data_as() const {
    return std::static_pointer_cast<T>(data());
  }

  ServerContext(TcpServer* server, std::shared_ptr<Connection> connection, ServerBinding binding)
      : server_(server), connection_(std::move(connection)), binding_(std::move(binding)) {}

 private:
  friend class TcpServer;
  TcpServer* server_;
  std::shared_ptr<Connection> connection_;
  ServerBinding binding_;
  mutable std::mutex data_mutex_;
  std::shared_ptr<void> data_;
  std::shared_ptr<void> step_state_;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kDefaultConnectionStackSize = 1024 * 1024;  // instrumented frames are larger
#else
inline constexpr std::size_t kDefaultConnectionStackSize = 256 * 1024;
#endif

struct TcpServerOptions {
  // None: every interface on default_port, IPv4 and (where the system has
  // it) IPv6.
  std::vector<ServerBinding> bindings;
  std::uint16_t default_port = 0;
  int max_connections = 0;  // 0: no limit; above it new connections are closed at once
  // Descriptors that must stay free for the rest of the process: while
  // fewer are left under the soft RLIMIT_NOFILE, no new connection is
  // accepted (connections wait in the backlog); the server looks again shortly.
  // 0: accept until the system refuses.
  int descriptor_reserve = 0;
  bool use_nagle = false;  // false sets TCP_NODELAY on accepted sockets
  // For protocols where the client speaks first: > 0 leaves a new
  // connection to the kernel until its first bytes arrive or this long has
  // passed (rounded up to whole seconds, then to the kernel's SYN-ACK
  // retransmission steps: 1, 3, 7, 15 s...), so that no thread waits for a
  // request that is not there yet; then it is served as usual, its own
  // time-outs counted from there. 0: every connection is taken at once (the
  // server may speak first).
  int first_bytes_timeout_ms = 0;
  // Connections the kernel keeps waiting for an accept (and, with
  // first_bytes_timeout_ms, for their first bytes); the system caps it at
  // net.core.somaxconn.
  int listen_backlog = SOMAXCONN;
  // TLS for accepted connections (mode is forced to Server).
  std::optional<TlsOptions> tls;
  // A ready server context, used as it is in place of `tls`.
  std::shared_ptr<TlsContext> tls_context;
  int tls_handshake_timeout_ms = 10000;
  // Connection threads kept parked for the next connection besides the one
  // that always waits; 0: a thread ends with its connection unless no other
  // waits. Parked threads beyond the time-out end.
  int max_idle_threads = 64;
  int idle_thread_timeout_ms = 30000;
  // Stack of each connection thread, bytes (0: the system's default, often
  // 8 MiB). The default covers the deepest read loop with room to spare.
  std::size_t thread_stack_size = kDefaultConnectionStackSize;
  // Whether a connection on this local port speaks TLS (default: yes).
  std::function<bool(std::uint16_t port)> on_query_tls;
  // Per-connection intercept, made before the handshake.
  std::function<std::shared_ptr<Intercept>(ServerContext&)> make_intercept;

  // Engine scheduler: on_execute is a step (read what is there, answer,
  // return; never wait). engine_threads <= 0: twice the processors of the
  // CPU set the process may run on; at most 64. workop_threads > 0: steps
  // run there, each connection on one fixed work thread. Queued output
  // beyond write_queue_limit bytes closes the connection.
  TcpScheduler scheduler = TcpScheduler::ThreadPerConnection;
  int engine_threads = 0;
  int workop_threads = 0;
  // Engine: accepts kept ready per listener, as a multiple of the engine
  // threads: one readiness of a listener accepts up to engine threads x
  // accept_multiplier waiting connections before it is armed again
  // (<= 0: 1).
  int accept_multiplier = 1;
  // Engine: longest wait of an engine thread for a completion, in ms; an
  // idle thread wakes this often (<= 0: 10000).
  int engine_wait_ms = 10000;
  std::size_t write_queue_limit = 16u << 20;
  // Engine: on_execute also runs once right after on_connect, before any
  // byte arrived, so that it can arm its time-outs (Connection::set_wake_at).
  bool execute_on_connect = false;

  std::function<void(ServerContext&)> on_connect;
  std::function<void(ServerContext&)> on_execute;  // required
  std::function<void(ServerContext&)> on_disconnect;
  std::function<void(ServerContext&, const std::exception&)> on_exception;
  std::function<void()> on_startup;   // listening began
  std::function<void()> on_shutdown;  // listening ended, connections gone
};

class TcpServer {
 public:
  TcpServer();
  explicit TcpServer(TcpServerOptions options);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Read at start(); changes apply at the next start.
  TcpServerOptions& options() noexcept { return options_; }

  // Binds and listens on every binding, then starts the listening threads.
  // Throws NetError/TlsError (nothing stays open) on a binding that cannot
  // be used, a certificate or key that cannot be loaded, a missing execute
  // hook. Nothing when already active.
  void start();
  // Closes the listeners, disconnects every connection and joins every
  // thread. Idempotent. Throws std::logic_error when called from one of the
  // server's own threads (a hook), which it would have to join.
  void stop();
  bool active() const noexcept { return active_.load(); }

  // The bindings actually listening (ports resolved), while active.
  std::vector<ServerBinding> active_bindings() const;
  // The TLS context in use while active (null without TLS).
  std::shared_ptr<TlsContext> tls_context() const;
  // The engine while active with the engine scheduler (else null).
  const IoEngine* engine() const noexcept { return engine_.get(); }

  // Disconnects every live connection (their threads end on their own).
  void disconnect_all();
  std::size_t count() const;

  // The live contexts, locked while the guard lives. Hooks run outside this
  // lock; do not hold it while waiting for a connection's thread.
  class LockedList {
   public:
    const std::vector<std::shared_ptr<ServerContext>>& contexts() const noexcept { return list_; }
    std::size_t size() const noexcept { return list_.size(); }
    auto begin() const { return list_.begin(); }
    auto end() const { return list_.end(); }
    const std::shared_ptr<ServerContext>& operator[](std::size_t i) const { return list_[i]; }

   private:
    friend class TcpServer;
    LockedList(std::mutex& m, const std::vector<std::shared_ptr<ServerContext>>& l) : lock_(m), list_(l) {}
    std::unique_lock<std::mutex> lock_;
    const std::vector<std::shared_ptr<ServerContext>>& list_;
  };
  LockedList lock_list() const { return LockedList(list_mutex_, contexts_); }

 private:
  friend class IoEngine;
  // What the accepting threads know of the descriptor numbers: the last
  // descriptor a probe or accept saw (engine threads accept at once).
  struct DescriptorProbe {
    std::atomic<int> last_fd{-1};
    std::atomic<unsigned> since_probe{0};
  };
  struct Listener : DescriptorProbe {
    int fd = -1;
    ServerBinding binding;
    std::optional<Endpoint> local;  // of every accepted connection, unless bound to every interface
  };

  // A connection thread. Lives in busy_ while serving, idle_ while it waits
  // for a connection on the listeners, parked_ while it waits to be called
  // to them, done_ once it has left its loop (until joined).
  struct Worker {
    TcpServer* owner = nullptr;
    std::condition_variable call;  // parked: moved to idle_ by another thread
    bool called = false;           // list lock
    pthread_t handle{};
    bool joinable = false;
    std::thread::id id;
    std::list<Worker>::iterator self;
    std::vector<char> taken;  // listeners whose edge this thread took while waiting
    DescriptorProbe probe;
    std::size_t next_listener = 0;  // where the next accept round begins
  };
  // A connection taken from a listener.
  struct Accepted {
    int fd = -1;
    Listener* listener = nullptr;
    sockaddr_storage peer{};
  };

  // Whether a new descriptor would leave descriptor_reserve free. Probes
  // (two system calls) only now and then while the last accepted
  // descriptor lies far below the limit.
  bool descriptors_left(DescriptorProbe& probe) const;
  // A waiting thread: a connection, or fd -1 when the server stops or
  // `until` has passed. Without `wait`: only what waits in a backlog now.
  // found_empty: the backlogs were just found empty; wait first.
  Accepted next_connection(Worker& w, std::chrono::steady_clock::time_point until, bool wait, bool found_empty);
  // A connection waiting in a backlog, admitted, or null; never waits.
  std::shared_ptr<ServerContext> take_waiting(Worker& w) noexcept;
  std::shared_ptr<ServerContext> admit(const Accepted& a);
  void worker_loop(Worker* w) noexcept;
  // A new waiting thread with the configured stack size; list lock held.
  void spawn_worker();
  // After a failed spawn left nobody waiting: a new waiting thread, tried
  // at most once per kSpawnRetry across the server.
  void restore_waiter() noexcept;
  static constexpr std::chrono::milliseconds kSpawnRetry{100};
  // The epoll instance all waiting threads share: the listeners
  // (edge-triggered) and wake_fd_.
  int open_waiting_set(const std::vector<std::unique_ptr<Listener>>& listeners) const;
  // Thread per connection on one listener: waiting threads block in accept
  // on it (each new connection wakes one of them); the listener's receive
  // time-out is the parked threads' idle time.
  static void make_blocking_listener(int fd, int idle_timeout_ms);
  Accepted accept_blocking(Worker& w, std::chrono::steady_clock::time_point until);
  // Polls the listeners whose edges a waiting thread took, so that
  // connections still in their backlogs wake other waiters; clears `taken`.
  void rearm_listeners(std::vector<char>& taken) noexcept;
  static void join_worker(Worker& w) noexcept;
  void run_connection(ServerContext& ctx) noexcept;
  // Takes a context out of contexts_; list lock held.
  void remove_context(const ServerContext& ctx);
  void report(ServerContext& ctx, const std::exception& e) noexcept;
  bool on_own_thread() const;

  TcpServerOptions options_;
  TcpServerOptions run_;  // copy in force while active
  std::shared_ptr<TlsContext> tls_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  int wake_fd_ = -1;
  std::atomic<bool> active_{false};
  std::atomic<bool> stopping_{false};
  std::mutex state_mutex_;  // start/stop

  mutable std::mutex list_mutex_;
  std::condition_variable list_cv_;
  std::vector<std::shared_ptr<ServerContext>> contexts_;
  std::vector<std::thread::id> listener_ids_;
  // Connection threads; moved between the lists with splice (no allocation).
  // At most listen_waiters_ (one per processor, at least two) wait on the
  // listeners, where each new connection wakes a sleeping one and every
  // accept takes the listener's lock; the other idle threads park (the last
  // one parked is called first) until no thread waits.
  std::list<Worker> busy_, idle_, parked_, done_;
  std::size_t listen_waiters_ = 2;
  // A parked thread to the listeners, else a new thread; list lock held.
  void add_waiter();
  int waiting_fd_ = -1;  // thread per connection: the waiting threads' epoll instance
  bool blocking_accept_ = false;  // thread per connection on one listener: waiters block in accept
  // Set while no thread waits because a spawn failed.
  std::atomic<bool> waiter_missing_{false};
  std::atomic<std::chrono::steady_clock::rep> next_spawn_try_{0};
  std::unique_ptr<IoEngine> engine_;  // Engine scheduler, while active
};

}  // namespace plat
