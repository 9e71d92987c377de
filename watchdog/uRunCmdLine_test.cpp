/*
 * Starts real programs such as sh, seq and pwd through the two run functions and compares the
 * returned text, and the lines handed to the callback, with exact expected values. The line
 * splitter is also fed directly, without a process, so that each possible read boundary can be
 * tried. A test that leaves a child behind reaps it itself, since one test here waits for
 * whichever child ends.
 */
#include "watchdog/uRunCmdLine.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Result {
  std::string output;
  std::vector<std::string> lines;
};

// Waits for the child on each use, so the callback refers to r only while r is alive.
Result run(const std::string& exe, const std::string& params, const TRunCmdAbort& abort = nullptr) {
  Result r;
  RunCmdLine(exe, params, true, r.output, abort, [&](const std::string& l) { r.lines.push_back(l); });
  return r;
}

using Lines = std::vector<std::string>;

// In the third case x goes out at its CR, the LF and the CR after it are swallowed, y goes out at
// a CR, z at the first LF, and the second LF delivers an empty line. The shell that kills itself
// gives 128 + 9 = 137.
TEST(RunCmdLine, SplitsLinesAndReportsExitCode) {
  struct Case {
    const char* params;
    Lines lines;
    const char* output;
  } cases[] = {
      {R"(-c "printf 'a\r\nb\n'")", {"a", "b"}, "a\r\nb\r\n Exit Code = 0"},
      {R"(-c "printf 'one\ntwo'")", {"one", "two"}, "one\r\ntwo\r\n Exit Code = 0"},
      {R"(-c "printf 'x\r\n\ry\rz\n\n'")", {"x", "y", "z", ""}, "x\r\ny\r\nz\r\n\r\n Exit Code = 0"},
      {"-c 'exit 3'", {}, " Exit Code = 3"},
      {R"(-c "echo out; echo err >&2; exit 1")", {"out", "err"}, "out\r\nerr\r\n Exit Code = 1"},
      {"-c 'kill -9 $$'", {}, " Exit Code = 137"},
  };
  for (auto& c : cases) {
    Result r = run("sh", c.params);
    EXPECT_EQ(r.lines, c.lines) << c.params;
    EXPECT_EQ(r.output, c.output) << c.params;
  }
}

TEST(RunCmdLine, OutputLargerThanThePipeBuffer) {
  // About 1.3 MB: the child blocks on a full pipe unless it is read while
  // it runs.
  Result r = run("seq", "1 200000");
  // Digits and line ends add up to 1,288,895 bytes, more than the 1,048,576 at which one
  // ReadPipeOutput call stops, so the text has to survive several calls.
  ASSERT_EQ(r.lines.size(), 200000u);
  EXPECT_EQ(r.lines.front(), "1");
  EXPECT_EQ(r.lines.back(), "200000");
  // 22 characters: 8 for the last number with its CR LF, 14 for the exit code text.
  EXPECT_EQ(r.output.substr(r.output.size() - 22), "200000\r\n Exit Code = 0");
}

TEST(RunCmdLine, ChildStdinIsAtEndOfFile) {
  // cat ends only because RunCmdLineIn closes both of its ends of the stdin pipe after the start;
  // with the write end still open it would wait forever.
  Result r = run("sh", "-c 'cat; echo done'");
  EXPECT_EQ(r.lines, Lines{"done"});
}

TEST(RunCmdLine, MissingProgram) {
  for (const char* exe : {"/nonexistent/program", "no-such-program-anywhere"}) {
    Result r = run(exe, "");
    // 2 is ENOENT, the same for a missing path and for a name not found in $PATH.
    EXPECT_EQ(r.output, "ERROR: Could not create process. Exit Code = 2") << exe;
    EXPECT_TRUE(r.lines.empty());
  }
}

class RunFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/runcmd_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    char real[4096];
    // Resolves symbolic links, because the tests compare dir_ with the output of pwd -P, which
    // shows the physical path.
    ASSERT_NE(::realpath(tmpl, real), nullptr);
    dir_ = real;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(RunFolder, WorkingFolder) {
  // RunCmdLine runs in the program's own folder ...
  std::string script = dir_ + "/where.sh";
  // The temporary stream is closed at the end of this statement; Linux refuses to execute a file
  // that is still open for writing.
  std::ofstream(script) << "#!/bin/sh\npwd -P\n";
  ::chmod(script.c_str(), 0755);
  EXPECT_EQ(run(script, "").lines, Lines{dir_});

  // ... RunCmdLineIn in the given one, and a program without a folder in
  // the caller's.
  std::string out;
  RunCmdLineIn("pwd", "-P", dir_, true, out);
  EXPECT_EQ(out, dir_ + "\r\n Exit Code = 0");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  char real_cwd[4096];
  ASSERT_NE(::realpath(cwd, real_cwd), nullptr);
  EXPECT_EQ(run("pwd", "-P").lines, Lines{real_cwd});

  // A working folder that does not exist counts as a failed start too, although pwd itself can be
  // found.
  RunCmdLineIn("pwd", "", dir_ + "/missing", true, out);
  EXPECT_EQ(out, "ERROR: Could not create process. Exit Code = 2");
}

TEST_F(RunFolder, WithoutWaitChildGetsNullInputAndOurStderr) {
  std::string err_file = dir_ + "/stderr.txt";
  int saved = ::dup(STDERR_FILENO);
  int f = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(f, 0);
  ::dup2(f, STDERR_FILENO);
  ::close(f);

  // A preset text proves that a successful start clears Output.
  std::string out = "untouched";
  // cat ends at once on /dev/null; a pipe nobody writes to would keep it.
  RunCmdLine("sh", "-c 'cat; echo to-stdout; echo to-stderr >&2'", false, out);
  siginfo_t info{};
  // RunCmdLine returns no process id, so this takes any child. It also makes sure the child has
  // finished writing before the file is read.
  int rc = ::waitid(P_ALL, 0, &info, WEXITED);

  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(out, "");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  std::stringstream text;
  text << std::ifstream(err_file).rdbuf();
  EXPECT_EQ(text.str(), "to-stdout\nto-stderr\n");

  RunCmdLine(dir_ + "/missing", "", false, out);
  EXPECT_EQ(out, "ERROR: Could not create process. Exit Code = 2");
}

TEST(RunCmdLine, AbortReturnsWithoutAnExitCode) {
  Lines lines;
  std::string out;
  // The shell prints its own process id and exec keeps that id for sleep, so the first line names
  // the process to kill. Abort turns true only once that line has arrived.
  RunCmdLine(
      "sh", "-c 'echo $$; exec sleep 30'", true, out, [&] { return !lines.empty(); },
      [&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(out, lines[0] + "\r\n Aborted (process still running)");
  // The child was left running, as it should be; end it here.
  pid_t pid = std::stoi(lines[0]);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Succeeds only because the aborted call did not reap the child.
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
}

TEST(RunCmdLine, PipeFailureIsAnErrorResult) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own memory probes need descriptors too and fail falsely
  // when none are left.
  GTEST_SKIP() << "needs a process without free descriptors";
#endif
  // In a child process, so the lowered descriptor limit stays there.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // Uses up the descriptors below the limit of 16, so creating the first pipe must fail. The
    // child reports its verdict through its exit code, as a failed expectation there would not
    // reach the parent.
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    std::string out;
    RunCmdLine("true", "", true, out);
    ::_exit(out.rfind("ERROR: Could not create pipe", 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every split of the input into two reads gives the lines of one read.
TEST(PipeOutput, LineEndsSplitAcrossReads) {
  const std::string inputs[] = {"a\r\nb\n", "a\r\n\rb", "a\r\rb\n", "a\n\rb", "\r\n\r\n", "x\r", "last"};
  for (auto& in : inputs) {
    TPipeOutput whole;
    Lines expected;
    whole.Feed(in, [&](const std::string& l) { expected.push_back(l); });
    whole.Finish([&](const std::string& l) { expected.push_back(l); });
    // Both ends are included, so one of the reads can be empty and must not disturb the state.
    // With "a\r\n\rb" cut at 2, the second read starts with an LF that has to be recognised as
    // belonging to the CR before it.
    for (size_t cut = 0; cut <= in.size(); ++cut) {
      TPipeOutput parts;
      Lines got;
      auto add = [&](const std::string& l) { got.push_back(l); };
      parts.Feed(in.substr(0, cut), add);
      parts.Feed(in.substr(cut), add);
      parts.Finish(add);
      EXPECT_EQ(got, expected) << "cut " << cut;
      EXPECT_EQ(parts.Text(), whole.Text());
    }
  }
  // The loop only compares the splitter with itself; this pins the actual lines for one input.
  TPipeOutput p;
  Lines got;
  p.Feed("a\r\n\rb", [&](const std::string& l) { got.push_back(l); });
  p.Finish([&](const std::string& l) { got.push_back(l); });
  EXPECT_EQ(got, (Lines{"a", "b"}));
}

}  // namespace
