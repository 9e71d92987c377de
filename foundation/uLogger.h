// TLogger: the levelled, size-rotated text log that both programs append to.
// Each entry is formatted completely first and appended with one write() on
// an O_APPEND descriptor, so lines of several processes interleave whole.
// A failed write never ends the program: it is reported on stderr and the
// caller goes on.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

enum class TLogLevel { lglError, lglWarning, lglInfo, lglTrace, lglDebug };

class TLogger {
 public:
  // Creates the folder of afn with its missing parents; an empty folder part
  // or a folder that cannot be created throws std::runtime_error
  // ("Unable to create directory ...").
  explicit TLogger(std::string afn);

  static TLogLevel LogLevelByName(std::string_view name);
  static std::string LogLevelName(TLogLevel level);

  TLogLevel LogLevel() const { return FLogLevel; }
  void SetLogLevel(TLogLevel level) { FLogLevel = level; }
  int64_t MaxSize() const { return FMaxSize; }
  void SetMaxSize(int64_t v) { FMaxSize = v; }
  int32_t MaxFiles() const { return FMaxFiles; }
  void SetMaxFiles(int32_t v) { FMaxFiles = v; }
  bool LogToConsole() const { return FLogToConsole; }
  void SetLogToConsole(bool v) { FLogToConsole = v; }
  const std::string& LogFilePath() const { return FFileName; }

  void Error(std::string_view aMessage);
  void ForceInfo(std::string_view aMessage);
  void Warning(std::string_view aMessage);
  void Info(std::string_view aMessage);
  void Trace(std::string_view aMessage);
  void Debug(std::string_view aMessage);
  void plain(std::string_view aMessage);

  // ".1" (when present, then CR LF unless empty) followed by the current
  // file, each decoded to UTF-8 (BOM, else UTF-8 when valid, else
  // Windows-1252). Empty when the current file does not exist.
  std::string getText();
  // Opens the file for appending (creating it) and closes it; throws when
  // that fails.
  bool accessible();

  // Local time as "DD.MM.YYYY HH:NN:SS".
  static std::string FormatTimestamp(int64_t unix_seconds);

 private:
  void write(std::string_view text, bool is_plain);
  void rotate();

  std::string FFileName;
  TLogLevel FLogLevel = TLogLevel::lglError;
  std::mutex FCritSec;
  int64_t FMaxSize = 5000000;
  int32_t FMaxFiles = 20;
  bool FLogToConsole = false;
};
