#include "foundation/uLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "testing/TempDir.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

// A shell holding `path` with util-linux flock; returns once it holds it.
struct ForeignHolder {
  pid_t pid = -1;
  explicit ForeignHolder(const std::string& path) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // One process holds the lock on its own descriptor: killing it frees it.
    const char* cmd = "exec 9>>\"$0\"; flock -x 9; echo held; exec sleep 120";
    const char* argv[] = {"sh", "-c", cmd, path.c_str(), nullptr};
    posix_spawnattr_t attr;  // own process group, so that end() reaches the shell too
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    EXPECT_EQ(posix_spawnp(&pid, "sh", &fa, &attr, const_cast<char**>(argv), environ), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[8] = {};
    EXPECT_EQ(read(fds[0], buf, 5), 5);  // "held\n" once the lock is taken
    close(fds[0]);
  }
  void end() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~ForeignHolder() { end(); }
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TMPDIR", dir.path.c_str(), 1); }
  void TearDown() override { unsetenv("TMPDIR"); }
  std::string lockfile(const std::string& name) { return dir.path + "/vytlock/" + name; }
  TempDir dir;
};

}  // namespace

TEST_F(LockTest, NamesAreCaseInsensitiveAndHeldByThisObject) {
  TLock lock("3FA4C1D2E0");
  EXPECT_TRUE(lock.Get("Gateway", true));
  EXPECT_TRUE(fs::exists(lockfile("gateway_3fa4c1d2e0")));
  EXPECT_TRUE(lock.Get("gateway", true));
  EXPECT_TRUE(lock.Have("GATEWAY"));
  EXPECT_EQ(TLock::CurrentLocks(), "gateway_3fa4c1d2e0");
  EXPECT_TRUE(TLock::AnyLocks("gateway"));

  // A second object in this process is another holder.
  TLock other("3fa4c1d2e0");
  EXPECT_FALSE(other.Get("gateway", false));
  EXPECT_FALSE(other.Get("gateway", true));

  lock.Release("gateway");
  EXPECT_FALSE(lock.Have("gateway"));
  EXPECT_FALSE(fs::exists(lockfile("gateway_3fa4c1d2e0")));
  EXPECT_TRUE(other.Get("gateway", true));
  lock.Release("never-held");  // no effect
}

TEST_F(LockTest, EmptySuffixAndInvalidNames) {
  TLock lock("");
  EXPECT_TRUE(lock.Get("gateway", true));
  EXPECT_TRUE(fs::exists(lockfile("gateway")));
  EXPECT_FALSE(lock.Get("a/b", true));
  EXPECT_FALSE(lock.Get("", true));
}

TEST_F(LockTest, ForeignHolderAcrossProcesses) {
  TLock lock("abc");
  fs::create_directories(dir.path + "/vytlock");
  {
    ForeignHolder holder(lockfile("zelk_abc"));
    EXPECT_FALSE(lock.Get("zelk", false));
    EXPECT_FALSE(lock.Get("zelk", true));
    EXPECT_TRUE(fs::exists(lockfile("zelk_abc")));  // left in place
    EXPECT_TRUE(TLock::AnyLocks("zelk"));
    EXPECT_FALSE(TLock::AnyLocks("gateway"));
    holder.end();
    // The stale file of a dead holder is no lock.
    EXPECT_TRUE(fs::exists(lockfile("zelk_abc")));
    EXPECT_TRUE(lock.Get("zelk", false));
    EXPECT_FALSE(fs::exists(lockfile("zelk_abc")));  // a test leaves nothing behind
  }
  // Held by us, tested by util-linux flock from outside.
  ASSERT_TRUE(lock.Get("zelk", true));
  std::string cmd = "flock -n " + lockfile("zelk_abc") + " true";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  lock.Release("zelk");
  EXPECT_TRUE(lock.Get("zelk", true));
}

TEST_F(LockTest, ChildOfHolderDoesNotInheritLock) {
  TLock lock("abc");
  ASSERT_TRUE(lock.Get("gateway", true));
  pid_t pid;
  const char* argv[] = {"sleep", "60", nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  bool inherited = false;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == lockfile("gateway_abc")) inherited = true;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_FALSE(inherited);
}

TEST_F(LockTest, UnwritableFolderIsNotHeld) {
  if (geteuid() == 0) {
    // root ignores permissions: make the lock folder a file instead.
    std::FILE* f = std::fopen((dir.path + "/vytlock").c_str(), "w");
    std::fclose(f);
  } else {
    fs::create_directories(dir.path + "/vytlock");
    fs::permissions(dir.path + "/vytlock", fs::perms::owner_read | fs::perms::owner_exec);
  }
  TLock lock("abc");
  EXPECT_FALSE(lock.Get("gateway", true));
  EXPECT_FALSE(lock.Get("gateway", false));
}
