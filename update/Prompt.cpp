#include "update/Prompt.h"

#include <condition_variable>
#include <mutex>

#include "platform/Module.h"
#include "resources/DialogTemplate.h"
#include "update/PromptModule.h"

namespace {

// The toolkit is one per process: the prompt holding the desktop is the only
// thread calling into it. The same lock guards every prompt's flags.
std::mutex gPromptLock;
std::condition_variable gPromptChanged;
bool gDesktopBusy = false;  // guarded by gPromptLock

using Lock = std::unique_lock<std::mutex>;

// Loaded once and kept: the toolkit holds threads' state and a desktop
// connection that must outlive every prompt. Requires gPromptLock.
const PromptModule* LoadPromptModule() {
  static platform::CLibrary* library = nullptr;
  static const PromptModule* module = nullptr;
  if (!library) {
    library = new platform::CLibrary(platform::GetModuleFolder() + "/zentprompt.so");
    const auto entry = library->Get<const PromptModule* (*)()>("ZentPromptModule");
    const PromptModule* found = entry ? entry() : nullptr;
    if (found && found->version == PromptModule::kVersion) module = found;
  }
  return module;
}

}  // namespace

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
  if (looping_) module_->Wake();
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
  const PromptModule* module;
  {
    Lock lock(gPromptLock);
    gPromptChanged.wait(lock, [this] { return !gDesktopBusy || closeRequested_; });
    if (closeRequested_) {
      done_ = true;
      gPromptChanged.notify_all();
      return;
    }
    gDesktopBusy = true;
    module = module_ = LoadPromptModule();
  }
  const auto leave = [this] {
    Lock lock(gPromptLock);
    gDesktopBusy = false;
    looping_ = false;
    view_.open = false;
    done_ = true;
    gPromptChanged.notify_all();
  };

  void* dialog = nullptr;
  const bool entered = module && module->Enter();
  if (entered) dialog = module->Create(owner_, description_.data(), description_.size(), static_cast<int32_t>(tickPeriod_.count()));
  if (!dialog) {
    if (entered) module->Leave();
    leave();
    owner_->PromptUnavailable();
    return;
  }
  for (;;) {
    {
      Lock lock(gPromptLock);
      module->Look(dialog, &view_);
      looping_ = true;
      if (closeRequested_) break;
    }
    module->Wait();
  }
  module->Destroy(dialog);
  module->Leave();
  leave();
}
