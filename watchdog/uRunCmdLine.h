// Runs a program as a child process without a shell. With Wait, the call
// collects the child's standard output and error line by line and returns
// them with the exit code; without, it returns right after the start and the
// child runs on by itself (its stdin is /dev/null, its output goes to our
// stderr, and the caller reaps it).
//
// Output, in every case one text:
//   waited:      each line + CR LF, then " Exit Code = <code>"
//   aborted:     each line + CR LF, then " Aborted (process still running)"
//   not waited:  empty once the child is started
//   failures:    "ERROR: Could not create process. Exit Code = <errno>",
//                "ERROR: <message>" for anything else (a pipe, an exception)
// The code of a child ended by a signal is 128 + the signal number.
#pragma once

#include <functional>
#include <string>
#include <string_view>

using TRunCmdAbort = std::function<bool()>;
using TRunCmdLine = std::function<void(const std::string&)>;

// RunCmdLineIn with the folder of Exe as working folder (the caller's
// current folder when Exe has none).
void RunCmdLine(const std::string& Exe, const std::string& Params, bool Wait, std::string& Output,
                const TRunCmdAbort& Abort = nullptr, const TRunCmdLine& OnLine = nullptr);

// Exe is a path (not split) or a bare name looked up in $PATH; Params is
// split into arguments like shell words, without expansion. While waiting,
// Abort is asked at least every 80 ms; when it returns true the call returns
// without ending the child (nor reaping it). OnLine gets each line as soon as it is complete.
// No exception escapes.
void RunCmdLineIn(const std::string& Exe, const std::string& Params, const std::string& WorkDir, bool Wait,
                  std::string& Output, const TRunCmdAbort& Abort = nullptr, const TRunCmdLine& OnLine = nullptr);

// Output read from a pipe and not yet split into lines, and the lines
// collected so far. A line ends at LF, CR or CR LF; a CR right after a CR LF
// belongs to that line end. Line ends split across reads are recognised.
class TPipeOutput {
 public:
  // Splits bytes into lines: each complete line goes to OnLine (when given)
  // and to Text() followed by CR LF.
  void Feed(std::string_view bytes, const TRunCmdLine& OnLine);
  // The stream has ended: a last line without line end is delivered too.
  void Finish(const TRunCmdLine& OnLine);
  const std::string& Text() const { return text_; }

 private:
  void deliver(const TRunCmdLine& OnLine);

  enum class After { text, cr, crlf };
  std::string pending_;
  std::string text_;
  After after_ = After::text;
};

// Reads what the non-blocking descriptor fd holds right now (at most 1 MiB)
// into Lines. Returns false at end of file or on a read error.
bool ReadPipeOutput(int fd, TPipeOutput& Lines, const TRunCmdLine& OnLine);
