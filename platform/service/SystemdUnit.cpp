/*
 * Builds the text of a unit file and has systemd take it up or drop it. The text builder first
 * rejects values that a line cannot carry, then escapes each one by the rules of its setting.
 * Installing writes a temporary file, renames it, reloads systemd and enables the unit;
 * uninstalling disables, removes and reloads, in that order. Each systemctl run is a child process
 * whose output is collected, so that an exception can carry its reason.
 */
#include "platform/service/SystemdUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/service/Process.h"

namespace plat {
namespace {

// A newline inside a value would begin a new setting. The unsigned char matters: bytes of UTF-8
// text are 0x80 and above and must not compare as negative, which would be below 0x20.
void check_line(std::string_view what, std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) throw std::invalid_argument(std::string(what) + " holds a control character");
}

// For settings that expand specifiers but are not split into words, so spaces and quotes stay:
// "100% up" becomes "100%% up".
std::string escape_percent(std::string_view text) {
  std::string r;
  for (char c : text) {
    if (c == '%') r += '%';
    r += c;
  }
  return r;
}

bool plain_word(std::string_view w) {
  // An empty argument has to be written as "" or it would vanish from the command line.
  if (w.empty()) return false;
  for (unsigned char c : w)
    if (!(std::isalnum(c) || std::strchr("_.:/=+,@-", c))) return false;
  return true;
}

std::string exec_word(std::string_view w) { return plain_word(w) ? std::string(w) : systemd_quote(w); }

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // A signal came before any byte was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
    // write may take only a part; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string systemd_quote(std::string_view word) {
  std::string r = "\"";
  for (char c : word) {
    switch (c) {
      case '"':
        r += "\\\"";
        break;
      case '\\':
        r += "\\\\";
        break;
      case '%':
        r += "%%";
        break;
      case '$':
        r += "$$";
        break;
      default:
        r += c;
    }
  }
  r += '"';
  return r;
}

std::string systemd_unit_text(const UnitRequest& request) {
  check_line("Description", request.description);
  check_line("Program path", request.program);
  check_line("Working folder", request.working_dir);
  for (auto& a : request.args) check_line("Argument", a);
  // The empty test comes first because front() needs at least one character.
  if (request.program.empty() || request.program.front() != '/')
    throw std::invalid_argument("Program path is not absolute: " + request.program);
  if (request.working_dir.empty() || request.working_dir.front() != '/')
    throw std::invalid_argument("Working folder is not absolute: " + request.working_dir);
  // "/opt/vyt/" becomes "/opt/vyt", while a lone "/" is kept by the size test.
  std::string dir = request.working_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  // The program is quoted in any case, arguments only when they hold something beyond plain
  // characters.
  std::string exec = systemd_quote(request.program);
  for (auto& a : request.args) exec += ' ' + exec_word(a);

  std::string t;
  t += "[Unit]\n";
  t += "Description=" + escape_percent(request.description) + "\n";
  t += "After=network.target\n";
  t += "\n[Service]\n";
  // systemd counts the start as done only when READY=1 arrives, and NotifyAccess=main accepts it
  // from the main process alone.
  t += "Type=notify\n";
  t += "NotifyAccess=main\n";
  t += "ExecStart=" + exec + "\n";
  t += "WorkingDirectory=" + escape_percent(dir) + "\n";
  t += "KillMode=mixed\n";
  t += "PrivateTmp=no\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

SystemdControl::SystemdControl(std::string unit_folder, std::string systemctl)
    : unit_folder_(std::move(unit_folder)), systemctl_(std::move(systemctl)) {}

std::string SystemdControl::unit_path(const std::string& unit_name) const {
  // A "/" would let a name such as "../escape" leave the unit folder.
  if (unit_name.empty() || unit_name.find('/') != std::string::npos)
    throw std::runtime_error("Invalid unit name: " + unit_name);
  std::string p = unit_folder_;
  if (p.empty() || p.back() != '/') p += '/';
  return p + unit_name + ".service";
}

// Runs systemctl with its output on one pipe; throws with that output when
// it fails.
void SystemdControl::systemctl(const std::vector<std::string>& args) const {
  Pipe out = make_pipe();
  SpawnRequest request{systemctl_, args};
  request.stdout_fd = out.write.get();
  request.stderr_fd = out.write.get();
  pid_t pid;
  try {
    pid = spawn_process(request);
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string(e.what()));
  }
  // The parent's own write end has to go before reading, or read would never see the end of the
  // output and the loop would hang.
  out.write.reset();
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out.read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on after the limit, since a child facing a full pipe would block. The size is
    // tested before appending, so the text can reach 65535 + 4096 = 69631 bytes.
    if (text.size() < 65536) text.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal counts as failed too; WEXITSTATUS means something only after
  // WIFEXITED.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd = systemctl_;
    for (auto& a : args) cmd += ' ' + a;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    throw std::runtime_error(cmd + " failed (exit code " + std::to_string(exit_code_of(status)) + ")" +
                             (text.empty() ? "" : ": " + text));
  }
}

void SystemdControl::install(const std::string& unit_name, const std::string& unit_text) {
  const std::string path = unit_path(unit_name);
  // Written beside the target and renamed, so systemd never reads half a unit.
  const std::string tmp = path + ".tmp";
  {
    // The umask can narrow the mode given here, and a leftover file keeps its old one, hence the
    // fchmod after it. O_NOFOLLOW makes a link at this name an error.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) throw std::runtime_error("Cannot create " + tmp + ": " + std::strerror(errno));
    ::fchmod(fd.get(), 0644);
    try {
      write_all(fd.get(), unit_text, tmp);
      // Flushed before the rename, so that after a crash the final name does not stand for a file
      // without its content.
      if (::fsync(fd.get()) != 0) throw std::runtime_error("Cannot write " + tmp + ": " + std::strerror(errno));
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved because unlink may change errno.
    int e = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("Cannot create " + path + ": " + std::strerror(e));
  }
  // A unit that systemd could not take is not left behind.
  bool reloaded = false;
  try {
    systemctl({"daemon-reload"});
    reloaded = true;
    systemctl({"enable", unit_name + ".service"});
  } catch (...) {
    ::unlink(path.c_str());
    // If the first reload failed, systemd has not taken the unit in. If enabling failed it has,
    // and needs another reload to forget it.
    if (reloaded) {
      // An error of this clean-up is dropped, so the throw below passes on the first reason.
      try {
        systemctl({"daemon-reload"});
      } catch (...) {
      }
    }
    throw;
  }
}

void SystemdControl::uninstall(const std::string& unit_name) {
  const std::string path = unit_path(unit_name);
  struct stat st {};
  // lstat looks at the name itself, so a dangling link counts as installed and unlink removes the
  // link.
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("Service " + unit_name + " is not installed");
  // Runs while the unit file still exists. If it throws, the file stays and the uninstall can be
  // repeated.
  systemctl({"disable", unit_name + ".service"});
  if (::unlink(path.c_str()) != 0) throw std::runtime_error("Cannot remove " + path + ": " + std::strerror(errno));
  systemctl({"daemon-reload"});
}

}  // namespace plat
