// The update prompt as the updater sees it: a thread of its own showing the
// asking dialog, and the rules for what the dialog shows.
#pragma once

#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdint>
#include <string>

enum class DialogPhase;
struct PromptModule;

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
/// Close and Look may come from any thread. The prompt thread owns every
/// toolkit call and the dialog, which it destroys exactly once. One dialog
/// is up at a time in the process: a second prompt waits for the first.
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
  /// Hands the close to the prompt thread and waits until the dialog is gone
  /// and the thread is leaving. Does nothing once closed or never started.
  void Close();
  /// Waits for the prompt thread to end.
  void Join();
  View Look();

 private:
  void Main();

  IPromptOwner* const owner_;
  const PromptModule* module_ = nullptr;  // set by the prompt thread before looping_
  const std::u16string description_;
  const std::chrono::milliseconds tickPeriod_;
  boost::thread thread_;
  // Guarded by the process-wide prompt lock, shared with the other prompts.
  bool started_ = false;
  bool closeRequested_ = false;
  bool looping_ = false;
  bool done_ = false;
  View view_;
};
