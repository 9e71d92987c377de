/*
 * Checks how the instance name given on the command line shapes the service's names, its start
 * arguments and the installed unit. The service is only constructed, installed and uninstalled,
 * not started, so no lock or gateway is involved.
 */
#include "watchdog/uZelkor.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/service/ServiceApplication.h"
#include "platform/service/SystemdUnit.h"

namespace {

using Args = std::vector<std::string>;

// The west case shows that a slash, a colon and another letter case are accepted, while ExecArgs
// is rebuilt in one form and drops "-install". A switch without a value counts as no name.
TEST(Zelkor, InstanceNameNamesTheService) {
  struct Case {
    Args args;
    const char* instance;
    const char* name;
    const char* display;
    Args exec;
  } cases[] = {
      {{}, "", "vytZelkor", "VYT Zelkor", {}},
      {{"-name", "east"}, "east", "vytZelkor_east", "VYT Zelkor (east)", {"-name", "east"}},
      {{"/Name:west", "-install"}, "west", "vytZelkor_west", "VYT Zelkor (west)", {"-name", "west"}},
      {{"-name:"}, "", "vytZelkor", "VYT Zelkor", {}},
      {{"-name"}, "", "vytZelkor", "VYT Zelkor", {}},
  };
  for (auto& c : cases) {
    TvytZelkor z(c.args);
    EXPECT_EQ(z.InstanceName(), c.instance);
    EXPECT_EQ(z.Name, c.name);
    EXPECT_EQ(z.DisplayName, c.display);
    EXPECT_EQ(z.ExecArgs, c.exec);
  }
  // "-uninstall" is taken as the value of -name and refused for its leading hyphen.
  for (const char* bad : {"a b", "east/west", "-uninstall", "x\ny"})
    EXPECT_THROW(TvytZelkor({"-name", bad}), std::invalid_argument) << bad;
}

// Stands in for systemd and keeps what it was given; the "-" prefix tells a removal from an
// installation.
class RecordingControl : public plat::ServiceControl {
 public:
  void install(const std::string& name, const std::string& text) override {
    unit_name = name;
    unit_text = text;
  }
  void uninstall(const std::string& name) override { unit_name = "-" + name; }
  std::string unit_name, unit_text;
};

TEST(Zelkor, InstallWritesTheInstanceUnit) {
  const Args args{"-name", "east", "-install", "-silent"};
  TvytZelkor z(args);
  RecordingControl control;
  EXPECT_EQ(plat::ServiceApplication(args, control).Run(z), 0);
  EXPECT_EQ(control.unit_name, "vytZelkor_east");
  const std::string& t = control.unit_text;
  EXPECT_NE(t.find("Description=VYT Zelkor (east)\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\" -name east\n"), std::string::npos) << t;
  // Under mixed, systemd sends SIGTERM to the main process only, so the watchdog can end the
  // gateway through the lock.
  EXPECT_NE(t.find("KillMode=mixed\n"), std::string::npos) << t;
  EXPECT_NE(t.find("PrivateTmp=no\n"), std::string::npos) << t;

  EXPECT_EQ(plat::ServiceApplication({"-name", "east", "-uninstall", "-silent"}, control).Run(z), 0);
  EXPECT_EQ(control.unit_name, "-vytZelkor_east");
}

}  // namespace
