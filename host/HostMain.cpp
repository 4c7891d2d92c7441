#include "host/HostMain.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "host/ZentStreamMarshal.h"
#include "host/ZentStreamModule.h"
#include "platform/ClassObjects.h"
#include "platform/Door.h"
#include "platform/InstanceLock.h"
#include "platform/Module.h"
#include "platform/Mutex.h"
#include "platform/ServiceLog.h"
#include "platform/System.h"
#include "platform/TraceLog.h"
#include "soap/WSServer.h"
#include "stream/ZentStreamSvr.h"
#include "update/Update.h"

const char kServiceName[] = "VORNIK ZentStream Service";
const char kInstanceMutexName[] = "{8B8231B2-03E8-42B1-8927-0F22A348D163}ZentP2P";

std::atomic<CWSServer*> g_server{nullptr};

namespace {

platform::CNamedMutex g_instanceMutex;

// A stop in progress in the control handler or, standalone, on the stop
// signal's thread. The thread that ran the server waits for it to finish
// before it ends the process, so that the stop (the handler's "Exit notify."
// and its stopped report among it) is never cut off.
platform::CMutex g_stopMutex;
std::condition_variable g_stopDone;
bool g_stopping GUARDED_BY(g_stopMutex) = false;
bool g_stopped GUARDED_BY(g_stopMutex) = false;

void BeginStop() {
  platform::CMutexLock lock(g_stopMutex);
  g_stopping = true;
}

void EndStop() {
  {
    platform::CMutexLock lock(g_stopMutex);
    g_stopped = true;
  }
  g_stopDone.notify_all();
}

// Whether a stop has begun; checked after g_server is set, so that a stop
// that found no server yet still reaches it.
bool StopBegun() {
  platform::CMutexLock lock(g_stopMutex);
  return g_stopping;
}

void WaitForStop() {
  platform::CMutexLock lock(g_stopMutex);
  while (g_stopping && !g_stopped) g_stopDone.wait(lock.Native());
}

// The end of a run, on the thread that ran the server. The process ends
// without destructors and the server's stream object lives until then: the
// door's objects release their streams as the door shuts, and every engine
// instance left (and with it its cache folder) goes here.
void ReleaseEverything() {
  ShutdownDoor();
  CZentStreamSvr::ReleaseAllStreams();
}

// Standalone, SIGTERM and SIGINT stop the server as the service's stop
// control does; the port block goes with it.
void StopOnSignal() {
  BeginStop();
  TraceLog("stop zentstream.\n");
  if (CWSServer* server = g_server.load()) server->Stop();
  EndStop();
}

// Written by the service main and the control handler; each write is
// followed by a report of the whole record.
platform::SERVICE_STATUS g_status;

// Class objects registered from here on are offered to other processes too.
void OpenObjectDoor() {
  InstallDoor();
  RegisterZentStreamMarshal();
}

void ResetServiceStatus() {
  g_status = {platform::SERVICE_WIN32_OWN_PROCESS, platform::SERVICE_STOPPED, platform::SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
}

void ReportStatus(DWORD state) {
  g_status.dwCurrentState = state;
  platform::SetServiceStatus(g_status);
}

// /install and /uninstall need to write the unit folder.
void ReportFolderNotWritable(const char* action) {
  const int error = platform::GetLastError();
  std::fprintf(stderr, "zentstream: cannot %s the service: the unit folder %s is not writable: %s\n", action,
               platform::UnitDirectory().c_str(), std::strerror(error));
}

bool EqualsIgnoringCase(const std::u16string& text, const char* word) {
  size_t i = 0;
  for (; word[i]; ++i) {
    if (i >= text.size()) return false;
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<char16_t>(word[i])) return false;
  }
  return i == text.size();
}

}  // namespace

int EntryPoint(const std::u16string& commandLine) {
  if (EqualsIgnoringCase(commandLine, "/install")) {
    return InstallService() ? 0 : 1;
  } else if (EqualsIgnoringCase(commandLine, "/uninstall")) {
    return UninstallService() ? 0 : 1;
  } else if (commandLine.empty()) {
    if (IsServiceInstalled()) {
      ResetServiceStatus();
      if (!platform::StartServiceCtrlDispatcher(&ServiceMain, &ServiceControlHandler)) {
        // Started by hand while the unit is installed: say what to do
        // instead of ending without a word.
        std::fprintf(stderr,
                     "zentstream: the service %s is installed: start it with 'systemctl start %s', "
                     "or run zentstream as a user other than root to serve standalone\n",
                     platform::UnitName(kServiceName).c_str(), platform::UnitName(kServiceName).c_str());
        ServiceLogAt(CServiceLog::kError, "Register Service Main Function Error!");
      }
    } else {
      RunStandalone();
    }
  }
  return 0;
}

bool IsServiceInstalled() { return platform::OpenManagerFullAccess() && platform::ServiceExists(kServiceName); }

void RunStandalone() {
  if (!g_instanceMutex.Create(kInstanceMutexName) || g_instanceMutex.AlreadyExisted()) {
    TraceLog("already exist.\n");
    g_instanceMutex.Close();
    return;
  }
  // Before any other thread starts, so that all of them leave the signals
  // to the watcher.
  if (!platform::WatchStopSignals(&StopOnSignal)) TraceLog("stop signals not watched: %d\n", platform::GetLastError());
  CUpdate::RemoveOrphanedDownloads();  // what a killed run left behind
  try {
    TraceLog("start zentstream.\n");
    // Sockets need no start-up here.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    OpenObjectDoor();
    if (FAILED(CZentStreamModule::Instance().RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                                                  REGCLS_MULTIPLEUSE))) {
      TraceLog("RegisterClassObjects error.\n");
      g_instanceMutex.Close();
      return;
    }
    TraceLog("new CWSServer.\n");
    CWSServer* server = new CWSServer();  // lives until the process ends
    g_server = server;
    if (StopBegun()) server->Stop();
    TraceLog("start CWSServer.\n");
    // A start that failed leaves no port block either.
    if (!server->Run()) server->Stop();
  } catch (...) {
  }
  WaitForStop();
  ReleaseEverything();
  TraceLog("zentstream stopped.\n");
  g_instanceMutex.Close();
  std::fflush(nullptr);
  std::_Exit(0);
}

bool InstallService() {
  if (IsServiceInstalled()) return true;
  if (!platform::OpenManagerFullAccess()) {
    ReportFolderNotWritable("install");
    return false;
  }
  if (!platform::CreateService(kServiceName, kServiceName, platform::GetModuleFileName())) {
    const int error = platform::GetLastError();
    std::fprintf(stderr, "zentstream: cannot write the unit %s: %s\n", platform::UnitPath(kServiceName).c_str(),
                 std::strerror(error));
    return false;
  }
  return true;
}

bool UninstallService() {
  if (!platform::OpenManagerFullAccess()) {
    ReportFolderNotWritable("uninstall");
    return false;
  }
  if (!platform::ServiceExists(kServiceName)) {
    std::fprintf(stderr, "zentstream: the service is not installed (no unit %s): nothing removed\n",
                 platform::UnitPath(kServiceName).c_str());
    return false;
  }
  platform::ControlServiceStop(kServiceName);
  if (!platform::DeleteService(kServiceName)) {
    const int error = platform::GetLastError();
    ServiceLogAt(CServiceLog::kError, "Service could not be deleted error:%d", error);
    // The unit found may be the Debian package's, which only the package removes.
    std::fprintf(stderr, "zentstream: cannot remove the unit %s: %s%s\n", platform::UnitPath(kServiceName).c_str(),
                 std::strerror(error), error == ENOENT ? " (a unit the package installed goes with the package)" : "");
    return false;
  }
  return true;
}

void ServiceMain() {
  if (!g_instanceMutex.Create(kInstanceMutexName)) {
    g_instanceMutex.Close();
    ServiceLogAt(CServiceLog::kError, "can't create mutex");
    return;
  }
  if (g_instanceMutex.AlreadyExisted()) {
    g_instanceMutex.Close();
    ServiceLogAt(CServiceLog::kError, "exe already exist");
    return;
  }
  g_status.dwCurrentState = platform::SERVICE_START_PENDING;
  g_status.dwControlsAccepted = platform::SERVICE_ACCEPT_STOP;
  // The handler is registered with the dispatcher already; nothing can fail here.
  ReportStatus(platform::SERVICE_START_PENDING);
  CUpdate::RemoveOrphanedDownloads();  // what a killed run left behind
  try {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    OpenObjectDoor();
    if (FAILED(CZentStreamModule::Instance().RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                                                  REGCLS_MULTIPLEUSE))) {
      ReportStatus(platform::SERVICE_STOPPED);
      ServiceLogAt(CServiceLog::kError, "RegisterClassObjects error.\n");
      g_instanceMutex.Close();
      return;
    }
    CWSServer* server = new CWSServer();  // lives until the process ends
    g_server = server;
    if (StopBegun()) server->Stop();
    g_status.dwWin32ExitCode = 0;
    g_status.dwCheckPoint = 0;
    g_status.dwWaitHint = 0;
    ReportStatus(platform::SERVICE_RUNNING);
    if (!server->Run()) server->Stop();
  } catch (...) {
    ServiceLogAt(CServiceLog::kError, "Main thread exception");
  }
  WaitForStop();
  ServiceLogTellLeftOut();  // the process ends without destructors
  ServiceLog("Service stopped");
  ReleaseEverything();
  ReportStatus(platform::SERVICE_STOPPED);
  g_instanceMutex.Close();
  std::fflush(nullptr);
  std::_Exit(0);
}

void ServiceControlHandler(DWORD control) {
  if (control < 1 || control > 5) {
    ServiceLogAt(CServiceLog::kWarning, "Bad service request");
    return;
  }
  if (control != platform::SERVICE_CONTROL_STOP) return;
  BeginStop();
  ReportStatus(platform::SERVICE_STOP_PENDING);
  if (CWSServer* server = g_server.load()) server->Stop();
  ServiceLog("Exit notify.\r\n");
  ReportStatus(platform::SERVICE_STOPPED);
  EndStop();
}
