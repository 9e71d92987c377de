/*
 * Exercises word splitting, spawning and reaping with real programs, found through $PATH or
 * written to a temporary folder. run_capture connects a child's output to a pipe and returns its
 * text and exit code, from which the spawn tests read the child's signal state, arguments and
 * folder. The tests share one process, so a changed signal mask or current folder is put back
 * before the captured results are compared.
 */
#include "platform/service/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace plat {
namespace {

struct Case {
  const char* text;
  std::vector<std::string> args;
};

TEST(SplitCommandLine, ShellWordsWithoutExpansion) {
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"east", {"east"}},
      {"  -c   'exit 3' ", {"-c", "exit 3"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"("say \"hi\"" 'it''s')", {"say \"hi\"", "its"}},
      {R"(a\ b \$HOME $HOME)", {"a b", "$HOME", "$HOME"}},
      {R"(x"y"'z')", {"xyz"}},
      {R"("" '')", {"", ""}},
      {"'open", {"open"}},
      {"a\tb\nc", {"a", "b", "c"}},
  };
  for (auto& c : cases) EXPECT_EQ(split_command_line(c.text), c.args) << c.text;
}

// Runs request with stdout on a pipe and returns what the child printed and its
// exit code.
std::string run_capture(SpawnRequest request, int* code = nullptr) {
  Pipe p = make_pipe();
  request.stdout_fd = p.write.get();
  pid_t pid = spawn_process(request);
  // Our write end must close before the read loop; otherwise read would never see the end of file
  // after the child exits.
  p.write.reset();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p.read.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  // Waiting after the output is drained avoids a deadlock with a child that blocks on a full pipe.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (code) *code = exit_code_of(status);
  return out;
}

// The newline in the search ties the key to the start of a line. For SigBlk, a line "SigBlk:", a
// tab and "00" gives "00"; the 2 skips the newline and the colon. A missing key gives "?".
std::string status_field(const std::string& status, const std::string& key) {
  auto pos = status.find("\n" + key + ":");
  if (pos == std::string::npos) return "?";
  pos = status.find_first_not_of(" \t", pos + key.size() + 2);
  return status.substr(pos, status.find('\n', pos) - pos);
}

TEST(SpawnProcess, ChildStartsWithCleanSignalStateAndOnlyStandardDescriptors) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Below 3 it would be one of the child's standard descriptors and prove nothing.
  ASSERT_GE(leaked, 3);

  std::string status = run_capture({"cat", {"/proc/self/status"}});
  int code = -1;
  // $$ is the shell's own pid, so test exits with 1 when the child lacks that descriptor.
  run_capture({"sh", {"-c", "test -e /proc/$$/fd/" + std::to_string(leaked)}}, &code);

  ::close(leaked);
  ::signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_EQ(status_field(status, "SigBlk"), "0000000000000000");
  // Bits 0..30 are signals 1..31; glibc's posix_spawn leaves its two
  // internal real-time signals (32, 33) ignored in every child.
  std::string ignored = status_field(status, "SigIgn");
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffull, 0u) << ignored;
  EXPECT_EQ(code, 1) << "descriptor " << leaked << " reached the child";
}

TEST(SpawnProcess, ArgumentsPassUnchangedAndChildGetsOwnProcessGroup) {
  // printf repeats its format for each argument, so the brackets show every boundary, including
  // the empty last one; a shell would have expanded $HOME and *.
  EXPECT_EQ(run_capture({"printf", {"[%s]", "a b", "$HOME", "*", ""}}), "[a b][$HOME][*][]");

  SpawnRequest request{"sleep", {"30"}};
  pid_t pid = spawn_process(request);
  EXPECT_EQ(::getpgid(pid), pid);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(exit_code_of(status), 128 + SIGKILL);
}

class SpawnFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/spawn_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void write_file(const std::string& name, const std::string& text, mode_t mode) {
    std::ofstream(dir_ + "/" + name) << text;
    ::chmod((dir_ + "/" + name).c_str(), mode);
  }
  std::string dir_;
};

TEST_F(SpawnFolder, WorkingFolderAndRelativeProgramPath) {
  std::string real = dir_;
  char buf[4096];
  // pwd -P prints the path without symbolic links, so the expected folder is resolved the same
  // way.
  if (::realpath(dir_.c_str(), buf)) real = buf;
  EXPECT_EQ(run_capture({"pwd", {"-P"}, dir_}), real + "\n");

  // A relative program path is taken from the caller's folder, not from the
  // child's working folder.
  write_file("hello.sh", "#!/bin/sh\necho hello\n", 0755);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  std::string out;
  // A throw is recorded without leaving the test, so the following chdir still restores the
  // folder.
  EXPECT_NO_THROW(out = run_capture({"./hello.sh", {}, "/"}));
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(out, "hello\n");
}

TEST_F(SpawnFolder, StartFailuresCarryTheSystemError) {
  // Mode 0644 has no execute bit, which makes the spawn fail with EACCES.
  write_file("noexec", "#!/bin/sh\n", 0644);
  struct Fail {
    SpawnRequest request;
    int err;
  };
  const Fail fails[] = {
      {{dir_ + "/missing"}, ENOENT},
      {{"no-such-program-here"}, ENOENT},
      {{dir_ + "/noexec"}, EACCES},
      {{"true", {}, dir_ + "/no-such-folder"}, ENOENT},
      {{""}, ENOENT},
  };
  for (auto& f : fails) {
    try {
      spawn_process(f.request);
      ADD_FAILURE() << "started " << f.request.program;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), f.err) << f.request.program << ": " << e.what();
    }
  }
}

TEST(ReapChildren, ReapsEveryEndedChild) {
  for (int i = 0; i < 3; ++i) spawn_process({"true"});
  int reaped = 0;
  while (reaped < 3) {
    siginfo_t info{};
    // Blocks until some child has ended, leaving it for reap_children.
    ASSERT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT), 0);
    // Several children may have ended by now, so one call may reap more than one; the waitid above
    // ensures at least one.
    int n = reap_children();
    ASSERT_GT(n, 0);
    reaped += n;
  }
  EXPECT_EQ(reaped, 3);
  // With no children left waitpid fails with ECHILD, which counts as zero.
  EXPECT_EQ(reap_children(), 0);
}

}  // namespace
}  // namespace plat
