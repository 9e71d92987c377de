#include "watchdog/uRunCmdLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/service/Process.h"

void TPipeOutput::deliver(const TRunCmdLine& OnLine) {
  std::string line;
  line.swap(pending_);
  text_ += line;
  text_ += "\r\n";
  if (OnLine) OnLine(line);
}

void TPipeOutput::Feed(std::string_view bytes, const TRunCmdLine& OnLine) {
  for (char c : bytes) {
    const After before = after_;
    after_ = After::text;
    if (c == '\n') {
      if (before == After::cr) {
        after_ = After::crlf;  // the LF of a CR LF whose line went out at the CR
        continue;
      }
      deliver(OnLine);
    } else if (c == '\r') {
      if (before == After::crlf) continue;  // CR LF CR is one line end
      deliver(OnLine);
      after_ = After::cr;
    } else {
      pending_ += c;
    }
  }
}

void TPipeOutput::Finish(const TRunCmdLine& OnLine) {
  if (!pending_.empty()) deliver(OnLine);
  after_ = After::text;
}

bool ReadPipeOutput(int fd, TPipeOutput& Lines, const TRunCmdLine& OnLine) {
  constexpr size_t kMaxPerCall = 1 << 20;
  char buf[16384];
  size_t total = 0;
  while (total < kMaxPerCall) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      total += static_cast<size_t>(n);
      Lines.Feed(std::string_view(buf, static_cast<size_t>(n)), OnLine);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of file, or an error that will not go away
  }
  return true;
}

namespace {

const char kCouldNotCreate[] = "ERROR: Could not create process. Exit Code = ";

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A descriptor that becomes readable when the child ends, so the wait does
// not lag 80 ms behind it; -1 where the kernel has none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

}  // namespace

void RunCmdLine(const std::string& Exe, const std::string& Params, bool Wait, std::string& Output,
                const TRunCmdAbort& Abort, const TRunCmdLine& OnLine) {
  RunCmdLineIn(Exe, Params, folder_of(Exe), Wait, Output, Abort, OnLine);
}

void RunCmdLineIn(const std::string& Exe, const std::string& Params, const std::string& WorkDir, bool Wait,
                  std::string& Output, const TRunCmdAbort& Abort, const TRunCmdLine& OnLine) {
  try {
    plat::SpawnRequest request{Exe, plat::split_command_line(Params), WorkDir};
    if (!Wait) {
      // Nobody would read pipes: the child gets /dev/null and our stderr.
      request.stdout_fd = STDERR_FILENO;
      request.stderr_fd = STDERR_FILENO;
      try {
        plat::spawn_process(request);
      } catch (const std::system_error& e) {
        Output = kCouldNotCreate + std::to_string(e.code().value());
        return;
      }
      Output.clear();
      return;
    }

    plat::Pipe out = plat::make_pipe();
    plat::Pipe in = plat::make_pipe();
    request.stdin_fd = in.read.get();
    request.stdout_fd = out.write.get();
    request.stderr_fd = out.write.get();
    pid_t pid;
    try {
      pid = plat::spawn_process(request);
    } catch (const std::system_error& e) {
      Output = kCouldNotCreate + std::to_string(e.code().value());
      return;
    }
    // The child has its copies; closing ours gives it EOF on stdin and us
    // EOF on the output once it (and whatever inherited it) has ended.
    in.read.reset();
    in.write.reset();
    out.write.reset();
    ::fcntl(out.read.get(), F_SETFL, ::fcntl(out.read.get(), F_GETFL) | O_NONBLOCK);
    plat::UniqueFd pidfd(open_pidfd(pid));

    TPipeOutput lines;
    bool pipe_open = true;
    int status = 0;
    for (;;) {
      pollfd fds[2];
      nfds_t n = 0;
      if (pipe_open) fds[n++] = pollfd{out.read.get(), POLLIN, 0};
      if (pidfd) fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
      ::poll(fds, n, 80);
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "Could not read the exit code");
      if (Abort && Abort()) {
        Output = lines.Text() + " Aborted (process still running)";
        return;
      }
      if (pipe_open) pipe_open = ReadPipeOutput(out.read.get(), lines, OnLine);
    }
    // What the child wrote before it ended is in the pipe now; a grandchild
    // that still holds the pipe open is not waited for.
    if (pipe_open) ReadPipeOutput(out.read.get(), lines, OnLine);
    lines.Finish(OnLine);
    Output = lines.Text() + " Exit Code = " + std::to_string(plat::exit_code_of(status));
  } catch (const std::exception& e) {
    Output = std::string("ERROR: ") + e.what();
  } catch (...) {
    Output = "ERROR: unknown exception";
  }
}
