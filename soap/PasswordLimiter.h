// Slows the answers to wrong passwords, so that guessing the password takes
// years instead of minutes.
#pragma once

#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <map>
#include <string>

/// One per server host, shared by its workers. Loopback clients cannot be
/// told apart, so the limit is one for the whole service: a burst of wrong
/// answers leaves at once (a page with a stale setting), after that about
/// `perSecond` a second. An answer that must wait is handed over with its
/// socket, and a thread of the limiter's own sends it when it is due and
/// closes the connection: no worker waits for it. When `maxPending` answers
/// wait, further wrong-password connections get no answer at all.
/// Answers to the right password never pass through here.
/// Any thread may call Judge, Hold and Stop; `mutex_` guards everything below it.
class CPasswordLimiter {
 public:
  using Clock = boost::chrono::steady_clock;

  struct Options {
    double perSecond = 10;
    unsigned burst = 5;
    size_t maxPending = 256;
  };

  enum class Verdict {
    kNow,   // answer as usual
    kHold,  // hand the answer to Hold with this due time
    kDrop,  // close the connection without an answer
  };
  struct Ticket {
    Verdict verdict = Verdict::kNow;
    Clock::time_point due;
  };

  explicit CPasswordLimiter(const Options& options);
  CPasswordLimiter(const CPasswordLimiter&) = delete;
  CPasswordLimiter& operator=(const CPasswordLimiter&) = delete;
  ~CPasswordLimiter();

  /// A wrong password was just given.
  Ticket Judge();
  /// Takes `socket` (closed here in every case) and the answer for a kHold
  /// ticket; `answer` empty gives up the place without sending.
  void Hold(int socket, std::string answer, Clock::time_point due);
  /// Closes every held connection unanswered and ends the thread; tickets
  /// judged meanwhile are kDrop.
  void Stop();

 private:
  void Run();
  static void SendAndClose(int socket, const std::string& answer);

  const Options options_;
  const Clock::duration interval_;
  boost::mutex mutex_;
  boost::condition_variable wake_;
  Clock::time_point nextFree_;  // when the next answer's slot begins
  size_t pending_ = 0;          // tickets on hold, handed over or not yet
  std::multimap<Clock::time_point, std::pair<int, std::string>> held_;
  bool engaged_ = false;
  bool stopped_ = false;
  bool threadStarted_ = false;
  boost::thread thread_;
};
