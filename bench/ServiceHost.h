// The real service as the host benchmarks run it: a private copy of the
// executable with an engine beside it, private runtime, settings and
// temporary folders, and one keep-alive SOAP connection to its door.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <filesystem>
#include <string>

namespace bench {

/// One service process and its folders; the benchmark's own, on its thread.
struct ServiceHost {
  std::filesystem::path root, exe, runtime;
  pid_t pid = -1;
};

/// Folders under /tmp named for `tag`, the executable and `engine` (as
/// p2pcore.so) copied in, a settings file with an empty [service].
ServiceHost PrepareService(const char* tag, const std::filesystem::path& exe, const std::filesystem::path& engine);
/// The port the service published, or 0.
int ReadPort(const ServiceHost& h);
/// Starts the service (ZENTSTREAM_TRACE and LD_PRELOAD passed on) and waits
/// up to 30 s for its port; the time to the port in ms, or -1.
double StartService(ServiceHost& h);
/// Kills it and reaps it.
void StopService(ServiceHost& h);

/// VmRSS of `pid` in KiB, or -1.
long RssKiB(pid_t pid);
/// Entries of /proc/<pid>/<folder> ("fd", "task").
long ProcEntries(pid_t pid, const char* folder);

/// A loopback TCP connection; a receive time-out (seconds) and a receive
/// buffer when not 0. -1 when it cannot connect.
int ConnectLoopback(uint16_t port, int receiveTimeoutS = 0, int receiveBuffer = 0);

/// One keep-alive HTTP connection for SOAP calls, connected again when the
/// server closes it.
class SoapClient {
 public:
  explicit SoapClient(int port, int receiveTimeoutS = 0);
  ~SoapClient();
  SoapClient(const SoapClient&) = delete;
  SoapClient& operator=(const SoapClient&) = delete;

  /// The whole reply to an envelope around `body`; empty when none came.
  std::string Call(const std::string& body);
  /// The text of the first <name> element of `reply`.
  static std::string Field(const std::string& reply, const std::string& name);

 private:
  bool Read(std::string& out);
  uint16_t port_;
  int timeoutS_;
  int fd_ = -1;
};

}  // namespace bench
