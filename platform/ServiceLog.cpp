#include "platform/ServiceLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/Module.h"
#include "platform/System.h"

void CServiceLog::Write(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  WriteV(kInfo, format, args);
  va_end(args);
}

void CServiceLog::WriteV(int priority, const char* format, va_list args) const {
  char message[1024];
  std::vsnprintf(message, sizeof message, format, args);

  if (journal_) {
    // One journal entry per line of the message; the line breaks a message
    // carries for the file ("Exit notify.\r\n") make no empty entries.
    std::string lines;
    for (const char* line = message; *line;) {
      const char* end = line;
      while (*end && *end != '\n' && *end != '\r') ++end;
      if (end > line) lines += "<" + std::to_string(priority) + ">" + std::string(line, end) + "\n";
      line = end;
      while (*line == '\n' || *line == '\r') ++line;
    }
    std::fputs(lines.c_str(), journal_);
    std::fflush(journal_);
  }

  std::FILE* file = std::fopen(path_.c_str(), "a+");
  if (!file) return;

  const std::tm local = platform::LocalTime(platform::GetSystemTime().seconds);
  char date[16];
  char time[16];
  std::strftime(date, sizeof date, "%m/%d/%y", &local);
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  std::fprintf(file, "[%s %s] %s.\n", date, time, message);
  std::fclose(file);
}

namespace {

bool WritableFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::string StateLogFile() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string folder;
  if (state && *state == '/') {
    folder = state;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return std::string();
    folder = std::string(home) + "/.local/state";
  }
  // Made as far as needed; what cannot be made leaves the log unwritten.
  for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1))
    ::mkdir(folder.substr(0, at).c_str(), 0700);
  ::mkdir(folder.c_str(), 0700);
  folder += "/zentstream";
  ::mkdir(folder.c_str(), 0700);
  return folder + "/log.txt";
}

}  // namespace

CServiceLog ProcessServiceLog() {
  std::FILE* journal = platform::StandardErrorIsJournal() ? stderr : nullptr;
  if (const char* logs = std::getenv("LOGS_DIRECTORY"); logs && *logs == '/') {
    std::string first(logs);
    first = first.substr(0, first.find(':'));  // systemd lists one folder per LogsDirectory= entry
    return CServiceLog::ForFile(first + "/log.txt", journal);
  }
  const std::string beside = platform::GetModuleFolder() + "/log";
  if (WritableFolder(beside)) return CServiceLog::ForFile(beside + "/log.txt", journal);
  return CServiceLog::ForFile(StateLogFile(), journal);
}

namespace {

const CServiceLog& TheLog() {
  static const CServiceLog log = ProcessServiceLog();
  return log;
}

}  // namespace

void ServiceLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TheLog().WriteV(CServiceLog::kInfo, format, args);
  va_end(args);
}

void ServiceLogAt(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TheLog().WriteV(priority, format, args);
  va_end(args);
}

std::string LogPrintable(const std::string& text) {
  constexpr size_t kMaxShown = 200;
  std::string shown;
  for (char c : text.substr(0, kMaxShown)) shown += c >= 0x20 && c < 0x7F ? c : '?';
  if (text.size() > kMaxShown) shown += "...";
  return shown;
}
