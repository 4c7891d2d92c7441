#include "LoadClient.h"

#include <pthread.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A stuck exchange ends as an error instead of hanging the run.
constexpr int kClientTimeoutSeconds = 10;

bool EqualsIgnoringCase(const char* a, size_t length, const char* b) {
  if (std::strlen(b) != length) return false;
  for (size_t i = 0; i < length; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { Close(); }

  bool Open(int port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    timeval timeout{kClientTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Close();
      return false;
    }
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

  bool IsOpen() const { return fd_ >= 0; }

  // Sends the request and reads one response into `response`; `closes` tells
  // whether the server announced the end of the connection. False when the
  // connection failed or ended before a complete response.
  bool Exchange(const std::string& request, std::string* response, bool* closes) {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return false;
    headEnd += 4;
    size_t contentLength = 0;
    *closes = false;
    // Header lines after the status line: "Name: value".
    for (size_t line = buffer_.find("\r\n") + 2; line < headEnd - 2;) {
      const size_t end = buffer_.find("\r\n", line);
      const size_t colon = buffer_.find(':', line);
      if (colon < end) {
        size_t value = colon + 1;
        while (value < end && buffer_[value] == ' ') ++value;
        size_t valueEnd = end;
        while (valueEnd > value && buffer_[valueEnd - 1] == ' ') --valueEnd;
        const char* name = buffer_.data() + line;
        if (EqualsIgnoringCase(name, colon - line, "content-length"))
          contentLength = std::strtoul(buffer_.c_str() + value, nullptr, 10);
        else if (EqualsIgnoringCase(name, colon - line, "connection"))
          *closes = EqualsIgnoringCase(buffer_.data() + value, valueEnd - value, "close");
      }
      line = end + 2;
    }
    while (buffer_.size() < headEnd + contentLength)
      if (!Fill()) return false;
    response->assign(buffer_, 0, headEnd + contentLength);
    buffer_.erase(0, headEnd + contentLength);
    return true;
  }

 private:
  bool Fill() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string buffer_;
};

struct ClientRecord {
  std::vector<uint32_t> latenciesNs;
  uint64_t requests = 0;
  uint64_t connections = 0;
  uint64_t errors = 0;
};

}  // namespace

std::string HttpPost(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ExchangeOnce(int port, const std::string& request) {
  Connection connection;
  std::string response;
  bool closes = false;
  if (!connection.Open(port) || !connection.Exchange(request, &response, &closes)) return std::string();
  return response;
}

int RequestsUntilClose(int port, const std::string& request, int limit, std::string* lastResponse) {
  Connection connection;
  if (!connection.Open(port)) return 0;
  for (int count = 1; count <= limit; ++count) {
    bool closes = false;
    if (!connection.Exchange(request, lastResponse, &closes)) return 0;
    if (closes) return count;
  }
  return 0;
}

LoadResult RunLoad(int port, const std::string& request, int clients, std::chrono::milliseconds duration, int idle) {
  // Kept alive after one request each, then silent until the run ends.
  std::vector<Connection> idlers(static_cast<size_t>(idle));
  for (Connection& connection : idlers) {
    std::string response;
    bool closes = false;
    if (connection.Open(port) && !connection.Exchange(request, &response, &closes)) connection.Close();
  }
  std::vector<ClientRecord> records(static_cast<size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point deadline;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      ::pthread_setname_np(::pthread_self(), "bench-client");  // apart from the servers in a profile
      ClientRecord& record = records[static_cast<size_t>(c)];
      record.latenciesNs.reserve(1 << 18);
      Connection connection;
      if (connection.Open(port)) ++record.connections;
      std::string response;
      ++ready;
      while (!go) std::this_thread::yield();
      for (;;) {
        const Clock::time_point start = Clock::now();
        if (start >= deadline) break;
        bool closes = false;
        bool ok = false;
        // A close the server made without announcing it shows on the next
        // request: that request goes again on a new connection.
        for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
          if (!connection.IsOpen()) {
            if (!connection.Open(port)) break;
            ++record.connections;
          }
          ok = connection.Exchange(request, &response, &closes);
          if (!ok) connection.Close();
        }
        const Clock::time_point end = Clock::now();
        if (!ok) {
          ++record.errors;
          continue;
        }
        if (closes) connection.Close();
        record.latenciesNs.push_back(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
        if (end <= deadline) ++record.requests;
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  deadline = start + duration;
  go = true;
  if (idle > 0) {
    std::this_thread::sleep_until(deadline);
    for (Connection& connection : idlers) connection.Close();
  }
  for (auto& thread : threads) thread.join();

  LoadResult result;
  std::vector<uint32_t> all;
  for (const ClientRecord& record : records) {
    result.requests += record.requests;
    result.connections += record.connections;
    result.errors += record.errors;
    all.insert(all.end(), record.latenciesNs.begin(), record.latenciesNs.end());
  }
  result.requestsPerSecond = static_cast<double>(result.requests) / std::chrono::duration<double>(duration).count();
  auto percentile = [&](double q) {
    if (all.empty()) return 0.0;
    const size_t index = static_cast<size_t>(q * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(index), all.end());
    return all[index] / 1000.0;
  };
  result.p50us = percentile(0.50);
  result.p99us = percentile(0.99);
  return result;
}
