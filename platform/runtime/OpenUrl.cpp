/*
 * Starts a browser program with the URL as its argument and returns without waiting for it to end.
 */
#include "platform/runtime/OpenUrl.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace plat {

bool open_url(const std::string& url, const std::string& command) {
  std::string program = command;
  if (program.empty()) {
    const char* b = std::getenv("BROWSER");
    // A BROWSER variable that is set but empty counts as unset.
    program = b && *b ? b : "xdg-open";
  }
  // $BROWSER may list several programs separated by ":"; the first is used.
  if (command.empty())
    if (const auto colon = program.find(':'); colon != std::string::npos) program.resize(colon);
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  // Without a wait the ended child would stay a zombie; the detached thread does this without
  // blocking the caller, retrying when a signal interrupts it.
  std::thread([pid] {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace plat
