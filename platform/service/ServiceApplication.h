// A service program on Linux: "-install" and "-uninstall" (also "/install",
// any case; "-silent" keeps the success message quiet) register or remove a
// systemd unit; without them the service runs in the foreground until
// SIGTERM or SIGINT, which is what the unit starts and what a person runs by
// hand. Messages meant for the system's event log go to stderr (the journal
// under systemd).
//
//   class MyService : public plat::Service { ... };
//   int main(int argc, char** argv) {
//     std::vector<std::string> args(argv + 1, argv + argc);
//     MyService s;
//     plat::SystemdControl control;
//     return plat::ServiceApplication(args, control).Run(s);
//   }
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service/SystemdUnit.h"

namespace plat {

// Looks for "-name" or "/name" (case ignored) in args. With value, the
// switch takes a value in the next argument or appended after ":"
// ("-name:east"); an empty value counts as found.
bool find_cmdline_switch(const std::vector<std::string>& args, std::string_view name, std::string* value = nullptr);

// Letters, digits, "_", "." and "-", 1 to 64 characters, not beginning with
// "-": safe in a unit name, a file name and a command line.
bool valid_instance_name(std::string_view name);

// Sends one state ("READY=1", "STOPPING=1") to the service manager over the
// datagram socket named by $NOTIFY_SOCKET ("/path" or "@abstract"). Returns
// false when the variable is not set or the message could not be sent.
bool notify_service_manager(std::string_view state);

class Service {
 public:
  Service(std::string name, std::string display_name);
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string Name;                   // unit name without ".service"
  std::string DisplayName;            // unit description
  std::vector<std::string> ExecArgs;  // arguments the unit starts the program with
  int ExitCode = 0;                   // the process's exit code after a run

  bool Terminated() const { return terminated_; }
  // Ends the run after Execute returns; Execute loops test Terminated().
  void Terminate() { terminated_ = true; }
  // Waits up to wait for a stop request (SIGTERM, SIGINT) and handles one
  // that has come: reports STOPPING, runs Stop and terminates. A zero wait
  // only handles what is pending.
  void ProcessRequests(std::chrono::milliseconds wait);
  // One line for the event log: "<Name>: <text>" on stderr.
  void LogMessage(std::string_view text) const;

 protected:
  // Start request; throwing refuses the start (the run ends with exit code 1).
  virtual void Start() {}
  // The work loop, on the main thread; the default waits for a stop.
  virtual void Execute();
  // Stop request, called from ProcessRequests.
  virtual void Stop() {}

 private:
  friend class ServiceApplication;
  bool terminated_ = false;
  bool stop_handled_ = false;
};

class ServiceApplication {
 public:
  ServiceApplication(std::vector<std::string> args, ServiceControl& control);
  // Installs, uninstalls or runs the service; returns the exit code.
  int Run(Service& service);

 private:
  int install(Service& service, bool silent);
  int uninstall(Service& service, bool silent);
  int run_foreground(Service& service);

  std::vector<std::string> args_;
  ServiceControl& control_;
};

}  // namespace plat
