/*
 * Starts child processes through posix_spawn, splits parameter texts into argument lists and
 * interprets or collects wait statuses. spawn_process resolves the program path, prepares
 * descriptor actions and signal and group attributes, then spawns; system errors on the way are
 * thrown as std::system_error, and small owner types release what was acquired. The returned pid
 * is later waited for by the caller or by reap_children.
 */
#include "platform/service/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

extern char** environ;

namespace plat {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Pipe make_pipe() {
  int fds[2];
  // The flag is set as the pipe is created, so a spawn on another thread cannot inherit an end in
  // between.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "Could not create pipe");
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

namespace {

// posix_spawn's attribute and file-action objects with their destroy calls.
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() {
    if (int e = posix_spawnattr_init(&a)) throw std::system_error(e, std::generic_category(), "posix_spawnattr_init");
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

struct FileActions {
  posix_spawn_file_actions_t f;
  FileActions() {
    if (int e = posix_spawn_file_actions_init(&f))
      throw std::system_error(e, std::generic_category(), "posix_spawn_file_actions_init");
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&f); }
};

// The posix_spawn family returns its error number instead of setting errno, so the result itself
// is tested.
void check(int e, const char* what) {
  if (e != 0) throw std::system_error(e, std::generic_category(), what);
}

// Makes a path with a slash absolute because the child changes folder before it executes the
// program: with /srv current, bin/tool becomes /srv/bin/tool. A bare name stays as it is for the
// $PATH search.
std::string absolute_program(const std::string& program) {
  if (program.empty() || program.front() == '/' || program.find('/') == std::string::npos) return program;
  std::string cwd(PATH_MAX, '\0');
  if (!::getcwd(cwd.data(), cwd.size())) throw std::system_error(errno, std::generic_category(), "getcwd");
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  if (cwd.back() != '/') cwd += '/';
  return cwd + program;
}

}  // namespace

pid_t spawn_process(const SpawnRequest& request) {
  if (request.program.empty()) throw std::system_error(ENOENT, std::generic_category(), "Empty program name");
  const std::string program = absolute_program(request.program);
  const bool search_path = program.find('/') == std::string::npos;

  // Opened at most once and shared by the streams given as -1; it must stay open until the spawn
  // has copied it.
  UniqueFd null_fd;
  auto fd_or_null = [&](int fd) {
    if (fd >= 0) return fd;
    if (!null_fd) {
      null_fd.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!null_fd) throw std::system_error(errno, std::generic_category(), "/dev/null");
    }
    return null_fd.get();
  };
  const int in = fd_or_null(request.stdin_fd);
  const int out = fd_or_null(request.stdout_fd);
  const int err = fd_or_null(request.stderr_fd);

  // The child performs these actions in the order added, so the copies to 0, 1 and 2 must precede
  // closefrom, which would close their sources.
  FileActions fa;
  // The copies made by dup2 are without O_CLOEXEC, the originals are closed
  // at exec (ours are O_CLOEXEC) or by closefrom below.
  check(posix_spawn_file_actions_adddup2(&fa.f, in, 0), "adddup2");
  check(posix_spawn_file_actions_adddup2(&fa.f, out, 1), "adddup2");
  check(posix_spawn_file_actions_adddup2(&fa.f, err, 2), "adddup2");
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Whatever else is open without O_CLOEXEC (a descriptor some library
  // leaked) stays with us.
  check(posix_spawn_file_actions_addclosefrom_np(&fa.f, 3), "addclosefrom");
#endif
  if (!request.working_dir.empty())
    check(posix_spawn_file_actions_addchdir_np(&fa.f, request.working_dir.c_str()), "addchdir");

  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The caller may block SIGTERM/SIGINT for a signal thread or ignore
  // SIGPIPE; the child starts from a clean state.
  check(posix_spawnattr_setsigmask(&attr.a, &none), "setsigmask");
  check(posix_spawnattr_setsigdefault(&attr.a, &all), "setsigdefault");
  // Group 0 means a new group whose id is the child's own pid.
  check(posix_spawnattr_setpgroup(&attr.a, 0), "setpgroup");
  check(posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP),
        "setflags");

  // Holds pointers into program and request.args, which must stay unchanged until the spawn
  // returns; the two extra places are argv[0] and the closing null.
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int e = search_path ? posix_spawnp(&pid, program.c_str(), &fa.f, &attr.a, argv.data(), environ)
                      : posix_spawn(&pid, program.c_str(), &fa.f, &attr.a, argv.data(), environ);
  if (e != 0) throw std::system_error(e, std::generic_category(), "Could not start " + request.program);
  return pid;
}

std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> args;
  std::string cur;
  // Tells an empty quoted argument from no argument: "" sets it and yields an empty string, while
  // blanks alone yield nothing.
  bool in_word = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) args.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) end = text.size();
      cur.append(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        // Before other characters the backslash is kept, so "\n" gives a backslash and an n.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) ++i;
        cur += text[i++];
      }
      ++i;
    } else if (c == '\\' && i + 1 < text.size()) {
      cur += text[i + 1];
      i += 2;
    } else {
      // A lone backslash at the end of the text also lands here and is kept.
      cur += c;
      ++i;
    }
  }
  if (in_word) args.push_back(std::move(cur));
  return args;
}

int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Takes whichever child has ended, so a later waitpid for that pid fails with ECHILD.
int reap_children() {
  int n = 0;
  for (;;) {
    int status = 0;
    pid_t p = ::waitpid(-1, &status, WNOHANG);
    if (p <= 0) break;  // 0: children left, all running; -1: none (ECHILD)
    ++n;
  }
  return n;
}

}  // namespace plat
