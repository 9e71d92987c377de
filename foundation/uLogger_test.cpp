/*
 * Checks the logger against real files in a temporary folder: level filtering, line layout,
 * rotation, reading back, failure handling and appends from two processes. Most cases prepare
 * files with put(), log through TLogger and compare the raw bytes that slurp() returns. Both
 * helpers use binary mode, so CR LF and non-UTF-8 bytes are compared exactly as stored.
 */
#include "foundation/uLogger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "testing/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

}  // namespace

TEST(LoggerTest, LevelByNameAndName) {
  EXPECT_EQ(TLogger::LogLevelByName("INFO"), TLogLevel::lglInfo);
  EXPECT_EQ(TLogger::LogLevelByName("debug"), TLogLevel::lglDebug);
  EXPECT_EQ(TLogger::LogLevelByName("Trace"), TLogLevel::lglTrace);
  EXPECT_EQ(TLogger::LogLevelByName("warning"), TLogLevel::lglWarning);
  EXPECT_EQ(TLogger::LogLevelByName(""), TLogLevel::lglError);
  EXPECT_EQ(TLogger::LogLevelByName("verbose"), TLogLevel::lglError);
  EXPECT_EQ(TLogger::LogLevelName(TLogLevel::lglWarning), "Warning");
  EXPECT_EQ(TLogger::LogLevelName(TLogLevel::lglError), "Error");
}

TEST(LoggerTest, LevelsFilterAndLineFormat) {
  TempDir d;
  TLogger log(d.file("sub/dir/gateway.log"));  // missing folders are created
  // The default threshold is lglError, so these three calls leave nothing in the file and the
  // Error line comes first.
  log.Warning("w");
  log.Info("i");
  log.Trace("t");
  log.Error("boom");
  log.SetLogLevel(TLogLevel::lglDebug);
  log.Warning("w2");
  log.Info("i2");
  log.Trace("t2");
  log.Debug("d2");
  log.plain("bare");
  std::string text = slurp(log.LogFilePath());
  std::regex line(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d \[(ERROR|WARN|INFO|TRACE|DEBUG)\] \w+\r\n)");
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline removes the LF; it is put back so that the pattern can check the whole CR LF ending.
  for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
  // Five tagged lines and the plain one; the three calls made before the level was raised must be
  // absent.
  ASSERT_EQ(lines.size(), 6u) << text;
  const char* tags[] = {"[ERROR] boom", "[WARN] w2", "[INFO] i2", "[TRACE] t2", "[DEBUG] d2"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], line)) << lines[i];
    EXPECT_NE(lines[i].find(tags[i]), std::string::npos) << lines[i];
  }
  EXPECT_EQ(lines[5], "bare\r\n");
}

TEST(LoggerTest, TimestampFormat) {
  // The formatter uses local time, so the zone is fixed first. localtime_r need not reread TZ by
  // itself, hence tzset. The setting stays in force for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(TLogger::FormatTimestamp(1707898500), "14.02.2024 08:15:00");
}

TEST(LoggerTest, RotatesOnlyAboveMaxSize) {
  TempDir d;
  TLogger log(d.file("g.log"));
  log.SetMaxSize(100);
  put(log.LogFilePath(), std::string(100, 'x'));  // exactly the limit: no rotation
  log.Error("a");
  EXPECT_FALSE(fs::exists(log.LogFilePath() + ".1"));
  // The first entry added 31 bytes (19 for the time, a space, 9 of text, CR LF), so the file now
  // holds 131, above 100.
  log.Error("b");  // now above the limit: rotate first, then write
  EXPECT_TRUE(fs::exists(log.LogFilePath() + ".1"));
  EXPECT_NE(slurp(log.LogFilePath()).find("[ERROR] b"), std::string::npos);
  EXPECT_EQ(slurp(log.LogFilePath()).find("[ERROR] a"), std::string::npos);
}

TEST(LoggerTest, RotationShiftsAndDropsOldest) {
  TempDir d;
  TLogger log(d.file("g.log"));
  // With a limit of 1 byte, the 15 bytes of "current-content" are enough to force a rotation on
  // the next entry.
  log.SetMaxSize(1);
  for (int n = 1; n <= 20; ++n) put(log.LogFilePath() + "." + std::to_string(n), "old" + std::to_string(n));
  put(log.LogFilePath(), "current-content");
  log.Error("new");
  EXPECT_EQ(slurp(log.LogFilePath() + ".1"), "current-content");
  EXPECT_EQ(slurp(log.LogFilePath() + ".2"), "old1");
  EXPECT_EQ(slurp(log.LogFilePath() + ".20"), "old19");
  EXPECT_FALSE(fs::exists(log.LogFilePath() + ".21"));

  log.SetMaxFiles(1);
  // With one file kept, the old .1 is unlinked and the live file, holding only the "new" entry,
  // takes its place.
  log.Error("again");
  EXPECT_NE(slurp(log.LogFilePath() + ".1").find("[ERROR] new"), std::string::npos);
}

TEST(LoggerTest, GetText) {
  TempDir d;
  TLogger log(d.file("g.log"));
  put(log.LogFilePath() + ".1", "older");
  EXPECT_EQ(log.getText(), "");       // no current file
  put(log.LogFilePath(), "caf\xE9");  // not UTF-8: read as Windows-1252
  EXPECT_EQ(log.getText(), "older\r\ncaf\xC3\xA9");
}

TEST(LoggerTest, WriteFailureDoesNotThrow) {
  TempDir d;
  TLogger log(d.file("g.log"));
  fs::create_directory(log.LogFilePath());  // a folder where the file should be
  EXPECT_NO_THROW(log.Error("lost"));
  EXPECT_THROW(log.accessible(), std::runtime_error);
}

TEST(LoggerTest, EmptyFolderPartThrows) { EXPECT_THROW(TLogger("gateway.log"), std::runtime_error); }

TEST(LoggerTest, TwoProcessesInterleaveWholeLines) {
  TempDir d;
  std::string path = d.file("g.log");
  const int kLines = 2000;
  std::string payload(300, 'p');
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      TLogger log(path);
      // Each child builds its own TLogger and so its own mutex, which leaves the append mode as
      // the only coordination between them. About 4000 lines of 337 bytes stay near 1.35 MB, below
      // the default 5000000, so no rotation disturbs the count.
      for (int i = 0; i < kLines; ++i) log.Error(std::to_string(k) + ":" + std::to_string(i) + ":" + payload);
      // _exit runs no destructors or exit handlers, so the child neither destroys its copy of d
      // nor goes on with the remaining tests.
      _exit(0);
    }
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::ifstream in(path, std::ios::binary);
  std::set<std::string> seen;
  std::regex line(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d \[ERROR\] ([01]:\d+):p{300}\r)");
  std::smatch m;
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    ASSERT_TRUE(std::regex_match(l, m, line)) << "torn line " << count;
    seen.insert(m[1]);
  }
  EXPECT_EQ(count, 2 * kLines);
  // The count proves the number of lines; the set of "process:index" keys proves that none of them
  // is a repeat standing in for a lost one.
  EXPECT_EQ(seen.size(), size_t{2 * kLines});
}
