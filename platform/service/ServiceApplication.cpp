/*
 * Chooses between registering a systemd unit, removing it and running the service in the
 * foreground. In a run, Start comes first, READY=1 is reported once it returns, and Execute then
 * works until terminated; ProcessRequests, called from the default loop, turns a stop request into
 * one Stop call and ends that loop. Exceptions from the service are logged and lead to a nonzero
 * exit code, and stop_handled_ keeps STOPPING=1 from being reported twice.
 */
#include "platform/service/ServiceApplication.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "platform/runtime/StopSignal.h"

namespace plat {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string own_program_path() {
  std::string buf(4096, '\0');
  // readlink adds no terminating null; the returned count gives the length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) throw std::runtime_error(std::string("Cannot read /proc/self/exe: ") + std::strerror(errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

// The first match wins. With name "name" and a value wanted, "-name:east" loses its dash, has ":"
// at index 4 and gives "east"; without a value pointer the colon form is no match. A switch in
// last place gives an empty value.
bool find_cmdline_switch(const std::vector<std::string>& args, std::string_view name, std::string* value) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.empty() || (a.front() != '-' && a.front() != '/')) continue;
    a.remove_prefix(1);
    if (iequals(a, name)) {
      if (value) *value = i + 1 < args.size() ? args[i + 1] : std::string();
      return true;
    }
    if (value && a.size() > name.size() && a[name.size()] == ':' && iequals(a.substr(0, name.size()), name)) {
      *value = std::string(a.substr(name.size() + 1));
      return true;
    }
  }
  return false;
}

bool valid_instance_name(std::string_view name) {
  // A leading "-" would read as a switch where the name is passed on.
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  // unsigned char keeps bytes above 127 from reaching isalnum as negative values, which would be
  // undefined behaviour.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

bool notify_service_manager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (!env || !*env) return false;
  std::string_view path(env);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path so that the zeroed rest of addr ends it with a null.
  if ((path.front() != '/' && path.front() != '@') || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path.front() == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // Counts just the bytes of the name: in the abstract namespace trailing nulls would be part of
  // it and name another socket.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
  return n == static_cast<ssize_t>(state.size());
}

Service::Service(std::string name, std::string display_name)
    : Name(std::move(name)), DisplayName(std::move(display_name)) {}

void Service::LogMessage(std::string_view text) const {
  std::string line = Name + ": " + std::string(text) + "\n";
  // One write, so lines of a child sharing stderr do not tear it.
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

// The one-hour wait does not delay a stop: a request wakes it at once, and a timeout merely starts
// the next wait.
void Service::Execute() {
  while (!Terminated()) ProcessRequests(std::chrono::hours(1));
}

void Service::ProcessRequests(std::chrono::milliseconds wait) {
  if (stop_handled_) return;
  if (!StopSignal::wait_for(wait)) return;
  // Set before Stop runs, so a ProcessRequests call made inside Stop returns at once instead of
  // stopping again.
  stop_handled_ = true;
  notify_service_manager("STOPPING=1");
  try {
    Stop();
  } catch (const std::exception& e) {
    LogMessage(std::string("Service failed on stop: ") + e.what());
    // A nonzero code the service has set itself is kept.
    if (ExitCode == 0) ExitCode = 1;
  } catch (...) {
    LogMessage("Service failed on stop");
    if (ExitCode == 0) ExitCode = 1;
  }
  // Reached after a failed Stop too, so the Execute loop ends in either case.
  Terminate();
}

ServiceApplication::ServiceApplication(std::vector<std::string> args, ServiceControl& control)
    : args_(std::move(args)), control_(control) {}

int ServiceApplication::Run(Service& service) {
  const bool silent = find_cmdline_switch(args_, "silent");
  // Tested before uninstall, so it wins when both switches are given.
  if (find_cmdline_switch(args_, "install")) return install(service, silent);
  if (find_cmdline_switch(args_, "uninstall")) return uninstall(service, silent);
  return run_foreground(service);
}

int ServiceApplication::install(Service& service, bool silent) {
  try {
    UnitRequest request;
    request.description = service.DisplayName;
    request.program = own_program_path();
    request.args = service.ExecArgs;
    // Keeps the last slash: /opt/app/gate gives /opt/app/.
    request.working_dir = request.program.substr(0, request.program.rfind('/') + 1);
    control_.install(service.Name, systemd_unit_text(request));
  } catch (const std::exception& e) {
    std::cerr << "Service \"" << service.Name << "\" failed to install with error: \"" << e.what() << "\"\n";
    return 1;
  }
  if (!silent) std::cout << "Service installed successfully\n";
  return 0;
}

int ServiceApplication::uninstall(Service& service, bool silent) {
  try {
    control_.uninstall(service.Name);
  } catch (const std::exception& e) {
    std::cerr << "Service \"" << service.Name << "\" failed to uninstall with error: \"" << e.what() << "\"\n";
    return 1;
  }
  if (!silent) std::cout << "Service uninstalled successfully\n";
  return 0;
}

int ServiceApplication::run_foreground(Service& service) {
  // Before any other thread exists, so that every thread inherits the mask.
  StopSignal::install();
  try {
    service.Start();
  } catch (const std::exception& e) {
    service.LogMessage(std::string("Service failed on start: ") + e.what());
    // Leaves before READY=1 and without calling Stop; ExitCode is not consulted.
    return 1;
  } catch (...) {
    service.LogMessage("Service failed on start");
    return 1;
  }
  notify_service_manager("READY=1");
  try {
    service.Execute();
  } catch (const std::exception& e) {
    service.LogMessage(std::string("Service failed on execute: ") + e.what());
    if (service.ExitCode == 0) service.ExitCode = 1;
  } catch (...) {
    service.LogMessage("Service failed on execute");
    if (service.ExitCode == 0) service.ExitCode = 1;
  }
  // Covers an Execute that returned by itself or threw before a stop request was handled.
  if (!service.stop_handled_) notify_service_manager("STOPPING=1");
  return service.ExitCode;
}

}  // namespace plat
