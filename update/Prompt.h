// The update prompt as the updater sees it: a thread of its own showing the
// asking dialog, and the rules for what the dialog shows.
#pragma once

#include <boost/thread/thread.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>

#include "platform/Mutex.h"

enum class DialogPhase;

/// What the prompt asks of the updater. Called on the prompt thread while
/// the dialog is up, so implementations take their own lock.
class IPromptOwner {
 public:
  /// 1 on Update, 0 on Cancel.
  virtual void SetAnswer(int answer) = 0;
  /// Downloaded share of the package, 0 to 1.
  virtual double GetProgress() = 0;
  /// Refreshes the download task, when there is one and the answer is 1.
  virtual void RefreshDownload() = 0;
  /// The task's download speed in bytes per second, 0 without a task.
  virtual uint32_t DownloadSpeed() = 0;
  /// The dialog could not be created: whoever waits for an answer goes on
  /// with the one it has.
  virtual void PromptUnavailable() = 0;

 protected:
  ~IPromptOwner() = default;
};

/// The speed line for a download of `bytesPerSecond`: its bits per second
/// as an unsigned 32-bit value, in b/s, kb/s, mb/s or gb/s.
std::string SpeedText(uint32_t bytesPerSecond);
/// The progress bar's position for a downloaded share: whole percent,
/// truncated, 0 to 100.
int ProgressPosition(double progress);

/// One asking: made by the updater's run thread for each run that asks, and
/// dropped after Join. Start and Join belong to the thread that made it;
/// Close and Look may come from any thread. The dialog runs in a process of
/// its own (zentstream-prompt beside the executable): the desktop's failures
/// (an X server that goes away, a window killed, a display that never
/// answers) end that process, never the service. The prompt thread starts
/// it, relays between it and the owner, and reaps it.
class CPrompt {
 public:
  /// What the dialog shows, for diagnostics and tests.
  struct View {
    bool open = false;  // the dialog is up
    DialogPhase phase;
    int position = 0;
    std::string speedText;
  };

  CPrompt(IPromptOwner* owner, std::u16string description,
          std::chrono::milliseconds tickPeriod = std::chrono::milliseconds(1000));
  CPrompt(const CPrompt&) = delete;
  CPrompt& operator=(const CPrompt&) = delete;
  ~CPrompt();

  /// Starts the prompt thread; false when it cannot be made.
  bool Start();
  /// Hands the close to the dialog and waits until it is gone and the
  /// prompt thread is leaving; a dialog that does not go within a second or
  /// two is killed. Does nothing once closed or never started.
  void Close();
  /// Waits for the prompt thread to end.
  void Join();
  View Look();

 private:
  void Main();
  void Handle(const std::string& line, int channel, bool* opened);

  IPromptOwner* const owner_;
  const std::u16string description_;
  const std::chrono::milliseconds tickPeriod_;
  boost::thread thread_;
  platform::CMutex mutex_;
  std::condition_variable changed_;
  bool started_ GUARDED_BY(mutex_) = false;
  bool closeRequested_ GUARDED_BY(mutex_) = false;
  bool done_ GUARDED_BY(mutex_) = false;
  int channel_ GUARDED_BY(mutex_) = -1;  // the service's end while the process runs
  View view_ GUARDED_BY(mutex_);
};
