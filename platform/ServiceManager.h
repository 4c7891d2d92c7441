// The service control manager on systemd: unit files, the dispatcher and
// status reports (sd_notify datagrams to NOTIFY_SOCKET).
#pragma once

#include <string>

#include "platform/Com.h"

namespace platform {

// Service states and controls, with Windows' numbers.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_ACCEPT_STOP = 1;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

/// The folder of unit files: $ZENTSTREAM_UNIT_DIR, else /etc/systemd/system.
std::string UnitDirectory();
/// "<name in lower case, blanks as '-'>.service".
std::string UnitName(const std::string& serviceName);
/// That name in the unit folder.
std::string UnitPath(const std::string& serviceName);

/// "Manager opened with full access": the unit folder is writable by us.
bool OpenManagerFullAccess();
/// "Service opened": its unit file exists, in the unit folder or, without
/// ZENTSTREAM_UNIT_DIR, where a package installed it (/lib/systemd/system,
/// /usr/lib/systemd/system).
bool ServiceExists(const std::string& serviceName);
/// The unit that runs `program` as the service, sandboxed.
std::string UnitText(const std::string& displayName, const std::string& program);
/// Writes the unit, then daemon-reload and enable when systemd runs. False,
/// with errno telling why, when the unit could not be written.
bool CreateService(const std::string& serviceName, const std::string& displayName, const std::string& program);
/// Sends the stop control without waiting (when systemd runs).
void ControlServiceStop(const std::string& serviceName);
/// Disables the unit, removes its file, daemon-reload. False, with errno
/// telling why, when the file could not be removed.
bool DeleteService(const std::string& serviceName);

/// The dispatcher: succeeds only when the process was started by the
/// manager (NOTIFY_SOCKET set). Then `serviceMain` runs on a thread of its
/// own and the calling thread waits for SIGTERM and SIGINT, the stop
/// control, which it hands to `handler`. Returns only if serviceMain
/// returns without ending the process. From the first stop signal on, a
/// second one ends the process at once.
bool StartServiceCtrlDispatcher(void (*serviceMain)(), void (*handler)(DWORD control));

/// The stop of a process that serves without the manager: SIGTERM and
/// SIGINT (either one unless it was ignored when the process started) are
/// blocked in the calling thread, which every thread started after it
/// inherits, and a thread of its own waits for them. The first calls
/// `onStop` on that thread; from then on a second ends the process at once.
/// Call it before the process starts other threads. False when the signals
/// cannot be watched; they keep their default action then.
bool WatchStopSignals(void (*onStop)());

/// A status report to the manager.
bool SetServiceStatus(const SERVICE_STATUS& status);

}  // namespace platform
