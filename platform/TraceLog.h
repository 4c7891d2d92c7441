// The trace channel: diagnostics that cost nothing unless a sink is installed.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/RecursiveMutex.h"

/// Where trace lines go. At most one per process, installed (or not) before
/// any thread traces and never swapped while they run. Its state is guarded
/// by `lock_`; Trace may be called from any thread,
/// also again from inside a call (the lock is re-entrant).
class TraceSink {
 public:
  enum Flags : unsigned {
    kTimePrefix = 1u << 0,    // "[%Y/%m/%d  %H:%M:%S] "
    kThreadPrefix = 1u << 1,  // "[TID:0x%x] "
    kDeferred = 1u << 2,      // lines go to pending text, a writer thread drains it
    kJournal = 1u << 3,       // "<7>" first: the journal files the line at debug priority
  };

  // `out` is not closed by the sink. In deferred mode the sink runs its own
  // writer thread that moves pending text to `out`.
  TraceSink(std::FILE* out, unsigned flags, size_t lineSize = 4096);
  TraceSink(const TraceSink&) = delete;
  TraceSink& operator=(const TraceSink&) = delete;
  ~TraceSink();

  // Formats one line, with a line end added unless the message ends in
  // one; false when the sink is disabled. Over-long lines are cut to the
  // line size, their line end included.
  bool Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetEnabled(bool enabled);

 private:
  void WriterLoop();

  platform::CRecursiveMutex lock_;
  boost::condition_variable_any wake_;
  bool enabled_ GUARDED_BY(lock_) = true;
  bool stopping_ GUARDED_BY(lock_) = false;
  const unsigned flags_;
  std::vector<char> line_ GUARDED_BY(lock_);
  std::FILE* const out_;
  std::string pending_ GUARDED_BY(lock_);
  boost::thread writer_;
};

/// The process-wide sink; null unless one is installed.
extern TraceSink* g_traceSink;

/// Installs a sink with time and thread prefixes when ZENTSTREAM_TRACE names
/// a file to append to, or "-" for standard error; when standard error is
/// the journal, its lines carry the debug priority instead of the time,
/// which the journal keeps itself. Call once at start.
void InstallTraceSinkFromEnvironment();

// A macro, so that without a sink a call is one pointer test and its
// arguments are not even evaluated.
#define TraceLog(...)                                            \
  do {                                                           \
    if (::g_traceSink) ::g_traceSink->Trace(__VA_ARGS__);        \
  } while (0)
