/*
 * Exercises the service host from its small helpers up to whole runs, comparing exit codes,
 * captured output and recorded calls. Install and uninstall go to a fake that keeps what it was
 * given, and notifications go to a datagram socket that the test binds itself and announces
 * through NOTIFY_SOCKET. That variable belongs to the whole process, so a test that sets it also
 * has to remove it, or later tests would send to a dead address.
 */
#include "platform/service/ServiceApplication.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/StopSignal.h"
#include "platform/service/Process.h"

namespace plat {
namespace {

using Args = std::vector<std::string>;

TEST(CmdLineSwitch, FindsSwitchesAndValues) {
  struct Case {
    Args args;
    bool found;
    std::string value;
  } cases[] = {
      {{"-name", "east"}, true, "east"},
      {{"/NAME", "east"}, true, "east"},
      {{"-install", "-Name:east"}, true, "east"},
      {{"-name:"}, true, ""},
      {{"-name"}, true, ""},
      {{"-names", "east"}, false, ""},
      {{"name", "east"}, false, ""},
      {{"--name", "east"}, false, ""},
      {{}, false, ""},
  };
  for (auto& c : cases) {
    // The preset text equals no expected value, so a switch found without a value has to clear the
    // string: for {"-name"} the result must be "", not "unchanged".
    std::string v = "unchanged";
    EXPECT_EQ(find_cmdline_switch(c.args, "name", &v), c.found) << ::testing::PrintToString(c.args);
    if (c.found) {
      EXPECT_EQ(v, c.value) << ::testing::PrintToString(c.args);
    }
  }
  // Without an output pointer the call only tells whether the switch is present.
  EXPECT_TRUE(find_cmdline_switch({"-name", "x", "/Install"}, "install"));
  EXPECT_FALSE(find_cmdline_switch({"-name", "x"}, "install"));
}

TEST(InstanceName, LettersDigitsAndThreeMarks) {
  for (const char* ok : {"east", "A_b.c-9", "x"}) EXPECT_TRUE(valid_instance_name(ok)) << ok;
  // The bound is inclusive: 64 characters pass and 65 do not.
  EXPECT_TRUE(valid_instance_name(std::string(64, 'n')));
  EXPECT_FALSE(valid_instance_name(std::string(65, 'n')));
  // "\xc3\xbc" is a letter in UTF-8, so only ASCII letters count. "-install" has only allowed
  // characters and fails for its leading "-".
  for (const char* bad : {"", "-install", "a b", "a/b", "../x", "a;b", "\xc3\xbc", "a\nb", "$x", "a\"b"})
    EXPECT_FALSE(valid_instance_name(bad)) << bad;
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // The process id in the name keeps test processes that run at the same time from taking each
  // other's socket.
  explicit NotifySocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = "/tmp/notify_test_" + std::to_string(::getpid());
    if (abstract) name = "@" + name;
    // The address was zeroed before, so a path stays terminated. The length given to bind covers
    // just the name, because in an abstract address trailing zero bytes would count as part of it.
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (abstract) {
      // NOTIFY_SOCKET writes an abstract name with a leading "@", while the kernel expects a zero
      // byte in that place.
      addr.sun_path[0] = '\0';
    } else {
      ::unlink(name.c_str());
    }
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size()));
    path_ = name;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    // An abstract name starts with "@" here and vanishes with its socket; only a path leaves a
    // file behind.
    if (path_[0] == '/') ::unlink(path_.c_str());
  }
  // Every message sent so far, joined by "|".
  std::string received() {
    std::string all;
    char buf[256];
    ssize_t n;
    // Each recv takes one whole datagram, which is how the messages can be told apart.
    // MSG_DONTWAIT makes the call fail on an empty queue instead of blocking. Messages read here
    // are gone, so a later call returns only newer ones.
    while ((n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      if (!all.empty()) all += '|';
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  int fd_;
  std::string path_;
};

TEST(NotifyServiceManager, PathAndAbstractSockets) {
  ::unsetenv("NOTIFY_SOCKET");
  // With no variable set there is nobody to notify, which is reported as false and not as an
  // exception.
  EXPECT_FALSE(notify_service_manager("READY=1"));
  for (bool abstract : {false, true}) {
    NotifySocket sock(abstract);
    EXPECT_TRUE(notify_service_manager("READY=1"));
    EXPECT_TRUE(notify_service_manager("STOPPING=1"));
    EXPECT_EQ(sock.received(), "READY=1|STOPPING=1");
  }
  ::setenv("NOTIFY_SOCKET", "relative/name", 1);
  // The name starts with neither "/" nor "@", so it is no usable address.
  EXPECT_FALSE(notify_service_manager("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
}

// Keeps the last arguments of each call. With fail set, both calls throw before they store
// anything, so earlier records stay as they were.
class FakeControl : public ServiceControl {
 public:
  void install(const std::string& name, const std::string& text) override {
    if (fail) throw std::runtime_error("permission denied");
    installed_name = name;
    installed_text = text;
  }
  void uninstall(const std::string& name) override {
    if (fail) throw std::runtime_error("not installed");
    removed_name = name;
  }
  bool fail = false;
  std::string installed_name, installed_text, removed_name;
};

TEST(ServiceApplication, InstallAndUninstall) {
  Service svc("vytZelkor_east", "VYT Zelkor (east)");
  // These arguments end up behind the program in ExecStart. The "-install" passed to
  // ServiceApplication must not, or the unit would install instead of serve.
  svc.ExecArgs = {"-name", "east"};
  FakeControl control;

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ServiceApplication({"-name", "east", "-install"}, control).Run(svc), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Service installed successfully\n");
  EXPECT_EQ(control.installed_name, "vytZelkor_east");
  char self[4096];
  // readlink adds no terminator; its return value is the only length there is.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string program(self, static_cast<size_t>(n));
  std::string folder = program.substr(0, program.rfind('/'));
  // The line end is part of the searched text, so an extra argument after "east" would fail the
  // test.
  EXPECT_NE(control.installed_text.find("ExecStart=\"" + program + "\" -name east\n"), std::string::npos)
      << control.installed_text;
  EXPECT_NE(control.installed_text.find("WorkingDirectory=" + folder + "\n"), std::string::npos);
  EXPECT_NE(control.installed_text.find("Description=VYT Zelkor (east)\n"), std::string::npos);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ServiceApplication({"/UNINSTALL", "-silent"}, control).Run(svc), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(control.removed_name, "vytZelkor_east");

  control.fail = true;
  ::testing::internal::CaptureStderr();
  // "-silent" hides the success message only: the error must still reach stderr.
  EXPECT_EQ(ServiceApplication({"-install", "-silent"}, control).Run(svc), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Service \"vytZelkor_east\" failed to install with error: \"permission denied\"\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ServiceApplication({"-uninstall"}, control).Run(svc), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Service \"vytZelkor_east\" failed to uninstall with error: \"not installed\"\n");
}

// Records the calls of the host and can fail at start or end by itself.
class ProbeService : public Service {
 public:
  ProbeService() : Service("probe", "Probe") {}
  std::string calls;
  bool refuse = false;
  bool stop_by_request = true;

 protected:
  void Start() override {
    // Recorded before the throw, so a refused start still shows up as "start;".
    calls += "start;";
    if (refuse) throw std::runtime_error("already running");
  }
  void Execute() override {
    calls += "execute;";
    if (!stop_by_request) {
      // Run returns this value when the service ends by itself.
      ExitCode = 1;
      Terminate();
      return;
    }
    // The stop is already pending when the loop begins, so ProcessRequests has to notice it
    // without a new signal.
    StopSignal::request();  // as SIGTERM would
    while (!Terminated()) ProcessRequests(std::chrono::seconds(30));
  }
  void Stop() override { calls += "stop;"; }
};

TEST(ServiceApplication, ForegroundRunReportsItsStates) {
  // One socket serves all three runs, since received() empties the queue after each.
  NotifySocket sock(false);
  FakeControl control;
  {
    ProbeService svc;
    svc.refuse = true;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ServiceApplication({}, control).Run(svc), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "probe: Service failed on start: already running\n");
    EXPECT_EQ(svc.calls, "start;");
    // A start that failed must not be announced as ready.
    EXPECT_EQ(sock.received(), "");
  }
  {
    ProbeService svc;
    svc.stop_by_request = false;
    EXPECT_EQ(ServiceApplication({}, control).Run(svc), 1);
    // Stop is not called for a service that ended by itself, only after a stop request as in the
    // last run.
    EXPECT_EQ(svc.calls, "start;execute;");
    EXPECT_EQ(sock.received(), "READY=1|STOPPING=1");
  }
  {
    ProbeService svc;
    EXPECT_EQ(ServiceApplication({}, control).Run(svc), 0);
    EXPECT_EQ(svc.calls, "start;execute;stop;");
    EXPECT_EQ(sock.received(), "READY=1|STOPPING=1");
  }
}

}  // namespace
}  // namespace plat
