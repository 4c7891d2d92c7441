#include "tests/engines/p2pcore/EngineClient.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/Module.h"

namespace httptest {
namespace {

constexpr auto kPatience = std::chrono::seconds(10);

}  // namespace

std::string EnginePath() { return ZENT_HTTP_ENGINE; }

const Exports& Engine() {
  static const Exports exports = [] {
    static platform::CLibrary* library = new platform::CLibrary(EnginePath());
    if (!library->IsLoaded()) {
      std::fprintf(stderr, "http engine: %s\n", library->Error().c_str());
      std::abort();
    }
    Exports e{};
    e.create = library->Get<Plugin_CreateInstance_t>("Plugin_CreateInstance");
    e.getUrlInfo = library->Get<Plugin_GetURLInfo_t>("Plugin_GetURLInfo");
    e.postUrlData = library->Get<Plugin_PostURLData_t>("Plugin_PostURLData");
    e.startVod = library->Get<StartVodClientService_t>("StartVodClientService");
    e.stopVod = library->Get<StopVodClientService_t>("StopVodClientService");
    if (!e.create || !e.getUrlInfo || !e.postUrlData || !e.startVod || !e.stopVod) std::abort();
    return e;
  }();
  return exports;
}

int32_t CTestHost::NotifyCoreEvent(uint32_t event, uintptr_t arg1, uintptr_t arg2, uintptr_t, uint32_t streamId) {
  ++arrived;
  std::lock_guard<std::recursive_mutex> held(lock);
  Event e{event, arg1, arg2, {}};
  if (event == zentcore::kEventPlayerText) {
    e.arg1 = 0;
    if (const auto* text = reinterpret_cast<const std::string*>(arg1)) e.text = *text;
  } else if (event == zentcore::kEventText) {
    e.arg1 = 0;
    if (arg1) e.text.assign(reinterpret_cast<const char*>(arg1), arg2);
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.emplace_back(streamId, std::move(e));
  }
  changed_.notify_all();
  return 0;
}

std::vector<CTestHost::Event> CTestHost::Events(uint32_t streamId) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Event> out;
  for (const auto& [id, e] : events_)
    if (id == streamId) out.push_back(e);
  return out;
}

bool CTestHost::WaitFor(uint32_t streamId, const std::function<bool(const std::vector<Event>&)>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  std::unique_lock<std::mutex> guard(mutex_);
  for (;;) {
    std::vector<Event> mine;
    for (const auto& [id, e] : events_)
      if (id == streamId) mine.push_back(e);
    if (done(mine)) return true;
    if (changed_.wait_until(guard, until) == std::cv_status::timeout) return false;
  }
}

bool CTestHost::WaitForEvent(uint32_t streamId, uint32_t code, std::optional<uintptr_t> arg1) {
  return WaitFor(streamId, [&](const std::vector<Event>& events) {
    for (const Event& e : events)
      if (e.code == code && (!arg1 || e.arg1 == *arg1)) return true;
    return false;
  });
}

bool CTestHost::WaitForText(uint32_t streamId, const std::string& part) {
  return WaitFor(streamId, [&](const std::vector<Event>& events) {
    for (const Event& e : events)
      if (e.code == zentcore::kEventPlayerText && e.text.find(part) != std::string::npos) return true;
    return false;
  });
}

CInstance::CInstance(CTestHost& host, uint32_t streamId, const std::string& movie,
                     const zentcore::PropertyMap& properties, const std::string& cgi, const std::string& action,
                     uint16_t portLow, uint16_t portHigh, const std::string& nat, const std::string& stun) {
  if (Engine().create(&core_) < 0 || !core_) std::abort();
  if (core_->Init(&host, streamId, 0, 0) < 0) std::abort();
  if (!properties.empty()) core_->SetProperties(properties);
  zentcore::StartParams params{portLow, portHigh, nat.c_str(), stun.c_str(), cgi.c_str(), action.c_str(), movie.c_str()};
  started_ = core_->Start(params);
  // The host enters the stream and asks for its URL, as the service does.
  uint8_t live = 0;
  core_->IsLive(&live);
}

CInstance::~CInstance() { End(); }

void CInstance::End() {
  if (!core_) return;
  core_->Stop();
  core_->Release();
  core_ = nullptr;
}

std::string CInstance::PlayUrl() const {
  char url[256] = {};
  return core_->GetStreamURL(url, sizeof url) >= 0 ? std::string(url) : std::string();
}

uint16_t CInstance::PlayPort() const {
  const std::string url = PlayUrl();
  constexpr const char* kPrefix = "http://127.0.0.1:";
  return url.rfind(kPrefix, 0) == 0 ? static_cast<uint16_t>(std::atoi(url.c_str() + std::strlen(kPrefix))) : 0;
}

std::string CInstance::PlayPath() const {
  const std::string url = PlayUrl();
  const size_t slash = url.find('/', std::strlen("http://"));
  return slash == std::string::npos ? std::string() : url.substr(slash);
}

int ConnectLoopback(uint16_t port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Fetched Fetch(const std::string& url, const std::string& range, bool head, const std::vector<std::string>& headers) {
  Fetched out;
  CURL* easy = curl_easy_init();
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, detail);
  if (!range.empty()) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  if (head) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  curl_slist* list = nullptr;
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  if (list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &out);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* arg) {
    auto* fetched = static_cast<Fetched*>(arg);
    const std::string line(data, size * count);
    for (auto [name, value] : {std::pair<std::string, std::string*>{"Content-Range: ", &fetched->contentRange},
                               {"Retry-After: ", &fetched->retryAfter},
                               {"Content-Type: ", &fetched->contentType},
                               {"ETag: ", &fetched->etag},
                               {"Last-Modified: ", &fetched->lastModified}})
      if (line.compare(0, name.size(), name) == 0)
        *value = line.substr(name.size(), line.find_last_not_of("\r\n") + 1 - name.size());
    return size * count;
  });
  const CURLcode code = curl_easy_perform(easy);
  if (code != CURLE_OK) out.error = detail[0] ? detail : curl_easy_strerror(code);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(easy);
  curl_slist_free_all(list);
  return out;
}

CScratch::CScratch() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zent-http-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  root_ = pattern;
}

CScratch::~CScratch() {
  for (const auto& [name, value] : saved_) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void CScratch::Set(const char* name, const std::string& value) {
  if (!saved_.count(name)) {
    const char* before = std::getenv(name);
    saved_[name] = before ? std::optional<std::string>(before) : std::nullopt;
  }
  ::setenv(name, value.c_str(), 1);
}

std::filesystem::path CScratch::UseAsTmp(const std::string& name) {
  const std::filesystem::path tmp = root_ / name;
  std::filesystem::create_directories(tmp);
  Set("TMPDIR", tmp.string());
  return tmp;
}

void CScratch::WriteSettings(const std::string& ini) {
  const std::filesystem::path folder = root_ / "xdg" / "corbelix" / "zentocx3";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "zentocx.ini") << ini;
  Set("XDG_CONFIG_DIRS", (root_ / "xdg").string());
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace httptest
