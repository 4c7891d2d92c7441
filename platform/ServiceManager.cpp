#include "platform/ServiceManager.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

constexpr const char* kSystemUnits = "/etc/systemd/system";
constexpr const char* kPackageUnits[] = {"/lib/systemd/system", "/usr/lib/systemd/system"};

// The machine's systemd runs and the unit goes where it looks: a unit
// written into another root (a package installed with dpkg --root) must not
// start, stop or enable anything of the machine's.
bool SystemdRuns() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode) && UnitDirectory() == kSystemUnits;
}

// Runs systemctl with `args`, waits for it; false when it could not run or failed.
bool Systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ExecStart= takes a path with blanks only when quoted.
std::string Quote(const std::string& path) {
  if (path.find_first_of(" \t\"\\") == std::string::npos) return path;
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

namespace {

// Clean-up after a failure, which leaves the failure's errno for the caller.
void RemoveKeepingError(const std::string& path) {
  const int error = errno ? errno : EIO;
  std::remove(path.c_str());
  errno = error;
}

}  // namespace

std::string UnitDirectory() {
  const char* dir = std::getenv("ZENTSTREAM_UNIT_DIR");
  return dir && *dir ? dir : kSystemUnits;
}

std::string UnitName(const std::string& serviceName) {
  std::string name;
  for (char c : serviceName) name.push_back(c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return name + ".service";
}

std::string UnitPath(const std::string& serviceName) { return UnitDirectory() + "/" + UnitName(serviceName); }

bool OpenManagerFullAccess() { return ::access(UnitDirectory().c_str(), W_OK | X_OK) == 0; }

bool ServiceExists(const std::string& serviceName) {
  std::vector<std::string> paths{UnitPath(serviceName)};
  // The Debian package ships its unit where packages put theirs.
  if (UnitDirectory() == kSystemUnits)
    for (const char* folder : kPackageUnits) paths.push_back(std::string(folder) + "/" + UnitName(serviceName));
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

std::string UnitText(const std::string& displayName, const std::string& program) {
  return "[Unit]\n"
         "Description=" + displayName + "\n"
         "Documentation=man:zentstream(8)\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + Quote(program) + "\n"
         // Local players of every user read the published port in this
         // folder; the object door in it stays the service user's.
         "RuntimeDirectory=zentstream\n"
         "RuntimeDirectoryMode=0755\n"
         "Environment=XDG_RUNTIME_DIR=/run/zentstream\n"
         // The engine's caches and the updater's downloads are private
         // folders under the temporary folder: here they are in the cache
         // directory, and a stop removes them.
         "CacheDirectory=zentstream\n"
         "CacheDirectoryMode=0700\n"
         "Environment=TMPDIR=/var/cache/zentstream\n"
         "StateDirectory=zentstream\n"
         "StateDirectoryMode=0700\n"
         "LogsDirectory=zentstream\n"
         "LogsDirectoryMode=0750\n"
         "LimitNOFILE=65536\n"
         "UMask=0077\n"
         // Everything the service does not need is taken away. It stays
         // root, without a single capability: players of other users trust
         // the published port only in a folder of root's.
         "CapabilityBoundingSet=\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n"
         "ProtectHome=read-only\n"
         "PrivateTmp=yes\n"
         "PrivateDevices=yes\n"
         "PrivateMounts=yes\n"
         "DevicePolicy=closed\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "ProtectProc=invisible\n"
         "ProcSubset=pid\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallErrorNumber=EPERM\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool CreateService(const std::string& serviceName, const std::string& displayName, const std::string& program) {
  const std::string path = UnitPath(serviceName);
  const std::string temp = path + ".new";
  {
    errno = 0;
    std::ofstream unit(temp, std::ios::trunc);
    unit << UnitText(displayName, program);
    if (!unit.flush()) {
      RemoveKeepingError(temp);
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    RemoveKeepingError(temp);
    return false;
  }
  ::chmod(path.c_str(), 0644);
  if (SystemdRuns()) {
    Systemctl({"daemon-reload"});
    Systemctl({"enable", UnitName(serviceName)});
  }
  return true;
}

void ControlServiceStop(const std::string& serviceName) {
  if (SystemdRuns()) Systemctl({"stop", "--no-block", UnitName(serviceName)});
}

bool DeleteService(const std::string& serviceName) {
  if (SystemdRuns()) Systemctl({"disable", UnitName(serviceName)});
  if (std::remove(UnitPath(serviceName).c_str()) != 0) return false;
  if (SystemdRuns()) Systemctl({"daemon-reload"});
  return true;
}

namespace {

// Waits for the first of `stops`, which the calling thread blocks, then
// lets this thread take the next one with its default action: a second
// stop signal while the stop runs ends the process.
void AwaitStopSignal(const sigset_t& stops) {
  int signal = 0;
  while (::sigwait(&stops, &signal) != 0) {
  }
  ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

}  // namespace

bool StartServiceCtrlDispatcher(void (*serviceMain)(), void (*handler)(DWORD control)) {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  if (!notify || !*notify) return false;
  // Blocked before the service thread exists, so that every thread
  // inherits the mask and only this one takes the stop signals.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return false;
  std::thread service(serviceMain);
  AwaitStopSignal(stops);
  handler(SERVICE_CONTROL_STOP);
  service.join();
  return true;
}

bool WatchStopSignals(void (*onStop)()) {
  sigset_t stops;
  sigemptyset(&stops);
  // A signal ignored from the start stays ignored: a job started in the
  // background of a script must not stop at the terminal's Ctrl-C.
  for (int signal : {SIGTERM, SIGINT}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&stops, signal);
  }
  if (sigisemptyset(&stops)) return true;
  if (::pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) return false;
  try {
    std::thread([stops, onStop] {
      AwaitStopSignal(stops);
      onStop();
      // Until the process ends, this thread is the one that takes a second
      // stop signal.
      for (;;) ::pause();
    }).detach();
  } catch (...) {
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    return false;
  }
  return true;
}

bool SetServiceStatus(const SERVICE_STATUS& status) {
  const char* notify = std::getenv("NOTIFY_SOCKET");
  if (!notify || !*notify) return false;
  std::string message;
  switch (status.dwCurrentState) {
    case SERVICE_START_PENDING: message = "STATUS=Starting"; break;
    case SERVICE_RUNNING: message = "READY=1\nSTATUS=Running"; break;
    case SERVICE_STOP_PENDING: message = "STOPPING=1\nSTATUS=Stopping"; break;
    case SERVICE_STOPPED: message = "STATUS=Stopped"; break;
    default: message = "STATUS=State " + std::to_string(status.dwCurrentState); break;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(notify);
  if (length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, notify, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address), size) == static_cast<ssize_t>(message.size());
  ::close(fd);
  return sent;
}

}  // namespace platform
