// The service log: one line per service event, for the people who run it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "platform/Mutex.h"

/// How much a service log lets through; see CServiceLog.
struct ServiceLogLimits {
  unsigned burst = 5;
  std::chrono::milliseconds period = std::chrono::seconds(60);
  uint64_t maxBytes = 1024 * 1024;
  std::chrono::steady_clock::time_point (*clock)() = &std::chrono::steady_clock::now;
  // A thread of the log's own writes each count when its period ends, even
  // when nothing else is logged; without it the count waits for the next
  // line or the log's end.
  bool onTime = false;
};

/// Appends one line "[MM/DD/YY HH:MM:SS] message." to its file when the
/// file's folder exists; otherwise the message is dropped. A message that
/// ends in its own line break is its own line: the break ends it and no "."
/// is added. The file is opened and closed per message, so it may be moved or
/// deleted while the service runs. Messages longer than 1023 bytes are cut.
/// With a journal stream, every line of the message also goes there, without
/// the stamp (the journal has its own) and with the syslog priority prefix
/// "<N>" that the journal reads.
///
/// Bounded, because callers log what others make them log (refused calls):
/// messages of one kind (one format string) are written `burst` at a time;
/// once a kind has had its burst within a `period`, its further messages are
/// counted instead, and when that period ends one line says how many were
/// left out (written by the next message of any kind, by the log's end, or,
/// with `onTime`, by a thread of the log's own that then lives as long as the
/// process). A kind quiet for a whole period starts afresh. When a line would take
/// the file past `maxBytes`, the file becomes `<file>.1` (replacing the one
/// before) and a new file begins, so the log never holds much more than
/// twice that. Copies share one state, guarded by its lock; any thread writes.
class CServiceLog {
 public:
  using Limits = ServiceLogLimits;

  /// `<folder>/log/log.txt`.
  explicit CServiceLog(const std::string& folder) : CServiceLog(folder + "/log/log.txt", nullptr, Limits{}) {}
  /// `file` itself, mirrored to `journal` when that is not null.
  static CServiceLog ForFile(std::string file, std::FILE* journal, const Limits& limits = Limits{}) {
    return CServiceLog(std::move(file), journal, limits);
  }

  void Write(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void WriteV(const char* format, va_list args) const { WriteV(kInfo, format, args); }
  void WriteV(int priority, const char* format, va_list args) const;

  const std::string& FilePath() const { return path_; }

  /// Writes the counts not told yet, as the log's end does.
  void TellLeftOutNow() const;

  // Syslog priorities.
  static constexpr int kError = 3;
  static constexpr int kWarning = 4;
  static constexpr int kInfo = 6;

 private:
  using Clock = std::chrono::steady_clock;

  // What one format string has written in its current period.
  struct Kind {
    Clock::time_point since;
    unsigned written = 0;
    uint64_t left = 0;  // counted, not written
    int priority = kInfo;
    std::string last;   // the last message left out
  };
  struct State {
    explicit State(const Limits& limits) : limits(limits) {}
    ~State();
    const Limits limits;
    std::string path;
    std::FILE* journal = nullptr;
    platform::CMutex lock;
    std::condition_variable countBegun;  // wakes the on-time thread
    std::map<std::string, Kind> kinds GUARDED_BY(lock);
    bool telling GUARDED_BY(lock) = false;  // the on-time thread runs
  };

  CServiceLog(std::string file, std::FILE* journal, const Limits& limits);

  static void TellLeftOut(State& state, Clock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(state.lock);
  static void Append(State& state, int priority, const std::string& message) EXCLUSIVE_LOCKS_REQUIRED(state.lock);
  // The on-time thread's loop; never returns.
  static void TellOnTime(std::shared_ptr<State> state);

  std::string path_;
  std::shared_ptr<State> state_;
};

/// Where the process's service log goes: under systemd the unit's logs
/// directory ($LOGS_DIRECTORY/log.txt) and the journal when standard error
/// is the journal; standalone `log/log.txt` beside the executable when that
/// folder exists and is ours to write, else `zentstream/log.txt` under
/// $XDG_STATE_HOME (default ~/.local/state), made when missing. Counts are
/// told on time. The period
/// and the size come from $ZENTSTREAM_LOG_PERIOD_MS and
/// $ZENTSTREAM_LOG_MAX_KB when those hold a number, else the defaults.
CServiceLog ProcessServiceLog();

/// The process's service log, at information priority.
void ServiceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// The same at a priority of its own (CServiceLog::kError and the like).
void ServiceLogAt(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// The process log's counts not told yet; for the end of a process that runs
/// no destructors.
void ServiceLogTellLeftOut();

/// A caller's text made fit for a log line: printable ASCII only (anything
/// else shows as '?'), cut after 200 characters.
std::string LogPrintable(const std::string& text);
