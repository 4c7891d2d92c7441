// The service log: log/log.txt beside the executable, for the service paths.
#pragma once

#include <cstdarg>
#include <string>

/// Appends one line "[MM/DD/YY HH:MM:SS] message." to `<folder>/log/log.txt`
/// when the `log` folder exists; otherwise the message is dropped. The file is
/// opened and closed per message, so it may be moved or deleted while the
/// service runs. Messages longer than 1023 bytes are cut. No lock: each line is
/// one append.
class CServiceLog {
 public:
  explicit CServiceLog(std::string folder) : folder_(std::move(folder)) {}

  void Write(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void WriteV(const char* format, va_list args) const;

  std::string FilePath() const { return folder_ + "/log/log.txt"; }

 private:
  const std::string folder_;
};

/// The process's service log, in the executable's folder.
void ServiceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
