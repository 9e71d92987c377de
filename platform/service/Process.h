// Child processes without a shell: posix_spawn with an explicit argv, the
// three standard descriptors chosen by the caller, every other descriptor
// closed, an empty signal mask and default signal dispositions.
//
//   plat::Pipe out = plat::make_pipe();
//   plat::SpawnRequest request{"/bin/ls", {"-l"}};
//   request.stdout_fd = out.write.get();
//   pid_t pid = plat::spawn_process(request);   // throws std::system_error
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plat {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// An anonymous pipe, both ends O_CLOEXEC (a child gets an end only through
// SpawnRequest). Throws std::system_error("Could not create pipe").
Pipe make_pipe();

struct SpawnRequest {
  SpawnRequest(std::string program_, std::vector<std::string> args_ = {}, std::string working_dir_ = {})
      : program(std::move(program_)), args(std::move(args_)), working_dir(std::move(working_dir_)) {}

  // A path (relative paths are taken from the caller's current folder, not
  // from working_dir), or a bare name looked up in $PATH.
  std::string program;
  std::vector<std::string> args;  // argv[1..]; argv[0] is program
  std::string working_dir;        // empty: the caller's current folder
  // Descriptors the child gets as 0, 1 and 2; -1 gives /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the program in a process group of its own, so that a terminal's
// Ctrl-C reaches only the caller. Throws std::system_error carrying the
// spawn error (ENOENT for a missing program, EACCES, ENOEXEC, a failed
// chdir ...). The caller owns the child and must reap it.
pid_t spawn_process(const SpawnRequest& request);

// Splits a parameter text into arguments the way a POSIX shell splits words,
// without any expansion: blanks separate, '...' is literal, "..." allows \" and
// \\ escapes, a backslash outside quotes escapes the next character. An
// unterminated quote runs to the end of the text.
std::vector<std::string> split_command_line(std::string_view text);

// The exit code of a wait status: the code passed to exit(), or 128 + the
// signal number for a child ended by a signal (as shells report it).
int exit_code_of(int wait_status);

// Reaps every child of this process that has ended, without blocking.
// Returns how many were reaped.
int reap_children();

}  // namespace plat
