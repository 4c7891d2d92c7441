#include "EventQueue.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "platform/Mutex.h"
#include "zentstream/phases.h"

namespace p2pcore {

void CEventQueue::Push(Event event) {
  platform::CMutexLock lock(mutex_);
  if (stopped_) return;
  // Events come from the loops' callbacks, where nothing may throw: one
  // that finds no memory is lost.
  try {
    queue_.push_back(std::move(event));
  } catch (const std::bad_alloc&) {
    return;
  }
  Schedule(lock);
}

void CEventQueue::Post(uint32_t event, uintptr_t arg1, uintptr_t arg2) { Push(Event{event, arg1, arg2, {}}); }

void CEventQueue::PostText(std::string text) { Push(Event{zentcore::kEventPlayerText, 0, 0, std::move(text)}); }

void CEventQueue::PostFigures(std::string text) { Push(Event{zentcore::kEventText, 0, 0, std::move(text)}); }

void CBufferReport::Received(uint64_t total) {
  const int percent = target_ == 0 ? 100 : static_cast<int>(std::min<uint64_t>(100, total * 100 / target_));
  if (percent == last_ || (percent < 100 && percent < last_ + 10)) return;
  last_ = percent;
  events_.Post(zentcore::kEventPhase, enginephase::kPhaseBuffer, static_cast<uintptr_t>(percent));
}

void CEventQueue::Schedule(platform::CMutexLock& lock) {
  if (scheduled_ || stopped_ || queue_.empty()) return;
  scheduled_ = true;
  lock.Unlock();
  try {
    dispatcher_.Ready(shared_from_this());
  } catch (const std::bad_alloc&) {
    lock.Lock();
    scheduled_ = false;  // the next event tries again
  }
}

void CEventQueue::Open() {
  platform::CMutexLock lock(mutex_);
  if (open_) return;
  open_ = true;
  if (scheduled_) {
    // Waiting for its open time: the event thread looks again now.
    lock.Unlock();
    dispatcher_.Ready(nullptr);
    return;
  }
  Schedule(lock);
}

void CEventQueue::OpenAt(Clock::time_point at) {
  platform::CMutexLock lock(mutex_);
  openAt_ = at;
  Schedule(lock);
}

void CEventQueue::Stop() {
  platform::CMutexLock lock(mutex_);
  stopped_ = true;
  queue_.clear();
}

CEventQueue::Clock::time_point CEventQueue::DeliverOne() {
  platform::CMutexLock lock(mutex_);
  if (stopped_ || queue_.empty()) {
    scheduled_ = false;
    return Clock::time_point::max();
  }
  if (!open_) {
    if (openAt_ == Clock::time_point::max()) {
      scheduled_ = false;  // parked: Open or OpenAt hands it over again
      return Clock::time_point::max();
    }
    if (Clock::now() < openAt_) return openAt_;
    open_ = true;
  }
  Event event = std::move(queue_.front());
  queue_.pop_front();
  // The host is called unlocked: it may call back into the instance, and
  // Stop must be able to come in meanwhile.
  lock.Unlock();
  uintptr_t arg1 = event.arg1, arg2 = event.arg2;
  if (event.code == zentcore::kEventPlayerText) {
    arg1 = reinterpret_cast<uintptr_t>(&event.text);
  } else if (event.code == zentcore::kEventText) {
    arg1 = reinterpret_cast<uintptr_t>(event.text.c_str());
    arg2 = event.text.size();
  }
  // The host's to handle; whatever escapes it loses this event alone.
  try {
    notify_->NotifyCoreEvent(event.code, arg1, arg2, 0, streamId_);
  } catch (...) {
  }
  lock.Lock();
  if (stopped_ || queue_.empty()) {
    scheduled_ = false;
    return Clock::time_point::max();
  }
  return Clock::time_point::min();  // more to deliver: its turn comes again
}

bool CEventDispatcher::Ensure() {
  platform::CMutexLock lock(mutex_);
  if (thread_.joinable()) return !quit_;
  try {
    thread_ = std::thread(&CEventDispatcher::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CEventDispatcher::Ready(std::shared_ptr<CEventQueue> queue) {
  {
    platform::CMutexLock lock(mutex_);
    if (queue) ready_.push_back(std::move(queue));
  }
  wake_.notify_one();
}

void CEventDispatcher::Quit() {
  {
    platform::CMutexLock lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  platform::CMutexLock lock(mutex_);
  ready_.clear();
  waiting_.clear();
}

void CEventDispatcher::Run() {
  pthread_setname_np(pthread_self(), "p2pcore-events");
  using Clock = CEventQueue::Clock;
  platform::CMutexLock lock(mutex_);
  for (;;) {
    if (quit_) return;
    // Queues whose open time came (or that were opened) take their turn.
    const auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      bool open = false;
      {
        platform::CMutexLock q(it->second->mutex_);
        open = it->second->open_ || it->second->stopped_;
      }
      if (open || now >= it->first) {
        ready_.push_back(std::move(it->second));
        it = waiting_.erase(it);
      } else {
        next = std::min(next, it->first);
        ++it;
      }
    }
    if (ready_.empty()) {
      if (next == Clock::time_point::max())
        wake_.wait(lock.Native());
      else
        wake_.wait_until(lock.Native(), next);
      continue;
    }
    std::shared_ptr<CEventQueue> queue = std::move(ready_.front());
    ready_.pop_front();
    lock.Unlock();
    const Clock::time_point again = queue->DeliverOne();
    lock.Lock();
    try {
      if (again == Clock::time_point::min())
        ready_.push_back(std::move(queue));
      else if (again != Clock::time_point::max())
        waiting_.emplace_back(again, std::move(queue));
    } catch (const std::bad_alloc&) {
      // A queue that cannot wait its turn ends its stream's events; the
      // thread goes on for the others.
      lock.Unlock();
      queue->Stop();
      lock.Lock();
    }
  }
}

}  // namespace p2pcore
