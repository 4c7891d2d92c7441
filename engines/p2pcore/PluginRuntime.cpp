#include "PluginRuntime.h"

#include <vector>

#include "Session.h"
#include "platform/Curl.h"
#include "platform/Mutex.h"

namespace p2pcore {
namespace {

// Constructed before the runtime object, so they outlive the holds it
// releases at unload.
platform::CMutex g_curlMutex;      // serialises curl's global init and cleanup
std::weak_ptr<void> g_curl GUARDED_BY(g_curlMutex);
// While the VOD client service runs, the first hold is kept until it stops,
// so that downloads do not each set curl up anew. Not made at the service's
// start: curl's set-up (its TLS library's above all) costs an idle service
// over a MiB of resident memory.
bool g_service GUARDED_BY(g_curlMutex) = false;
std::shared_ptr<void> g_pinned GUARDED_BY(g_curlMutex);

struct CurlGlobal {
  CurlGlobal() {
    if (const platform::CurlApi* curl = platform::Curl()) curl->global_init(CURL_GLOBAL_DEFAULT);
  }
  ~CurlGlobal() {
    platform::CMutexLock lock(g_curlMutex);
    if (const platform::CurlApi* curl = platform::Curl()) curl->global_cleanup();
  }
};

}  // namespace

std::shared_ptr<void> HoldCurl() {
  platform::CMutexLock lock(g_curlMutex);
  std::shared_ptr<void> held = g_curl.lock();
  if (!held) {
    held = std::make_shared<CurlGlobal>();
    g_curl = held;
  }
  if (g_service && !g_pinned) g_pinned = held;
  return held;
}

CPluginRuntime& CPluginRuntime::Get() {
  static CPluginRuntime runtime;
  return runtime;
}

CPluginRuntime::~CPluginRuntime() {
  std::vector<std::shared_ptr<CSession>> alive;
  std::list<Thread> threads;
  {
    platform::CMutexLock lock(mutex_);
    for (const auto& [key, weak] : sessions_)
      if (auto session = weak.lock()) alive.push_back(std::move(session));
    sessions_.clear();
    threads.swap(threads_);
  }
  // A process that ends without releasing its streams leaves no folder.
  for (const auto& session : alive) {
    session->Stop();
    session->RemoveFolder();
  }
  alive.clear();
  for (Thread& t : threads)
    if (t.thread.joinable()) t.thread.join();
  // The sources are gone: nothing posts to the loops any more; what the
  // loops still hold (play servers of stopped streams) goes with them.
  loops_.Quit();
  events_.Quit();
}

void CPluginRuntime::ReapLocked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (*it->done) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void CPluginRuntime::Spawn(std::function<void()> body) {
  platform::CMutexLock lock(mutex_);
  ReapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done]() mutable {
    // A resource failure fails the stream the body serves, never the process.
    try {
      body();
    } catch (...) {
    }
    body = nullptr;  // what the body holds (its session) goes before the thread counts as done
    *done = true;
  });
  threads_.push_back(Thread{std::move(thread), std::move(done)});
}

bool CPluginRuntime::TakeMemory(uint64_t bytes, uint64_t budget) {
  uint64_t used = memory_;
  do {
    if (bytes > budget || used > budget - bytes) return false;
  } while (!memory_.compare_exchange_weak(used, used + bytes));
  return true;
}

void CPluginRuntime::Track(const std::shared_ptr<CSession>& session) {
  platform::CMutexLock lock(mutex_);
  sessions_[session.get()] = session;
}

void CPluginRuntime::Forget(const CSession* session) {
  platform::CMutexLock lock(mutex_);
  sessions_.erase(session);
}

}  // namespace p2pcore

namespace p2pcore {

void CPluginRuntime::HoldService(bool hold) {
  std::shared_ptr<void> released;  // cleaned up outside the lock, which the clean-up takes
  platform::CMutexLock lock(g_curlMutex);
  g_service = hold;
  if (!hold) released.swap(g_pinned);
}

}  // namespace p2pcore
