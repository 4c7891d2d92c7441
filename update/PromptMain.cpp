// zentstream-prompt: the update prompt's dialog, in a process of its own so
// that nothing the desktop does to it can end the service. Started by the
// service's prompt thread with a socket as descriptor 3 and the timer period
// in milliseconds as its argument; talks in text lines:
//   from the service: "description HEX" (UTF-8, first), "download SPEED
//   PROGRESS" (the answer to each "tick"), "close";
//   to the service: "open", "unavailable", "answer N", "tick",
//   "view PHASE POSITION SPEED-TEXT".
// Ends when told to close or when the service's end goes away.
#include <FL/Fl.H>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/CodePage.h"
#include "platform/Desktop.h"
#include "platform/LineChannel.h"
#include "platform/Process.h"
#include "platform/System.h"
#include "update/Prompt.h"
#include "update/SetupAskDlg.h"

namespace {

constexpr int kReplyWaitMs = 1000;  // how long a tick waits for the figures

constexpr char kUsage[] =
    "Usage: zentstream-prompt [PERIOD_MS]\n"
    "The update prompt's window: asks whether to install a newer version and then\n"
    "shows its download, refreshed every PERIOD_MS milliseconds (default 1000).\n"
    "The service starts it when an update is offered, with its channel to the\n"
    "service as descriptor 3; it is not meant to be started by hand.\n"
    "\n"
    "  -h, --help  show this text\n"
    "  --version   show the version\n";

int FromHex(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

bool DecodeHex(const std::string& hex, std::string* out) {
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = FromHex(hex[i]), low = FromHex(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
  }
  return true;
}

/// The dialog's owner on this side: answers go to the service, the
/// download's figures come from it.
class ChannelOwner final : public IPromptOwner {
 public:
  explicit ChannelOwner(platform::CLineChannel* channel) : channel_(channel) {}

  void SetAnswer(int answer) override { Send("answer " + std::to_string(answer) + "\n"); }
  double GetProgress() override { return progress_; }
  uint32_t DownloadSpeed() override { return speed_; }
  void PromptUnavailable() override {}

  // The service refreshes the task when it gets the tick; the figures come
  // back as the reply, which is waited for so the dialog shows this tick's.
  void RefreshDownload() override {
    if (!Send("tick\n")) return;
    replied_ = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    while (!replied_ && !closing_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !channel_->Wait(static_cast<int>(left.count()))) break;
      ReadLines();
    }
  }

  void ReadLines() {
    std::vector<std::string> lines;
    if (!channel_->Read(&lines)) closing_ = true;
    for (const std::string& line : lines) Handle(line);
  }

  void Handle(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "close") {
      closing_ = true;
    } else if (word == "download") {
      uint32_t speed = 0;
      double progress = 0;
      if (in >> speed >> progress) {
        speed_ = speed;
        progress_ = progress;
      }
      replied_ = true;
    }
  }

  bool Send(const std::string& text) {
    if (!platform::SendText(channel_->Descriptor(), text)) closing_ = true;
    return !closing_;
  }

  bool Closing() const { return closing_; }

 private:
  platform::CLineChannel* const channel_;
  double progress_ = 0;
  uint32_t speed_ = 0;
  bool replied_ = false;
  bool closing_ = false;
};

void OnChannel(int, void* owner) { static_cast<ChannelOwner*>(owner)->ReadLines(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    if (help || std::strcmp(argv[1], "--version") == 0) {
      std::fputs(help ? kUsage : "zentstream-prompt " ZENT_VERSION "\n", stdout);
      return platform::CloseStandardOutput("zentstream-prompt") ? 0 : 1;
    }
  }
  const int fd = platform::CChildProcess::kChildChannel;
  const long tick = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  platform::CLineChannel channel(fd);
  ChannelOwner owner(&channel);

  std::vector<std::string> lines;
  errno = 0;
  while (lines.empty()) {
    if (channel.Read(&lines)) continue;
    if (errno == EBADF)
      std::fputs("zentstream-prompt: no channel to the service on descriptor 3: the service starts this program "
                 "(see --help)\n", stderr);
    return 1;
  }
  std::string text;
  if (lines[0].rfind("description ", 0) != 0 || !DecodeHex(lines[0].substr(12), &text)) return 1;
  for (size_t i = 1; i < lines.size(); ++i) owner.Handle(lines[i]);
  if (owner.Closing()) return 0;

  std::unique_ptr<CSetupAskDlg> dialog;
  if (platform::OpenDesktop())
    dialog = CSetupAskDlg::Create(&owner, platform::Utf8ToWide(text), std::chrono::milliseconds(tick > 0 ? tick : 1000));
  if (!dialog) {
    owner.Send("unavailable\n");
    return 1;
  }
  dialog->InitDialog();
  Fl::flush();
  owner.Send("open\n");
  Fl::add_fd(fd, FL_READ, &OnChannel, &owner);
  std::string shown;
  while (!owner.Closing()) {
    char view[96];
    std::snprintf(view, sizeof view, "view %d %d %s\n", dialog->Phase() == DialogPhase::Progress ? 1 : 0,
                  dialog->Position(), dialog->SpeedLine().c_str());
    if (view != shown && owner.Send(view)) shown = view;
    Fl::wait();
  }
  Fl::remove_fd(fd);
  dialog.reset();
  Fl::flush();
  return 0;
}
