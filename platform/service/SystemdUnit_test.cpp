/*
 * Compares unit texts with exact strings and runs SystemdControl against a shell script that plays
 * systemctl. The fixture gives each test a new folder that holds the script, its call log and the
 * unit files. Marker files created there make the script fail, for all commands or for a single
 * one. Where systemd-analyze exists, a generated unit is also put before systemd's own parser.
 */
#include "platform/service/SystemdUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/service/Process.h"

namespace plat {
namespace {

// A file that cannot be opened reads as "", which differs from every text expected in these tests.
std::string read_file(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

TEST(SystemdUnit, TextOfAnInstance) {
  // The folder is given with a trailing "/" and must come out without it.
  UnitRequest request{"VYT Zelkor (east)", "/opt/vyt/zelkor", {"-name", "east"}, "/opt/vyt/"};
  EXPECT_EQ(systemd_unit_text(request),
            "[Unit]\n"
            "Description=VYT Zelkor (east)\n"
            "After=network.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/vyt/zelkor\" -name east\n"
            "WorkingDirectory=/opt/vyt\n"
            "KillMode=mixed\n"
            "PrivateTmp=no\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(SystemdUnit, QuotesWhatSystemdWouldInterpret) {
  // Raw strings show the characters as they are: the backslash in \%i becomes two and the percent
  // sign is doubled, giving \\%%i.
  EXPECT_EQ(systemd_quote(R"(/a b/"x"\%i$HOME)"), R"("/a b/\"x\"\\%%i$$HOME")");
  // The same characters meet different rules: the space is quoted in ExecStart but stays bare in
  // WorkingDirectory, which takes the rest of its line.
  UnitRequest request{"100% up", "/srv/my apps/zelkor", {"-name", "a b", "$X"}, "/srv/my apps/%h"};
  std::string t = systemd_unit_text(request);
  EXPECT_NE(t.find("Description=100%% up\n"), std::string::npos) << t;
  EXPECT_NE(t.find("ExecStart=\"/srv/my apps/zelkor\" -name \"a b\" \"$$X\"\n"), std::string::npos) << t;
  EXPECT_NE(t.find("WorkingDirectory=/srv/my apps/%%h\n"), std::string::npos) << t;
}

TEST(SystemdUnit, RefusesWhatAUnitCannotCarry) {
  // Each request has one fault: a newline in the program, a newline in the description, a carriage
  // return in an argument, a relative program, an empty folder.
  const UnitRequest bad[] = {
      {"x", "/opt/a\nExecStartPre=/bin/evil", {}, "/opt"},
      {"x\n[Service]", "/opt/a", {}, "/opt"},
      {"x", "/opt/a", {"east\rwest"}, "/opt"},
      {"x", "relative/zelkor", {}, "/opt"},
      {"x", "/opt/a", {}, ""},
  };
  for (auto& request : bad) EXPECT_THROW(systemd_unit_text(request), std::invalid_argument) << request.program;
}

class SystemdControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/unit_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A stand-in for systemctl that records its arguments and fails on
    // request.
    ctl_ = dir_ + "/systemctl";
    // The call is logged before the markers are tested, so failed calls appear in the log too.
    // "fail" breaks every command, "fail-enable" only the one whose first argument is enable. The
    // temporary stream is closed at the end of the statement, before anything runs the script.
    std::ofstream(ctl_) << "#!/bin/sh\necho \"$*\" >> '" << dir_ << "/calls'\n"
                        << "if [ -e '" << dir_ << "/fail' ] || [ -e '" << dir_ << "/fail-'\"$1\" ]; then\n"
                        << "  echo 'Access denied' >&2; exit 1\nfi\n";
    ::chmod(ctl_.c_str(), 0755);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string calls() { return read_file(dir_ + "/calls"); }

  std::string dir_, ctl_;
};

TEST_F(SystemdControlTest, InstallWritesAndEnablesUninstallDisablesAndRemoves) {
  SystemdControl control(dir_, ctl_);
  control.install("vytZelkor_east", "[Unit]\n");
  const std::string unit = dir_ + "/vytZelkor_east.service";
  EXPECT_EQ(read_file(unit), "[Unit]\n");
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  // The mask removes the file type bits. The mode must be exactly 0644, whatever the umask of the
  // test run.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(calls(), "daemon-reload\nenable vytZelkor_east.service\n");
  // The rename has to leave no temporary file beside the unit.
  EXPECT_FALSE(std::ifstream(unit + ".tmp").good());

  control.uninstall("vytZelkor_east");
  EXPECT_FALSE(std::ifstream(unit).good());
  // The log only grows: its first two lines still come from the install above.
  EXPECT_EQ(calls(), "daemon-reload\nenable vytZelkor_east.service\ndisable vytZelkor_east.service\ndaemon-reload\n");

  try {
    control.uninstall("vytZelkor_east");
    // Reached only when nothing was thrown. The try block is used because the message is compared,
    // while EXPECT_THROW looks at the type alone.
    ADD_FAILURE() << "uninstalled twice";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Service vytZelkor_east is not installed");
  }
}

TEST_F(SystemdControlTest, FailuresCarryTheReason) {
  std::ofstream(dir_ + "/fail");
  SystemdControl control(dir_, ctl_);
  try {
    control.install("vytZelkor", "[Unit]\n");
    ADD_FAILURE() << "install reported success";
  } catch (const std::runtime_error& e) {
    // The script's line end is trimmed from the message, and its stderr text arrives because both
    // outputs share the pipe.
    EXPECT_EQ(std::string(e.what()), ctl_ + " daemon-reload failed (exit code 1): Access denied");
  }
  // The unit it wrote is gone again, also when only enabling failed (then
  // systemd is told to forget it).
  EXPECT_FALSE(std::ifstream(dir_ + "/vytZelkor.service").good());
  std::remove((dir_ + "/fail").c_str());
  // The log goes too, so that the three calls expected below are those of the second install
  // alone.
  std::remove((dir_ + "/calls").c_str());
  std::ofstream(dir_ + "/fail-enable");
  EXPECT_THROW(control.install("vytZelkor", "[Unit]\n"), std::runtime_error);
  EXPECT_FALSE(std::ifstream(dir_ + "/vytZelkor.service").good());
  // The last reload follows the removal of the unit; without it systemd would still know a unit
  // whose file is gone.
  EXPECT_EQ(calls(), "daemon-reload\nenable vytZelkor.service\ndaemon-reload\n");
  std::remove((dir_ + "/fail-enable").c_str());
  std::ofstream(dir_ + "/fail");

  // The temporary file cannot be created in a folder that does not exist, so this fails before
  // systemctl is run.
  SystemdControl no_folder(dir_ + "/missing", ctl_);
  EXPECT_THROW(no_folder.install("vytZelkor", "[Unit]\n"), std::runtime_error);
  // Here the unit can be written, but the program to run is missing, and that too must surface as
  // a runtime_error.
  SystemdControl no_systemctl(dir_, dir_ + "/no-systemctl");
  EXPECT_THROW(no_systemctl.install("vytZelkor", "[Unit]\n"), std::runtime_error);
  EXPECT_THROW(control.install("../escape", "[Unit]\n"), std::runtime_error);
}

TEST_F(SystemdControlTest, UnitPassesSystemdAnalyzeVerify) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  // Machines without the tool skip this test instead of failing it.
  if (::access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // A program that exists, in a folder whose name needs quoting.
  const std::string folder = dir_ + "/my apps";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // The verification also looks for the program named in ExecStart, so a real executable file is
  // needed.
  const std::string program = folder + "/zelkor";
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);

  const std::string unit = dir_ + "/vytZelkor_east.service";
  // The stream is a temporary, so the unit is complete on disk before the tool reads it.
  std::ofstream(unit) << systemd_unit_text({"VYT Zelkor (east)", program, {"-name", "east"}, folder + "/"});

  Pipe out = make_pipe();
  SpawnRequest request{analyze, {"verify", unit}};
  request.stdout_fd = out.write.get();
  request.stderr_fd = out.write.get();
  pid_t pid = spawn_process(request);
  // While this process holds the write end, the read loop below cannot see the end of the output.
  out.write.reset();
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out.read.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  int status = 0;
  // Waiting comes after reading: a child blocked on a full pipe would never exit.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(exit_code_of(status), 0) << text;
  // Bad settings are warnings with exit code 0: none may name our unit.
  EXPECT_EQ(text.find("vytZelkor_east.service"), std::string::npos) << text;
}

}  // namespace
}  // namespace plat
