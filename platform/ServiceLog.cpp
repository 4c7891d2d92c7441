#include "platform/ServiceLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <boost/thread/thread.hpp>

#include "platform/Module.h"
#include "platform/System.h"

CServiceLog::CServiceLog(std::string file, std::FILE* journal, const Limits& limits)
    : path_(std::move(file)), state_(std::make_shared<State>(limits)) {
  state_->path = path_;
  state_->journal = journal;
}

CServiceLog::State::~State() {
  // What was left out in the last period is told before the log goes.
  platform::CMutexLock held(lock);  // the last owner: nobody else waits
  TellLeftOut(*this, Clock::time_point::max());
}

void CServiceLog::Write(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  WriteV(kInfo, format, args);
  va_end(args);
}

void CServiceLog::WriteV(int priority, const char* format, va_list args) const {
  char message[1024];
  std::vsnprintf(message, sizeof message, format, args);

  State& state = *state_;
  platform::CMutexLock lock(state.lock);
  const Clock::time_point now = state.limits.clock();
  TellLeftOut(state, now);
  auto [it, fresh] = state.kinds.try_emplace(format);
  Kind& kind = it->second;
  if (fresh) kind.since = now;
  if (kind.written < state.limits.burst) {
    ++kind.written;
    Append(state, priority, message);
    return;
  }
  if (kind.left++ == 0 && state.limits.onTime) {
    if (!state.telling) {
      try {
        boost::thread(&CServiceLog::TellOnTime, state_).detach();
        state.telling = true;
      } catch (...) {
        // No thread: the count waits for the next line, as without one.
      }
    }
    state.countBegun.notify_all();
  }
  kind.priority = priority;
  kind.last = message;
}

void CServiceLog::TellLeftOutNow() const {
  platform::CMutexLock lock(state_->lock);
  TellLeftOut(*state_, Clock::time_point::max());
}

void CServiceLog::TellOnTime(std::shared_ptr<State> shared) {
  State& state = *shared;
  platform::CMutexLock lock(state.lock);
  for (;;) {
    Clock::time_point due = Clock::time_point::max();
    for (const auto& [format, kind] : state.kinds)
      if (kind.left > 0) due = std::min(due, kind.since + state.limits.period);
    if (due == Clock::time_point::max()) {
      state.countBegun.wait(lock.Native());
    } else {
      const Clock::time_point now = state.limits.clock();
      if (due > now) state.countBegun.wait_for(lock.Native(), std::chrono::nanoseconds((due - now).count()));
    }
    TellLeftOut(state, state.limits.clock());
  }
}

namespace {

// A message as the file's line holds it: without the line end it may carry.
std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

void CServiceLog::TellLeftOut(State& state, Clock::time_point now) {
  for (auto it = state.kinds.begin(); it != state.kinds.end();) {
    Kind& kind = it->second;
    const bool final = now == Clock::time_point::max();
    if (final || now - kind.since >= state.limits.period) {
      if (kind.left == 0) {
        it = state.kinds.erase(it);
        continue;
      }
      // Still muted: a flood that goes on gets this one line per period.
      const std::string last = WithoutLineEnd(kind.last);
      char line[1024];
      std::snprintf(line, sizeof line, "%llu more lines of this kind left out, the last: %s",
                    static_cast<unsigned long long>(kind.left), last.c_str());
      Append(state, kind.priority, line);
      if (final) {
        it = state.kinds.erase(it);  // all told: every kind starts afresh
        continue;
      }
      kind.since = now;
      kind.left = 0;
      kind.last.clear();
    }
    ++it;
  }
}

void CServiceLog::Append(State& state, int priority, const std::string& message) {
  if (state.journal) {
    // One journal entry per line of the message; the line breaks a message
    // carries for the file ("Exit notify.\r\n") make no empty entries.
    std::string lines;
    for (const char* line = message.c_str(); *line;) {
      const char* end = line;
      while (*end && *end != '\n' && *end != '\r') ++end;
      if (end > line) lines += "<" + std::to_string(priority) + ">" + std::string(line, end) + "\n";
      line = end;
      while (*line == '\n' || *line == '\r') ++line;
    }
    std::fputs(lines.c_str(), state.journal);
    std::fflush(state.journal);
  }

  const std::tm local = platform::LocalTime(platform::GetSystemTime().seconds);
  char date[16];
  char time[16];
  std::strftime(date, sizeof date, "%m/%d/%y", &local);
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  // A message that carries its own line end ("Exit notify.\r\n") is its
  // line as it is, with that end made the file's.
  const std::string text = WithoutLineEnd(message);
  const bool ownEnd = text.size() != message.size();
  char line[1100];
  const int length = std::snprintf(line, sizeof line, ownEnd ? "[%s %s] %s\n" : "[%s %s] %s.\n", date, time, text.c_str());
  if (length <= 0) return;
  const size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);

  std::FILE* file = std::fopen(state.path.c_str(), "a");
  if (!file) return;
  struct stat st {};
  if (::fstat(::fileno(file), &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + size > state.limits.maxBytes) {
    std::fclose(file);
    const std::string old = state.path + ".1";
    std::rename(state.path.c_str(), old.c_str());
    file = std::fopen(state.path.c_str(), "a");
    if (!file) return;
  }
  std::fwrite(line, 1, size, file);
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

CServiceLog::Limits LimitsFromEnvironment() {
  CServiceLog::Limits limits;
  limits.onTime = true;
  if (const uint64_t ms = platform::CountFromEnvironment("ZENTSTREAM_LOG_PERIOD_MS", 86'400'000))
    limits.period = std::chrono::milliseconds(ms);
  if (const uint64_t kib = platform::CountFromEnvironment("ZENTSTREAM_LOG_MAX_KB", 1024 * 1024)) limits.maxBytes = kib * 1024;
  return limits;
}

}  // namespace

CServiceLog ProcessServiceLog() {
  std::FILE* journal = platform::StandardErrorIsJournal() ? stderr : nullptr;
  const CServiceLog::Limits limits = LimitsFromEnvironment();
  if (const char* logs = std::getenv("LOGS_DIRECTORY"); logs && *logs == '/') {
    std::string first(logs);
    first = first.substr(0, first.find(':'));  // systemd lists one folder per LogsDirectory= entry
    return CServiceLog::ForFile(first + "/log.txt", journal, limits);
  }
  const std::string beside = platform::GetModuleFolder() + "/log";
  if (WritableFolder(beside)) return CServiceLog::ForFile(beside + "/log.txt", journal, limits);
  return CServiceLog::ForFile(StateLogFile(), journal, limits);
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

void ServiceLogTellLeftOut() { TheLog().TellLeftOutNow(); }

std::string LogPrintable(const std::string& text) {
  constexpr size_t kMaxShown = 200;
  std::string shown;
  for (char c : text.substr(0, kMaxShown)) shown += c >= 0x20 && c < 0x7F ? c : '?';
  if (text.size() > kMaxShown) shown += "...";
  return shown;
}
