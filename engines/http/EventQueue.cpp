#include "EventQueue.h"

namespace httpengine {

void CEventQueue::Post(uint32_t event, uintptr_t arg1, uintptr_t arg2) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    queue_.push_back(Event{event, arg1, arg2, {}});
  }
  wake_.notify_one();
}

void CEventQueue::PostText(std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    queue_.push_back(Event{zentcore::kEventPlayerText, 0, 0, std::move(text)});
  }
  wake_.notify_one();
}

void CEventQueue::Open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) return;
    open_ = true;
  }
  wake_.notify_one();
}

void CEventQueue::OpenAt(Clock::time_point at) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    openAt_ = at;
  }
  wake_.notify_one();
}

void CEventQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    queue_.clear();
  }
  wake_.notify_one();
}

void CEventQueue::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const bool ready = open_ || Clock::now() >= openAt_;
    if (stopped_) return;
    if (queue_.empty() || !ready) {
      if (!ready && openAt_ != Clock::time_point::max())
        wake_.wait_until(lock, openAt_);
      else
        wake_.wait(lock);
      continue;
    }
    open_ = true;
    Event event = std::move(queue_.front());
    queue_.pop_front();
    // The host is called unlocked: it may call back into the instance, and
    // Stop must be able to come in meanwhile.
    lock.unlock();
    const uintptr_t arg1 =
        event.code == zentcore::kEventPlayerText ? reinterpret_cast<uintptr_t>(&event.text) : event.arg1;
    notify_->NotifyCoreEvent(event.code, arg1, event.arg2, 0, streamId_);
    lock.lock();
  }
}

}  // namespace httpengine
