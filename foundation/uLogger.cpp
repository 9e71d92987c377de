/*
 * Turns messages into dated, tagged lines and appends them to one file, moving that file aside
 * once it has grown past a size limit. The level methods add a tag and drop what the threshold
 * excludes; Error, ForceInfo and plain skip that test. All of them end in write(), which builds
 * the line and then, under the mutex, checks the size, rotates if needed, opens, appends and
 * closes. No descriptor stays open between calls, so a line goes to whatever file bears the name
 * at that moment. getText() takes the same mutex.
 */
#include "foundation/uLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/runtime/Encoding.h"
#include "platform/runtime/Paths.h"

TLogger::TLogger(std::string afn) : FFileName(std::move(afn)) {
  auto slash = FFileName.rfind('/');
  // A path without a slash leaves folder empty. For "/g.log" the slash is at 0 and the substring
  // would be empty too, so the next step puts the root in its place.
  std::string folder = slash == std::string::npos ? std::string() : FFileName.substr(0, slash);
  if (slash == 0) folder = "/";
  plat::force_directories(folder);
}

TLogLevel TLogger::LogLevelByName(std::string_view name) {
  std::string n(name);
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "debug") return TLogLevel::lglDebug;
  if (n == "trace") return TLogLevel::lglTrace;
  if (n == "info") return TLogLevel::lglInfo;
  if (n == "warning") return TLogLevel::lglWarning;
  // Unknown and empty names fall back to the level that lets the least through.
  return TLogLevel::lglError;
}

std::string TLogger::LogLevelName(TLogLevel level) {
  switch (level) {
    case TLogLevel::lglWarning:
      return "Warning";
    case TLogLevel::lglInfo:
      return "Info";
    case TLogLevel::lglTrace:
      return "Trace";
    case TLogLevel::lglDebug:
      return "Debug";
    default:
      return "Error";
  }
}

void TLogger::Error(std::string_view m) { write(std::string("[ERROR] ").append(m), false); }
void TLogger::ForceInfo(std::string_view m) { write(std::string("[INFO] ").append(m), false); }
void TLogger::Warning(std::string_view m) {
  // Levels are ordered from terse to wordy: with lglInfo (2) set, warnings (1) pass and trace
  // lines (3) do not.
  if (FLogLevel >= TLogLevel::lglWarning) write(std::string("[WARN] ").append(m), false);
}
void TLogger::Info(std::string_view m) {
  if (FLogLevel >= TLogLevel::lglInfo) write(std::string("[INFO] ").append(m), false);
}
void TLogger::Trace(std::string_view m) {
  if (FLogLevel >= TLogLevel::lglTrace) write(std::string("[TRACE] ").append(m), false);
}
void TLogger::Debug(std::string_view m) {
  if (FLogLevel >= TLogLevel::lglDebug) write(std::string("[DEBUG] ").append(m), false);
}
void TLogger::plain(std::string_view m) { write(m, true); }

std::string TLogger::FormatTimestamp(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void TLogger::rotate() {
  // Failures are ignored: a rename that fails leaves the file as it is and
  // the line is appended to it.
  auto name = [&](int n) { return FFileName + "." + std::to_string(n); };
  if (FMaxFiles < 1) return;
  ::unlink(name(FMaxFiles).c_str());
  // Runs from the highest number down so that no rename overwrites a file still to be moved. With
  // FMaxFiles 3, .3 is unlinked, .2 becomes .3, .1 becomes .2, and the live file then becomes .1.
  for (int n = FMaxFiles - 1; n >= 1; --n) ::rename(name(n).c_str(), name(n + 1).c_str());
  ::rename(FFileName.c_str(), name(1).c_str());
}

void TLogger::write(std::string_view text, bool is_plain) {
  std::string line;
  line.reserve(text.size() + 24);
  if (!is_plain) {
    line = FormatTimestamp(std::time(nullptr));
    line += ' ';
  }
  line.append(text);
  line += "\r\n";
  {
    std::lock_guard lk(FCritSec);
    struct stat st {};
    int64_t size = ::stat(FFileName.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    // The size is tested before the append, so a file can end up over the limit by its last line.
    // A missing file counts as 0.
    if (size > FMaxSize) rotate();
    int fd = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    int err = 0;
    if (fd < 0) {
      err = errno;
    } else {
      const char* p = line.data();
      size_t left = line.size();
      while (left > 0) {
        // write() may take fewer bytes than asked, so p and left advance until nothing remains; an
        // interrupted call is repeated with the same position.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
      ::close(fd);
    }
    if (err) {
      std::string msg = "log write to " + FFileName + " failed: " + std::strerror(err) + "\n";
      ssize_t ignored = ::write(2, msg.data(), msg.size());
      (void)ignored;
    }
  }
  // The console copy has no timestamp, ends in LF alone and is printed after the mutex is
  // released.
  if (FLogToConsole) {
    std::string out(text);
    out += '\n';
    std::cout << out << std::flush;
  }
}

std::string TLogger::getText() {
  std::lock_guard lk(FCritSec);
  auto read_all = [](const std::string& path, bool& exists) {
    std::ifstream in(path, std::ios::binary);
    exists = static_cast<bool>(in);
    std::stringstream ss;
    if (in) ss << in.rdbuf();
    return ss.str();
  };
  bool exists = false;
  std::string current = read_all(FFileName, exists);
  if (!exists) return {};
  bool old_exists = false;
  std::string result = plat::decode_text_file(read_all(FFileName + ".1", old_exists));
  if (!result.empty()) result += "\r\n";
  result += plat::decode_text_file(current);
  return result;
}

bool TLogger::accessible() {
  int fd = ::open(FFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Cannot open file \"" + FFileName + "\". " + std::strerror(errno));
  ::close(fd);
  return true;
}
