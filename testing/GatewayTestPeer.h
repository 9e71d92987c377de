// Test access to TModGateway's connector handlers, relay and mails without
// servers: fake connections record what is written and whether they were
// closed. Layout of the fixture's folders: program folder <dir>/inst/,
// web root <dir>/web/app, log <dir>/inst/gateway.log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/TempDir.h"
#include "foundation/uLogger.h"
#include "gateway/uModGateway.h"
#include "platform/runtime/Guid.h"

// Drives a gateway module in-process by reaching its private state and feeding its connection
// handlers directly. GatewayFixture points the module at test folders, connects fakes and passes
// messages in; what the module writes to a fake is recorded under that fake's mutex, where a test
// can wait for it. Configuration goes through the peer, and the fixture waits for mail tasks
// before the module is destroyed.
class TModGatewayTestPeer {
 public:
  explicit TModGatewayTestPeer(TModGateway& g) : g_(g) {}
  TModGateway& g_;
  int32_t ApiRequest(const std::string& q, std::string& a) { return g_.ApiRequest(q, a); }
  void SendAccountMail(const std::string& text) { g_.SendAccountMail(text); }
  void setup(const std::string& root, const std::string& web) {
    g_.FRootPath = root;
    g_.FWebRoot = web;
    // The file name is appended directly, so root must end in a slash. The logger has to exist
    // before its level can be set.
    g_.FLogger = std::make_unique<TLogger>(root + "gateway.log");
    g_.FLogger->SetLogLevel(TLogLevel::lglInfo);
    // Must match the token that connect_authenticated sends.
    g_.FApiToken = "secret";
    g_.FApiTimeout = 10000;
  }
  TModGateway& gw() { return g_; }
  size_t pending() {
    std::lock_guard lk(g_.FPendingLock);
    return g_.FPendingResponses.size();
  }
  void set_timeout(int32_t ms) { g_.FApiTimeout = ms; }
  void set_auth_grace(std::chrono::milliseconds ms) { g_.FAuthGrace = ms; }
  void set_version(int32_t v) { g_.FVersion = v; }
  int32_t version() { return g_.FVersion; }
  std::string app_name() { return g_.FAppName; }
  void set_app_name(const std::string& n) { g_.FAppName = n; }
  std::string flags() {
    std::string f;
    // One digit per flag in this fixed order: with only FAppChat and FAppDoc set the result is
    // "100100".
    for (bool b : {g_.FAppChat, g_.FAppLab, g_.FAppLabAdd, g_.FAppDoc, g_.FAppDocAdd, g_.FAppAppts}) f += b ? '1' : '0';
    return f;
  }
  void set_smtp(const std::string& host, int port, const std::string& user, const std::string& pw) {
    g_.FSMTPHost = host;
    g_.FSMTPPort = port;
    g_.FSMTPUser = user;
    g_.FSMTPPW = pw;
  }
  void set_log_level(TLogLevel l) { g_.FLogger->SetLogLevel(l); }
  void wait_mail_tasks() {
    std::unique_lock lk(g_.FMailLock);
    // Returns at once when no task is running. There is no time limit, so a task that never
    // finishes hangs the test.
    g_.FMailDone.wait(lk, [this] { return g_.FMailTasks == 0; });
  }
};

struct FakeConnection : TApiConnection {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> written;
  // Index of the next frame that next_frame hands out; written itself is never shortened.
  size_t taken = 0;
  bool is_closed = false;
  bool fail_writes = false;

  static std::shared_ptr<FakeConnection> make() {
    auto c = std::make_shared<FakeConnection>();
    c->Guid = plat::Guid::make().to_hex();
    // Capturing the shared pointer instead would make the object own itself through its own
    // functions and never be freed.
    FakeConnection* raw = c.get();  // the functions live inside the object
    c->WriteData = [raw](const std::string& text) {
      std::lock_guard lk(raw->mu);
      // Thrown before the push, so a failed write leaves no frame behind.
      if (raw->fail_writes) throw std::runtime_error("Error writing message");
      raw->written.push_back(text);
      // Frame and close waiters share this condition variable; each rechecks its own condition
      // after waking.
      raw->cv.notify_all();
    };
    c->Disconnect = [raw] {
      std::lock_guard lk(raw->mu);
      raw->is_closed = true;
      raw->cv.notify_all();
    };
    return c;
  }
  // Returns a copy of everything written, including frames already taken, and does not advance
  // taken.
  std::vector<std::string> frames() {
    std::lock_guard lk(mu);
    return written;
  }
  // The next frame not yet taken; waits for it.
  std::string next_frame() {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(30), [this] { return written.size() > taken; }))
      throw std::runtime_error("no frame");
    // With three frames written and taken at 1, this returns the second frame and leaves taken at
    // 2.
    return written[taken++];
  }
  bool closed() {
    std::lock_guard lk(mu);
    return is_closed;
  }
  // True at once if already closed, false when the timeout passes first.
  bool wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [this] { return is_closed; });
  }
};

// A module set up for tests, with its own folders in a TempDir.
struct GatewayFixture {
  // Declared before peer, which keeps a reference to it.
  TModGateway module;
  TModGatewayTestPeer peer{module};
  std::string root, web;

  explicit GatewayFixture(const TempDir& dir) : root(dir.path + "/inst/"), web(dir.path + "/web/app") {
    peer.setup(root, web);
  }
  // Runs before the members are destroyed, so the module is still alive while its mail tasks
  // finish.
  ~GatewayFixture() { peer.wait_mail_tasks(); }

  std::shared_ptr<FakeConnection> connect() {
    auto c = FakeConnection::make();
    module.ApiServerConnect(c);
    return c;
  }
  std::shared_ptr<FakeConnection> connect_authenticated() {
    auto c = connect();
    // The outcome is not checked here; any reply stays queued for next_frame.
    message(c, R"({"type":"auth","token":"secret"})");
    return c;
  }
  void message(const std::shared_ptr<FakeConnection>& c, const std::string& text) { module.ApiServerMessage(c, text); }
  void disconnect(const std::shared_ptr<FakeConnection>& c) { module.ApiServerDisconnect(c, 1000); }
  int32_t relay(const std::string& q, std::string& a) { return peer.ApiRequest(q, a); }

  size_t pending() { return peer.pending(); }
  void set_timeout(int32_t ms) { peer.set_timeout(ms); }
  void set_auth_grace(std::chrono::milliseconds ms) { peer.set_auth_grace(ms); }
  void set_version(int32_t v) { peer.set_version(v); }
  int32_t version() { return peer.version(); }
  std::string app_name() { return peer.app_name(); }
  std::string flags() { return peer.flags(); }
  void set_log_level(TLogLevel l) { peer.set_log_level(l); }
  void wait_mail_tasks() { peer.wait_mail_tasks(); }
  std::string root_path() const { return root; }
  std::string web_root() const { return web; }

  // Log lines without their time stamps.
  std::vector<std::string> log_lines() {
    std::ifstream in(root + "gateway.log", std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      // The file is read in binary mode, so a carriage return before the newline would otherwise
      // remain.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Cuts the first 20 characters and skips lines with nothing after them: a line of 25 yields
      // its last 5, a line of 20 yields no entry.
      if (line.size() > 20) out.push_back(line.substr(20));
    }
    return out;
  }
};
