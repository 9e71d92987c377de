// zelkor: the watchdog service program.
//   zelkor [-name X]              run in the foreground until SIGTERM/SIGINT
//   zelkor [-name X] -install     write and enable the systemd unit
//   zelkor [-name X] -uninstall   disable and remove it
// The unit goes to /etc/systemd/system, or to $QIR_UNIT_FOLDER when set.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/service/ServiceApplication.h"
#include "platform/service/SystemdUnit.h"
#include "watchdog/uZelkor.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << "usage: zelkor [-name X]              run in the foreground until SIGTERM/SIGINT\n"
                 "       zelkor [-name X] -install     write and enable the systemd unit vytZelkor_X\n"
                 "       zelkor [-name X] -uninstall   disable and remove it\n"
                 "The watchdog: it starts the gateway of its folder whenever that one is not running.\n"
                 "The unit goes to /etc/systemd/system, or to $QIR_UNIT_FOLDER when set.\n";
    return 0;
  }
  std::unique_ptr<TvytZelkor> service;
  try {
    service = std::make_unique<TvytZelkor>(args);
  } catch (const std::exception& e) {
    std::cerr << "zelkor: " << e.what() << "\n";
    return 2;
  }
  try {
    const char* units = std::getenv("QIR_UNIT_FOLDER");
    plat::SystemdControl control(units && *units ? units : "/etc/systemd/system");
    return plat::ServiceApplication(args, control).Run(*service);
  } catch (const std::exception& e) {
    service->LogMessage(std::string("Service failed: ") + e.what());
    return 1;
  }
}
