// Takes the pictures of the update prompt shown in the README: both phases,
// on a private X server, saved as PPM files for the screenshot script.
#include <cstdio>
#include <optional>
#include <thread>
#include <mutex>
#include <string>

#include "tests/update/VirtualDesktop.h"
#include "update/Prompt.h"

namespace {

// Feeds the dialog fixed figures, so the progress picture shows the same bar and speed on every
// run. SetAnswer and Answer share one lock, so they may be called from different threads.
class DemoOwner : public IPromptOwner {
 public:
  void SetAnswer(int answer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = answer;
  }
  // main waits for position 37, which comes from this 0.37, so change the two together.
  double GetProgress() override { return 0.37; }
  void RefreshDownload() override {}
  // 187500 bytes are 1500000 bits, which SpeedText shows as 1.43 mb/s.
  uint32_t DownloadSpeed() override { return 187500; }
  void PromptUnavailable() override {}
  int Answer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_;
  }

 private:
  std::mutex mutex_;
  int answer_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PROMPT.ppm PROGRESS.ppm\n", argv[0]);
    return 1;
  }
  std::string error;
  test::VirtualDesktop* desktop = test::VirtualDesktop::Get(&error);
  if (!desktop) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  DemoOwner owner;
  CPrompt prompt(&owner,
                 u"Version 3.1.0.0 is ready to install.\r\n\r\n"
                 u"- Faster start of live channels\r\n"
                 u"- VOD seeking resumes where the download is\r\n"
                 u"- Fixes for players that poll slowly",
                 std::chrono::milliseconds(100));
  std::optional<test::Rect> window;
  // The condition also fills `window`, and only after the prompt reports itself open. Past this
  // check it holds a value and can be dereferenced.
  if (!prompt.Start() || !test::WaitUntil([&] { return prompt.Look().open && (window = desktop->FindWindow("ZentStream")); })) {
    std::fprintf(stderr, "the prompt did not open\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // first paint
  bool saved = desktop->SavePpm(*window, argv[1]);
  // Update sits at its dialog-unit place: 91,143 50x14 is about 137,232 75x23.
  desktop->Xdotool("mousemove " + std::to_string(window->x + 137 + 37) + " " + std::to_string(window->y + 232 + 11) +
                   " click 1");
  if (!test::WaitUntil([&] { return prompt.Look().position == 37; })) {
    std::fprintf(stderr, "the progress phase did not show\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // SavePpm stands left of && so that the second picture is taken even when the first failed;
  // either failure still makes the exit code 1.
  saved = desktop->SavePpm(*window, argv[2]) && saved;
  prompt.Close();
  prompt.Join();
  return saved ? 0 : 1;
}
