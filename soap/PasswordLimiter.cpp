/*
 * Spaces out the answers to wrong passwords on a schedule of evenly spaced slots. Judge books a
 * slot and says whether the answer goes now, waits or is dropped; for a waiting one the caller
 * passes socket and answer to Hold, which queues them by due time. The first Hold starts the
 * thread in Run, which sends each answer when due. Stop ends that thread and resets the flags so
 * that the object can be used again.
 */
#include "soap/PasswordLimiter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "platform/ServiceLog.h"
#include "platform/TraceLog.h"

// The floor of 0.001 keeps a zero or negative rate from breaking the division; the interval is
// then 1000 seconds.
CPasswordLimiter::CPasswordLimiter(const Options& options)
    : options_(options),
      interval_(boost::chrono::duration_cast<Clock::duration>(
          boost::chrono::duration<double>(1.0 / std::max(options.perSecond, 1e-3)))),
      nextFree_(Clock::now()) {}

CPasswordLimiter::~CPasswordLimiter() { Stop(); }

CPasswordLimiter::Ticket CPasswordLimiter::Judge() {
  const Clock::time_point now = Clock::now();
  boost::lock_guard<boost::mutex> lock(mutex_);
  if (stopped_) return {Verdict::kDrop, now};
  // Each answer takes one interval of the schedule; the burst is how far the
  // schedule may run ahead of the clock before answers wait for it.
  const Clock::time_point start = std::max(nextFree_, now);
  // With 10 a second and a burst of 5, the interval is 100 ms. Five answers at one moment get
  // starts of 0 to 400 ms, all due at once; the sixth starts at 500 ms and is due at 500 - 400 =
  // 100 ms.
  const Clock::time_point due = std::max(now, start - interval_ * static_cast<int>(std::max(options_.burst, 1u) - 1));
  if (due <= now) {
    nextFree_ = start + interval_;
    return {Verdict::kNow, now};
  }
  // A dropped connection books no slot, so it does not delay later answers.
  if (pending_ >= options_.maxPending) return {Verdict::kDrop, now};
  nextFree_ = start + interval_;
  ++pending_;
  if (!engaged_) {
    engaged_ = true;
    ServiceLog("Wrong passwords come fast: their answers are slowed");
  }
  return {Verdict::kHold, due};
}

void CPasswordLimiter::Hold(int socket, std::string answer, Clock::time_point due) {
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (!stopped_ && !answer.empty()) {
      held_.emplace(due, std::make_pair(socket, std::move(answer)));
      if (!threadStarted_) {
        threadStarted_ = true;
        thread_ = boost::thread([this] { Run(); });
      }
      // The new answer may be due before the one the thread is sleeping for.
      wake_.notify_one();
      return;
    }
    if (pending_ > 0) --pending_;
  }
  ::close(socket);
}

void CPasswordLimiter::SendAndClose(int socket, const std::string& answer) {
  // Answers are small and the socket's buffer empty: what does not go at
  // once is not waited for.
  ::send(socket, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(socket, SHUT_WR);
  ::close(socket);
}

void CPasswordLimiter::Run() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  while (!stopped_) {
    const Clock::time_point now = Clock::now();
    if (!held_.empty() && held_.begin()->first <= now) {
      auto item = std::move(held_.begin()->second);
      held_.erase(held_.begin());
      --pending_;
      // The item has left the queue, so Stop cannot close its socket a second time, and Judge and
      // Hold need not wait for the send.
      lock.unlock();
      SendAndClose(item.first, item.second);
      lock.lock();
      continue;
    }
    if (held_.empty() && engaged_ && pending_ == 0 && nextFree_ <= now) {
      engaged_ = false;
      ServiceLog("Wrong passwords calmed down: answers at full speed again");
    }
    if (!held_.empty())
      wake_.wait_until(lock, held_.begin()->first);
    else if (engaged_ && pending_ == 0)
      wake_.wait_until(lock, nextFree_);
    else
      wake_.wait(lock);
  }
}

void CPasswordLimiter::Stop() {
  std::multimap<Clock::time_point, std::pair<int, std::string>> held;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    stopped_ = true;
    held.swap(held_);
    pending_ = 0;
    wake_.notify_all();
  }
  // Joined without the mutex, which Run needs in order to see `stopped_` and return.
  if (thread_.joinable()) thread_.join();
  for (auto& item : held) ::close(item.second.first);
  // A server host that runs again limits afresh.
  boost::lock_guard<boost::mutex> lock(mutex_);
  stopped_ = false;
  threadStarted_ = false;
  engaged_ = false;
}
