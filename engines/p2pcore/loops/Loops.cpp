#include "Loops.h"

#include <event2/event.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "LoopTransfer.h"
#include "platform/Descriptors.h"
#include "platform/Mutex.h"

namespace p2pcore {
namespace {

// What one base takes: its epoll descriptor, the signal pair libevent makes
// for every base, and the loop's eventfd; with a few to spare for the
// stream that asked.
constexpr int kLoopDescriptors = 8;
// The pool's size when the system does not say how many cores it has.
constexpr unsigned kDefaultLoops = 4;
// A loop's stack. What runs there (libevent, curl, its TLS and inflate
// library, our callbacks) keeps its big state on the heap and needs a few
// tens of KiB; the default of 8 MiB is address space that a limit on it
// (as some desktops and containers set) would lose to every loop.
constexpr size_t kLoopStackBytes = 1u << 20;

}  // namespace

timeval ToTimeval(std::chrono::steady_clock::duration after) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(after).count();
  const long long clamped = us < 0 ? 0 : us;
  return timeval{static_cast<time_t>(clamped / 1000000), static_cast<suseconds_t>(clamped % 1000000)};
}

std::shared_ptr<CLoop> CLoop::Make() {
  if (!platform::DescriptorsAvailable(kLoopDescriptors)) return nullptr;
  std::shared_ptr<CLoop> loop(new (std::nothrow) CLoop);
  if (!loop) return nullptr;
  loop->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wakeFd_ < 0) return nullptr;
  loop->base_ = event_base_new();
  if (!loop->base_) return nullptr;
  loop->wake_ = event_new(loop->base_, loop->wakeFd_, EV_READ | EV_PERSIST, &CLoop::OnWake, loop.get());
  if (!loop->wake_ || event_add(loop->wake_, nullptr) != 0) return nullptr;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return nullptr;
  const bool started = pthread_attr_setstacksize(&attr, kLoopStackBytes) == 0 &&
                       pthread_create(&loop->thread_, &attr, &CLoop::Run, loop.get()) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return nullptr;
  loop->started_ = true;
  return loop;
}

CLoop::~CLoop() {
  Quit();
  if (started_ && !joined_) {
    if (OnLoop())
      pthread_detach(thread_);
    else
      pthread_join(thread_, nullptr);
  }
  if (wake_) event_free(wake_);
  if (base_) event_base_free(base_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool CLoop::Post(std::function<void()> task) {
  bool wake = false;
  try {
    platform::CMutexLock lock(mutex_);
    if (quitting_) return false;
    tasks_.push_back(std::move(task));
    wake = !woken_;
    woken_ = true;
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (wake) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  return true;
}

bool CLoop::Call(const std::function<void()>& task) {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false, ran = false;
  const bool queued = Post([&] {
    // A task that throws still ends the wait, as one that did not run.
    bool finished = false;
    try {
      task();
      finished = true;
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(mutex);
    ran = finished;
    done = true;
    cv.notify_one();
  });
  if (!queued) return false;
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return done; });
  return ran;
}

void CLoop::Quit() {
  {
    platform::CMutexLock lock(mutex_);
    if (quitting_) return;
    quitting_ = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void CLoop::Join() {
  if (started_ && !joined_ && !OnLoop()) {
    pthread_join(thread_, nullptr);
    joined_ = true;
  }
}

void CLoop::OnWake(int fd, short, void* arg) {
  auto* self = static_cast<CLoop*>(arg);
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
  std::deque<std::function<void()>> tasks;
  bool quitting = false;
  {
    platform::CMutexLock lock(self->mutex_);
    tasks.swap(self->tasks_);
    self->woken_ = false;
    quitting = self->quitting_;
  }
  for (auto& task : tasks) {
    // A task that cannot get memory fails its own stream, never the loop.
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // what it holds goes on this thread
  }
  if (quitting) event_base_loopbreak(self->base_);
}

void* CLoop::Run(void* arg) {
  static_cast<CLoop*>(arg)->Loop();
  return nullptr;
}

void CLoop::Loop() {
  pthread_setname_np(pthread_self(), "p2pcore-loop");
  // libevent writes to players without MSG_NOSIGNAL: a player gone in the
  // middle of a write must fail that write, not end the host's process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  event_base_dispatch(base_);
  // Tasks queued after the last wake-up still run: they free what they hold.
  OnWake(wakeFd_, 0, this);
  multi_.reset();  // its events are on the base
}

CCurlMulti* CLoop::Multi() {
  if (!multi_) multi_ = CCurlMulti::Make(base_);
  return multi_.get();
}

void CLoop::ReleaseMulti() {
  if (multi_ && multi_->Idle()) multi_.reset();
}

CLoop* CLoops::Acquire() {
  static const unsigned most = std::max(1u, std::thread::hardware_concurrency() ? std::thread::hardware_concurrency()
                                                                                 : kDefaultLoops);
  platform::CMutexLock lock(mutex_);
  auto least = std::min_element(loops_.begin(), loops_.end(),
                                [](const auto& a, const auto& b) { return a->Load() < b->Load(); });
  if ((least == loops_.end() || (*least)->Load() > 0) && loops_.size() < most) {
    try {
      if (auto loop = CLoop::Make()) {
        loops_.push_back(loop);
        least = std::prev(loops_.end());
      }
    } catch (const std::bad_alloc&) {
    }
  }
  if (least == loops_.end()) return nullptr;
  ++(*least)->Load();
  return least->get();
}

void CLoops::Quit() {
  std::vector<std::shared_ptr<CLoop>> loops;
  {
    platform::CMutexLock lock(mutex_);
    loops.swap(loops_);
  }
  for (auto& loop : loops) loop->Quit();
  // A loop's last tasks may still post to another (a download's end wakes
  // its players' loop): none goes before every thread has left.
  for (auto& loop : loops) loop->Join();
  loops.clear();
}

}  // namespace p2pcore
