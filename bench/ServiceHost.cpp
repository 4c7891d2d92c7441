/*
 * Lays out a private folder tree, runs the service in it as a child process and talks to it over
 * loopback. PrepareService comes first, since it fills in the paths that StartService hands to the
 * child through its environment. StartService then polls ReadPort until the child has written its
 * port to a file in the runtime folder, and StopService ends the child. The folders outlive
 * StopService, so the same ServiceHost can be started again. SoapClient takes the port and sends
 * its calls over a socket from ConnectLoopback.
 */
#include "bench/ServiceHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr char kPortBlock[] = "{D4403968-B1BB-4FF7-A4F0-55FDC3C3EAE3}ZentStream";
}  // namespace

ServiceHost PrepareService(const char* tag, const fs::path& exe, const fs::path& engine) {
  ServiceHost h;
  // mkdtemp replaces the six X in place, so it needs a writable buffer.
  std::string name = std::string("/tmp/zent-bench-") + tag + "-XXXXXX";
  h.root = ::mkdtemp(name.data());
  fs::create_directories(h.root / "bin");
  fs::create_directories(h.root / "xdg" / "corbelix" / "zentocx3");
  fs::create_directories(h.root / "tmp");
  h.runtime = h.root / "run";
  fs::create_directory(h.runtime);
  // create_directory leaves the mode to the umask; an XDG runtime directory has to be open to its
  // owner alone (0700).
  fs::permissions(h.runtime, fs::perms::owner_all);
  std::ofstream(h.root / "xdg" / "corbelix" / "zentocx3" / "zentocx.ini") << "[service]\n";
  h.exe = h.root / "bin" / "zentstream";
  fs::copy_file(exe, h.exe);
  fs::copy_file(engine, h.root / "bin" / "p2pcore.so");
  return h;
}

int ReadPort(const ServiceHost& h) {
  std::ifstream in(h.runtime / kPortBlock, std::ios::binary);
  // At most 99 bytes are read into a zeroed buffer, so the text stays terminated. A missing or
  // empty file gives 0, which StartService takes as "not yet".
  char text[100] = {};
  in.read(text, sizeof text - 1);
  return std::strncmp(text, "ListenPort:", 11) == 0 ? std::atoi(text + 11) : 0;
}

double StartService(ServiceHost& h) {
  // A file left by an earlier run would end the wait below at once, with the old port.
  fs::remove(h.runtime / kPortBlock);
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + h.runtime.string(),
                                  "XDG_CONFIG_DIRS=" + (h.root / "xdg").string(),
                                  "ZENTSTREAM_UNIT_DIR=" + (h.root / "units").string(),
                                  "TMPDIR=" + (h.root / "tmp").string(), "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
  // The child gets only the list above plus these. The first test is a bare prefix, so longer
  // names that begin with it pass too.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ZENTSTREAM_TRACE", 16) == 0 || std::strncmp(*e, "LD_PRELOAD=", 11) == 0) env.emplace_back(*e);
  // These pointers lead into the strings of env, which must not grow or change from here on.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = h.exe.string();
  char* argv[] = {path.data(), nullptr};
  const auto t0 = Clock::now();
  if (::posix_spawn(&h.pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  while (ReadPort(h) == 0) {
    // The child may still be running after this time-out; pid is set, so StopService can end it.
    if (Clock::now() - t0 > std::chrono::seconds(30)) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void StopService(ServiceHost& h) {
  // kill with pid -1 would signal every process the user may signal, so a host that was not
  // started, or is already stopped, is skipped.
  if (h.pid > 0) {
    ::kill(h.pid, SIGKILL);
    ::waitpid(h.pid, nullptr, 0);
  }
  h.pid = -1;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Matches only at the start of a line; atol skips the blanks and stops before the unit, so
  // "VmRSS:  5120 kB" gives 5120.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

long ProcEntries(pid_t pid, const char* folder) {
  std::error_code error;
  long n = 0;
  // The error_code forms do not throw when the process exits during the walk; the count so far is
  // returned, or 0 if the folder cannot be opened.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/" + folder, error), end; !error && it != end;
       it.increment(error))
    ++n;
  return n;
}

int ConnectLoopback(uint16_t port, int receiveTimeoutS, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, because TCP settles its window scale in the handshake.
  if (receiveBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (receiveTimeoutS) {
    timeval wait{receiveTimeoutS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SoapClient::SoapClient(int port, int receiveTimeoutS)
    : port_(static_cast<uint16_t>(port)), timeoutS_(receiveTimeoutS), fd_(ConnectLoopback(port_, timeoutS_)) {}

SoapClient::~SoapClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SoapClient::Call(const std::string& body) {
  const std::string envelope =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:ns=\"urn:ZentStream\"><SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
  // A failed send or read, a time-out included, leads to a new connection and one more try, so the
  // service may see the same body twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ >= 0 &&
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string reply;
      if (Read(reply)) return reply;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = ConnectLoopback(port_, timeoutS_);  // the server closes after 100 requests on a connection
  }
  return {};
}

// Finds only a tag without attributes or prefix. For "Port" in "<Port>80</Port>", at is 0, from is
// 6 and the next '<' is at 8, which gives "80".
std::string SoapClient::Field(const std::string& reply, const std::string& name) {
  const size_t at = reply.find("<" + name + ">");
  if (at == std::string::npos) return {};
  const size_t from = at + name.size() + 2;
  return reply.substr(from, reply.find('<', from) - from);
}

bool SoapClient::Read(std::string& out) {
  char buf[8192];
  size_t headerEnd = std::string::npos, length = 0;
  while (true) {
    // Complete once the headers, the 4-byte blank line and the body are in: headerEnd 100 and
    // length 50 need 154 bytes.
    if (headerEnd != std::string::npos && out.size() >= headerEnd + 4 + length) return true;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    // Searches all of out, so a blank line split between two recv calls is still found; out must
    // be empty on entry.
    if (headerEnd == std::string::npos && (headerEnd = out.find("\r\n\r\n")) != std::string::npos) {
      const size_t at = out.find("Content-Length: ");
      length = at == std::string::npos ? 0 : std::strtoul(out.c_str() + at + 16, nullptr, 10);
    }
  }
}

}  // namespace bench
