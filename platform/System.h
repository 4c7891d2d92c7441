// Small process-wide services: last error, clock, working set, runtime folder.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace platform {

/// The calling thread's last system error code.
inline int GetLastError() { return errno; }

/// A point of the system (wall) clock, UTC.
struct SystemTime {
  int64_t seconds = 0;      // since 1970-01-01
  int32_t nanoseconds = 0;  // 0 .. 999,999,999
};
SystemTime GetSystemTime();

/// Milliseconds since boot, counting time the machine spent suspended and
/// time this process spent stopped (CLOCK_BOOTTIME): a timer that fires late
/// by this clock was held up by the machine or the process, not by its owner.
uint64_t GetTickCount64();

/// The calling thread's system-wide id (as `ps -L` shows it).
uint32_t GetCurrentThreadId();

/// Broken-down local time of `seconds` since 1970.
std::tm LocalTime(int64_t seconds);

/// $name as a count from 1 to `most` (decimal digits only), else 0: the
/// periods and sizes tests shorten through the environment.
uint64_t CountFromEnvironment(const char* name, uint64_t most);

/// Broken-down UTC time of `seconds` since 1970.
std::tm UtcTime(int64_t seconds);

/// A new folder of our own (0700) in the temporary folder ($TMPDIR, else
/// /tmp), for files nobody else may swap; nullopt when none can be made. Its
/// name is `<prefix><pid>-XXXXXX`, so that RemoveOrphanedTempFolders can tell
/// when the process that made it is gone.
std::optional<std::string> MakePrivateTempFolder(const std::string& prefix);

/// Removes, with everything in them, the folders MakePrivateTempFolder made
/// with `prefix` for processes that no longer run: folders of our effective
/// user whose pid kill(pid, 0) reports as gone. Links, in the temporary
/// folder or inside, are removed as links and never followed; anything that
/// is not such a folder of ours stays. Returns how many were removed.
size_t RemoveOrphanedTempFolders(const std::string& prefix);

/// Holds the heap to a few arenas, for the whole process: called by main,
/// before any thread starts.
void LimitHeapArenas();
/// Gives unused heap pages back to the system.
void TrimWorkingSet();
/// Trims within a second, once for all the requests of that second.
void TrimWorkingSetSoon();

/// Whether standard error is the journal: systemd says so in JOURNAL_STREAM
/// ("device:inode" of the stream it connected), which must still be what
/// descriptor 2 is, so that a child whose error stream was redirected
/// does not take its parent's word for it.
bool StandardErrorIsJournal();

/// Flushes and closes standard output at the end of a program that printed
/// to it, so that a write it could not make (a full disk, say) does not
/// pass for success: false after one line on standard error,
/// "<program>: write error: <reason>". A standard output that was
/// closed before and never written to is no error.
bool CloseStandardOutput(const char* program);

/// The folder for session-local named objects (locks, mappings, sockets):
/// $XDG_RUNTIME_DIR when it is a directory of ours that others cannot write,
/// else /run/user/<uid> under the same test, else /tmp/zentstream-<uid>,
/// created 0700. A folder owned by someone else or writable by group or
/// world is refused; nullopt when no safe folder can be had.
std::optional<std::string> GetRuntimeFolder();

/// The safety test GetRuntimeFolder applies to each candidate.
bool IsPrivateFolder(const std::string& path);

/// The runtime folder of the system service, where clients of every user
/// look when their own folder has no service: /run/zentstream, or
/// $ZENTSTREAM_SYSTEM_RUNTIME_DIR when set (for tests).
std::string SystemServiceFolder();

/// Whether a client may take what a service left in `path`: a folder (not a
/// link) owned by root or by us that neither group nor others can write.
bool IsTrustedServiceFolder(const std::string& path);

/// Where a client looks for a service's named objects, in order: its own
/// runtime folder (when it has one), then the system service's folder (when
/// it is another folder). The second is returned whether trusted or not, so
/// that a refusal can be told from an absence; test it with
/// IsTrustedServiceFolder before reading from it.
std::vector<std::string> ServiceFolders();

}  // namespace platform
