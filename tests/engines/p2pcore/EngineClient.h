// How the engine tests reach the HTTP engine: its exports, a host that
// records events as the service does, an instance wrapper and a player.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zentstream/p2pcore.h"

namespace httptest {

/// The engine's exports. The library stays loaded for the whole run, so
/// threads of stopped instances may leave after their test is over.
struct Exports {
  Plugin_CreateInstance_t create;
  Plugin_GetURLInfo_t getUrlInfo;
  Plugin_PostURLData_t postUrlData;
  StartVodClientService_t startVod;
  StopVodClientService_t stopVod;
};
const Exports& Engine();
/// Path of the engine under test (build/bin/p2pcore.so).
std::string EnginePath();

/// A host for instances: records every event, holding `lock` the way the
/// stream object holds its stream lock, so a test can hold it too.
/// Must outlive the instances' threads: tests keep theirs static.
class CTestHost final : public zentcore::IEventNotify {
 public:
  struct Event {
    uint32_t code;
    uintptr_t arg1, arg2;
    std::string text;  // of a player text or an engine text (the figures)
  };

  int32_t NotifyCoreEvent(uint32_t event, uintptr_t arg1, uintptr_t arg2, uintptr_t, uint32_t streamId) override;

  std::vector<Event> Events(uint32_t streamId);
  /// Waits until `done` holds for the stream's events; false after 10 s.
  bool WaitFor(uint32_t streamId, const std::function<bool(const std::vector<Event>&)>& done);
  /// Waits for an event with the code (and first argument, when given).
  bool WaitForEvent(uint32_t streamId, uint32_t code, std::optional<uintptr_t> arg1 = std::nullopt);
  /// Waits for a player text that contains `part`.
  bool WaitForText(uint32_t streamId, const std::string& part);

  std::recursive_mutex lock;
  /// Callbacks that have come in, whether or not they got the lock yet.
  std::atomic<int> arrived{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<uint32_t, Event>> events_;
};

/// One instance, started on `movie` (and a login when given); stopped and
/// released when it goes.
class CInstance {
 public:
  CInstance(CTestHost& host, uint32_t streamId, const std::string& movie,
            const zentcore::PropertyMap& properties = {}, const std::string& cgi = "",
            const std::string& action = "", uint16_t portLow = 0, uint16_t portHigh = 0, const std::string& nat = "",
            const std::string& stun = "");
  ~CInstance();
  CInstance(const CInstance&) = delete;
  CInstance& operator=(const CInstance&) = delete;

  zentcore::ICoreStream* operator->() const { return core_; }
  zentcore::HRESULT StartResult() const { return started_; }
  std::string PlayUrl() const;
  /// The play URL's port.
  uint16_t PlayPort() const;
  /// The play URL's path, for players that speak raw HTTP.
  std::string PlayPath() const;
  /// Stops and releases now.
  void End();

 private:
  zentcore::ICoreStream* core_ = nullptr;
  zentcore::HRESULT started_ = -1;
};

/// What a player got from a URL.
struct Fetched {
  long status = 0;
  std::string body;
  std::string contentRange;
  std::string retryAfter;
  std::string contentType;
  std::string etag;
  std::string lastModified;
  std::string error;  // curl's, when the transfer failed
};
/// `headers` ("Name: value") go with the request.
Fetched Fetch(const std::string& url, const std::string& range = "", bool head = false,
              const std::vector<std::string>& headers = {});

/// A TCP connection to 127.0.0.1:`port`, for players that speak raw HTTP
/// (a receive buffer of `receiveBuffer` bytes when not 0); -1 when refused.
int ConnectLoopback(uint16_t port, int receiveBuffer = 0);

/// A throwaway folder for one test, removed with all in it when it goes. It
/// can stand in for $TMPDIR, where the engine caches, and hold the service's
/// settings file, which the engine reads at each start. The variables it
/// sets are put back when it goes.
class CScratch {
 public:
  CScratch();
  ~CScratch();
  CScratch(const CScratch&) = delete;
  CScratch& operator=(const CScratch&) = delete;

  const std::filesystem::path& Path() const { return root_; }
  /// Makes `name` in it (created) the engine's $TMPDIR; returns its path.
  std::filesystem::path UseAsTmp(const std::string& name = "tmp");
  /// Writes `ini` as the settings file and points $XDG_CONFIG_DIRS at it.
  void WriteSettings(const std::string& ini);
  /// Sets an environment variable until the scratch goes.
  void Set(const char* name, const std::string& value);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

/// Waits until `done` holds; false after 10 s.
bool WaitUntil(const std::function<bool()>& done);

}  // namespace httptest
