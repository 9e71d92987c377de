// Installing a service as a systemd unit. The service host talks to an
// abstract ServiceControl, so that tests install into a folder of their own
// with a stand-in for systemctl.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct UnitRequest {
  std::string description;        // shown by systemctl status
  std::string program;            // absolute path of the program
  std::vector<std::string> args;  // arguments after the program
  std::string working_dir;        // absolute folder (a trailing "/" is dropped)
};

// The text of a notify-type service unit that starts request.program. SIGTERM
// goes to the main process only (KillMode=mixed): children it started end
// by their own protocol, not by a signal. /tmp is shared with other
// programs (no PrivateTmp), since lock files live there. Throws
// std::invalid_argument for a text that a unit file cannot carry (control
// characters, a relative program path or folder).
std::string systemd_unit_text(const UnitRequest& request);

// One ExecStart word in double quotes: backslash and quote escaped, "%" and
// "$" doubled so that systemd expands neither specifiers nor variables.
std::string systemd_quote(std::string_view word);

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Writes the unit "<unit_name>.service" and enables it for boot.
  // Throws std::runtime_error with the reason.
  virtual void install(const std::string& unit_name, const std::string& unit_text) = 0;
  // Disables and removes the unit (a running instance keeps running until it
  // is stopped). Throws std::runtime_error, also when it is not installed.
  virtual void uninstall(const std::string& unit_name) = 0;
};

// The real one: unit files in unit_folder, systemctl run without a shell.
class SystemdControl : public ServiceControl {
 public:
  explicit SystemdControl(std::string unit_folder = "/etc/systemd/system", std::string systemctl = "systemctl");
  void install(const std::string& unit_name, const std::string& unit_text) override;
  void uninstall(const std::string& unit_name) override;

 private:
  void systemctl(const std::vector<std::string>& args) const;
  std::string unit_path(const std::string& unit_name) const;

  std::string unit_folder_;
  std::string systemctl_;
};

}  // namespace plat
