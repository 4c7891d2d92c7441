#include "update/Prompt.h"

#include <FL/Fl.H>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/Desktop.h"
#include "update/SetupAskDlg.h"

namespace {

// The toolkit is one per process: the prompt holding the desktop is the only
// thread calling into it. The same lock guards every prompt's flags.
std::mutex gPromptLock;
std::condition_variable gPromptChanged;
bool gDesktopBusy = false;  // guarded by gPromptLock

using Lock = std::unique_lock<std::mutex>;

}  // namespace

std::string SpeedText(uint32_t bytesPerSecond) {
  const uint32_t v = bytesPerSecond * 8u;  // wraps like the 32-bit value it is
  char text[32];
  if (v < 1024u)
    std::snprintf(text, sizeof text, "%d b/s", static_cast<int>(v));
  else if (v < 1048576u)
    std::snprintf(text, sizeof text, "%.02f kb/s", v / 1024.0);
  else if (v < 1073741824u)
    std::snprintf(text, sizeof text, "%.02f mb/s", v / 1048576.0);
  else
    std::snprintf(text, sizeof text, "%.02f gb/s", v / 1073741824.0);
  return text;
}

int ProgressPosition(double progress) {
  const double percent = progress * 100.0;
  if (!(percent > 0.0)) return 0;  // also NaN
  if (percent >= 100.0) return 100;
  return static_cast<int>(percent);
}

CPrompt::CPrompt(IPromptOwner* owner, std::u16string description, std::chrono::milliseconds tickPeriod)
    : owner_(owner), description_(std::move(description)), tickPeriod_(tickPeriod) {
  view_.phase = DialogPhase::Prompt;
}

CPrompt::~CPrompt() {
  Close();
  Join();
}

bool CPrompt::Start() {
  Lock lock(gPromptLock);
  if (started_) return true;
  try {
    thread_ = boost::thread([this] { Main(); });
  } catch (...) {
    return false;
  }
  started_ = true;
  return true;
}

void CPrompt::Close() {
  Lock lock(gPromptLock);
  if (!started_) return;
  closeRequested_ = true;
  // Wakes the prompt thread out of the toolkit's wait; a prompt still
  // waiting for the desktop sees the flag on the notification.
  if (looping_) Fl::awake(static_cast<void*>(nullptr));
  gPromptChanged.notify_all();
  gPromptChanged.wait(lock, [this] { return done_; });
}

void CPrompt::Join() {
  if (thread_.joinable()) thread_.join();
}

CPrompt::View CPrompt::Look() {
  Lock lock(gPromptLock);
  return view_;
}

void CPrompt::Main() {
  {
    Lock lock(gPromptLock);
    gPromptChanged.wait(lock, [this] { return !gDesktopBusy || closeRequested_; });
    if (closeRequested_) {
      done_ = true;
      gPromptChanged.notify_all();
      return;
    }
    gDesktopBusy = true;
  }
  const auto leave = [this] {
    Lock lock(gPromptLock);
    gDesktopBusy = false;
    looping_ = false;
    view_.open = false;
    done_ = true;
    gPromptChanged.notify_all();
  };

  // The first lock sets up the toolkit's wake-up channel that Close uses.
  Fl::lock();
  std::unique_ptr<CSetupAskDlg> dialog;
  if (platform::OpenDesktop()) dialog = CSetupAskDlg::Create(owner_, description_, tickPeriod_);
  if (!dialog) {
    Fl::unlock();
    leave();
    owner_->PromptUnavailable();
    return;
  }
  dialog->InitDialog();
  Fl::flush();
  const auto publish = [this, &dialog](Lock&) {
    view_.open = dialog->shown();
    view_.phase = dialog->Phase();
    view_.position = dialog->Position();
    view_.speedText = dialog->SpeedLine();
  };
  for (;;) {
    {
      Lock lock(gPromptLock);
      publish(lock);
      looping_ = true;
      if (closeRequested_) break;
    }
    Fl::wait();
  }
  dialog.reset();
  Fl::flush();
  Fl::unlock();
  leave();
}
