// The service log: one line per service event, for the people who run it.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

/// Appends one line "[MM/DD/YY HH:MM:SS] message." to its file when the
/// file's folder exists; otherwise the message is dropped. The file is
/// opened and closed per message, so it may be moved or deleted while the
/// service runs. Messages longer than 1023 bytes are cut. No lock: each line
/// is one append. With a journal stream, every line of the message also goes
/// there, without the stamp (the journal has its own) and with the syslog
/// priority prefix "<N>" that the journal reads.
class CServiceLog {
 public:
  /// `<folder>/log/log.txt`.
  explicit CServiceLog(const std::string& folder) : path_(folder + "/log/log.txt") {}
  /// `file` itself, mirrored to `journal` when that is not null.
  static CServiceLog ForFile(std::string file, std::FILE* journal) { return CServiceLog(std::move(file), journal); }

  void Write(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void WriteV(const char* format, va_list args) const { WriteV(kInfo, format, args); }
  void WriteV(int priority, const char* format, va_list args) const;

  const std::string& FilePath() const { return path_; }

  // Syslog priorities.
  static constexpr int kError = 3;
  static constexpr int kWarning = 4;
  static constexpr int kInfo = 6;

 private:
  CServiceLog(std::string file, std::FILE* journal) : path_(std::move(file)), journal_(journal) {}

  std::string path_;
  std::FILE* journal_ = nullptr;
};

/// Where the process's service log goes: under systemd the unit's logs
/// directory ($LOGS_DIRECTORY/log.txt) and the journal when standard error
/// is the journal; standalone `log/log.txt` beside the executable when that
/// folder exists and is ours to write, else `zentstream/log.txt` under
/// $XDG_STATE_HOME (default ~/.local/state), made when missing.
CServiceLog ProcessServiceLog();

/// The process's service log, at information priority.
void ServiceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// The same at a priority of its own (CServiceLog::kError and the like).
void ServiceLogAt(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// A caller's text made fit for a log line: printable ASCII only (anything
/// else shows as '?'), cut after 200 characters.
std::string LogPrintable(const std::string& text);
