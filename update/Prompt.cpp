#include "update/Prompt.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "platform/CodePage.h"
#include "platform/LineChannel.h"
#include "platform/Module.h"
#include "platform/Process.h"
#include "resources/DialogTemplate.h"

namespace {

using Lock = platform::CMutexLock;

constexpr int kPollMs = 100;           // how often the relay looks at a close request
constexpr int kCloseGraceMs = 2000;    // how long a closed dialog may take to go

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
  Lock lock(mutex_);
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
  Lock lock(mutex_);
  if (!started_) return;
  if (!closeRequested_) {
    closeRequested_ = true;
    if (channel_ >= 0) platform::SendText(channel_, "close\n");
  }
  while (!done_) changed_.wait(lock.Native());
}

void CPrompt::Join() {
  if (thread_.joinable()) thread_.join();
}

CPrompt::View CPrompt::Look() {
  Lock lock(mutex_);
  return view_;
}

void CPrompt::Handle(const std::string& line, int channel, bool* opened) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "open") {
    *opened = true;
    Lock lock(mutex_);
    view_.open = true;
  } else if (word == "answer") {
    int answer = -1;
    if (in >> answer && (answer == 0 || answer == 1)) owner_->SetAnswer(answer);
  } else if (word == "tick") {
    owner_->RefreshDownload();
    const uint32_t speed = owner_->DownloadSpeed();
    const double progress = owner_->GetProgress();
    // A decimal point whatever the service's locale: the dialog reads it so.
    std::ostringstream reply;
    reply.imbue(std::locale::classic());
    reply.precision(17);
    reply << "download " << speed << ' ' << progress << '\n';
    Lock lock(mutex_);  // Close writes to the same socket
    platform::SendText(channel, reply.str());
  } else if (word == "view") {
    int phase = 0, position = 0;
    if (!(in >> phase >> position)) return;
    std::string text;
    std::getline(in >> std::ws, text);
    Lock lock(mutex_);
    view_.phase = phase == 1 ? DialogPhase::Progress : DialogPhase::Prompt;
    view_.position = position;
    view_.speedText = text;
  }
}

void CPrompt::Main() {
  platform::CChildProcess child;
  bool opened = false;
  const bool started =
      child.Start(platform::GetModuleFolder() + "/zentstream-prompt", {std::to_string(tickPeriod_.count())});
  if (started) {
    // A dialog process that stops reading must not hold a send, and with it
    // Close, for ever.
    platform::SetSendLimit(child.Channel(), kCloseGraceMs);
    // Hexadecimal keeps the text on one line, whatever it holds.
    static const char kHex[] = "0123456789abcdef";
    std::string line = "description ";
    // The dialog takes lines up to 1 MiB; a longer one would leave nobody
    // asked. 128 Ki units are at most 384 KiB of UTF-8, 768 KiB in hex.
    std::u16string shown = description_.substr(0, 131072);
    if (!shown.empty() && shown.back() >= 0xD800 && shown.back() <= 0xDBFF) shown.pop_back();
    for (unsigned char c : platform::WideToUtf8(shown)) {
      line += kHex[c >> 4];
      line += kHex[c & 15];
    }
    platform::SendText(child.Channel(), line + "\n");
    {
      Lock lock(mutex_);
      if (closeRequested_) platform::SendText(child.Channel(), "close\n");
      channel_ = child.Channel();
    }
    platform::CLineChannel channel(child.Channel());
    std::chrono::steady_clock::time_point closeDeadline{};
    for (;;) {
      {
        Lock lock(mutex_);
        if (closeRequested_) {
          const auto now = std::chrono::steady_clock::now();
          if (closeDeadline == std::chrono::steady_clock::time_point{})
            closeDeadline = now + std::chrono::milliseconds(kCloseGraceMs);
          else if (now >= closeDeadline)
            break;
        }
      }
      if (!channel.Wait(kPollMs)) continue;
      std::vector<std::string> lines;
      const bool more = channel.Read(&lines);
      for (const std::string& line : lines) Handle(line, child.Channel(), &opened);
      if (!more) break;
    }
    child.Kill();  // a no-op for one that has ended; a hung one goes now
    child.Wait();
  }
  bool closed;
  {
    Lock lock(mutex_);
    channel_ = -1;
    view_.open = false;
    closed = closeRequested_;
  }
  // A dialog that never came, or that went without being closed (its window
  // killed, its desktop gone), leaves the run to go on with the answer it has.
  if (!opened || !closed) owner_->PromptUnavailable();
  Lock lock(mutex_);
  done_ = true;
  changed_.notify_all();
}
