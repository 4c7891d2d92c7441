/*
 * Formats a message into a fixed buffer and appends it, stamped with local date and time, as one
 * line to the log file; Write and the free function ServiceLog both pass their arguments on to
 * WriteV, which does the work.
 */
#include "host/ServiceLog.h"

#include <cstdio>
#include <ctime>

#include "platform/Module.h"
#include "platform/System.h"

void CServiceLog::Write(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  WriteV(format, args);
  va_end(args);
}

void CServiceLog::WriteV(const char* format, va_list args) const {
  char message[1024];
  std::vsnprintf(message, sizeof message, format, args);

  std::FILE* file = std::fopen(FilePath().c_str(), "a+");
  if (!file) return;

  const std::tm local = platform::LocalTime(platform::GetSystemTime().seconds);
  char date[16];
  char time[16];
  std::strftime(date, sizeof date, "%m/%d/%y", &local);
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  std::fprintf(file, "[%s %s] %s.\n", date, time, message);
  std::fclose(file);
}

void ServiceLog(const char* format, ...) {
  // Made at the first call, and only once even when several threads get here together.
  static const CServiceLog log(platform::GetModuleFolder());
  va_list args;
  va_start(args, format);
  log.WriteV(format, args);
  va_end(args);
}
