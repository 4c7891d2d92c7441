// The update prompt: its text rules, and the dialog itself on a private X
// server, looked at pixel by pixel and driven with real clicks and keys.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <mutex>
#include <thread>
#include <vector>

#include "resources/DialogTemplate.h"
#include "tests/fake_engine/FakeEngineClient.h"
#include "tests/update/VirtualDesktop.h"
#include "update/Prompt.h"
#include "update/Update.h"

using test::Rect;
using test::VirtualDesktop;
using test::WaitUntil;

namespace {

constexpr uint32_t kBlack = 0x000000, kBackground = 0xC9DCF5, kGreen = 0x00FF00, kGrey = 0x808080;
constexpr std::chrono::milliseconds kTick(20);

class FakeOwner : public IPromptOwner {
 public:
  void SetAnswer(int answer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(answer);
  }
  double GetProgress() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }
  void RefreshDownload() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++refreshes_;
  }
  uint32_t DownloadSpeed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return speed_;
  }
  void PromptUnavailable() override {
    std::lock_guard<std::mutex> lock(mutex_);
    unavailable_ = true;
  }

  void Set(double progress, uint32_t speed) {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_ = progress;
    speed_ = speed;
  }
  std::vector<int> Answers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  int Refreshes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refreshes_;
  }
  bool Unavailable() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unavailable_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> answers_;
  double progress_ = 0;
  uint32_t speed_ = 0;
  int refreshes_ = 0;
  bool unavailable_ = false;
};

// A control's rectangle in pixels, relative to the dialog.
Rect ControlRect(int id) {
  const DialogControl* c = LoadDialogTemplate(IDD_SETUP_ASK)->Find(id);
  return {DialogUnitsToPixelsX(c->x), DialogUnitsToPixelsY(c->y), DialogUnitsToPixelsX(c->width),
          DialogUnitsToPixelsY(c->height)};
}

// A run of the updater over the fake engine that finds a newer version the
// manifest does not force, so it asks.
CUpdate::Options AskingRun() {
  fake::Engine().Reset();
  fake::Engine().SetUrlInfo("\xEF\xBB\xBF<zentmsupdate><zentsetup url=\"zentmsd://peer.example/vod/cid=7&amp;hash=abc&amp;mime=bin&amp;time=60&amp;bitrate=500"
                            "&amp;size=10|setup\" version=\"99.0.0.0\" md5=\"00\" description=\"one&lt;br&gt;two\"/>"
                            "</zentmsupdate>",
                            0);
  CUpdate::Options options;
  options.enginePath = fake::EnginePath();
  options.pollPeriod = std::chrono::milliseconds(5);
  options.promptTick = kTick;
  options.stun = "s";
  return options;
}

}  // namespace

TEST(PromptText, SpeedLine) {
  struct Case {
    uint32_t bytesPerSecond;
    const char* text;
  } cases[] = {
      {0, "0 b/s"},
      {127, "1016 b/s"},
      {128, "1.00 kb/s"},
      {131071, "1023.99 kb/s"},
      {131072, "1.00 mb/s"},
      {134217727, "1024.00 mb/s"},
      {134217728, "1.00 gb/s"},
      {536870911, "4.00 gb/s"},  // 0xFFFFFFF8 bits
      {536870912, "0 b/s"},      // the bits wrap at 32 bits
  };
  for (const Case& c : cases) EXPECT_EQ(SpeedText(c.bytesPerSecond), c.text) << c.bytesPerSecond;
}

TEST(PromptText, ProgressPosition) {
  struct Case {
    double progress;
    int position;
  } cases[] = {{0, 0}, {0.37, 37}, {0.995, 99}, {0.9999, 99}, {1, 100}, {1.5, 100}, {-0.2, 0}, {0.0 / 0.0, 0}};
  for (const Case& c : cases) EXPECT_EQ(ProgressPosition(c.progress), c.position) << c.progress;
}

// Before any test in the process opens a desktop: the toolkit keeps the
// first one it connects to.
TEST(PromptWithoutDesktop, CreationFailsAndTheOwnerGoesOn) {
  for (const char* display : {"", ":9731"}) {  // none, and one that refuses
    SCOPED_TRACE(display);
    setenv("DISPLAY", display, 1);
    FakeOwner owner;
    CPrompt prompt(&owner, u"text", kTick);
    ASSERT_TRUE(prompt.Start());
    ASSERT_TRUE(WaitUntil([&] { return owner.Unavailable(); }));
    prompt.Close();
    prompt.Join();
    EXPECT_TRUE(owner.Answers().empty());
    EXPECT_FALSE(prompt.Look().open);
  }
}

TEST(PromptWithoutDesktop, ADesktopThatNeverAnswersIsGivenUpOnClose) {
  // A display that accepts the connection and then says nothing holds the
  // dialog's process in its connect: Close must still come back.
  const int number = 5000 + getpid() % 1000;
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  mkdir("/tmp/.X11-unix", 01777);
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  ASSERT_EQ(listen(listener, 4), 0);
  setenv("DISPLAY", (":" + std::to_string(number)).c_str(), 1);
  FakeOwner owner;
  CPrompt prompt(&owner, u"text", kTick);
  ASSERT_TRUE(prompt.Start());
  pollfd ready = {listener, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1) << "the dialog never connected";
  prompt.Close();
  prompt.Join();
  EXPECT_FALSE(prompt.Look().open);
  EXPECT_TRUE(owner.Answers().empty());
  close(listener);
  unlink(path.c_str());
}

TEST(PromptWithoutDesktop, TheRunGoesOnAsIfUpdateWasChosen) {
  setenv("DISPLAY", "", 1);
  CUpdate update(AskingRun());
  ASSERT_TRUE(update.StartRun("http://u", UpdateKind::Setup));
  EXPECT_TRUE(WaitUntil([] { return fake::Engine().InstanceCount() == 1; })) << "no download started";
  update.StopRun();
  EXPECT_TRUE(update.IsFinished());
}

class PromptOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    desktop_ = VirtualDesktop::Get(&error);
    // The setup script installs Xvfb: a desktop that cannot start is a fault.
    ASSERT_NE(desktop_, nullptr) << error;
  }

  // Starts a prompt and waits for its window; fills `window_`.
  void Open(CPrompt& prompt) {
    ASSERT_TRUE(prompt.Start());
    ASSERT_TRUE(WaitUntil([&] { return prompt.Look().open && (window_ = desktop_->FindWindow("ZentStream")); }));
    // Let the first paint land before looking at pixels.
    ASSERT_TRUE(WaitUntil([&] { return desktop_->Pixel(window_->x + 2, window_->y + 2) == kBackground; }));
  }
  uint32_t At(int x, int y) { return desktop_->Pixel(window_->x + x, window_->y + y); }
  void Click(int id) {
    const Rect r = ControlRect(id);
    ASSERT_TRUE(desktop_->Xdotool("mousemove " + std::to_string(window_->x + r.x + r.width / 2) + " " +
                                  std::to_string(window_->y + r.y + r.height / 2) + " click 1"));
  }

  VirtualDesktop* desktop_ = nullptr;
  std::optional<Rect> window_;
  FakeOwner owner_;
};

TEST_F(PromptOnDesktop, OpensAtTheBottomRightWithItsFrameAndColours) {
  CPrompt prompt(&owner_, u"first line\r\nsecond line", kTick);
  Open(prompt);
  EXPECT_EQ(window_->width, 300);
  EXPECT_EQ(window_->height, 262);
  EXPECT_EQ(window_->x, VirtualDesktop::kWidth - 300);
  EXPECT_EQ(window_->y, VirtualDesktop::kHeight - 262);

  const int w = window_->width, h = window_->height;
  struct Probe {
    const char* what;
    int x, y;
    uint32_t colour;
  };
  std::vector<Probe> probes = {
      {"frame outer corner", 0, 0, kBlack},         {"frame inner corner", 1, 1, kBlack},
      {"frame far corner", w - 2, h - 2, kBlack},   {"frame bottom edge", w / 2, h - 1, kBlack},
      {"background top left", 2, 2, kBackground},  {"background far corner", w - 3, h - 3, kBackground},
  };
  for (int id : {IDC_UPDATE, IDC_CANCEL}) {
    const Rect b = ControlRect(id);
    probes.push_back({"button frame", b.x, b.y, kBlack});
    probes.push_back({"button frame far side", b.x + b.width - 1, b.y + b.height - 1, kBlack});
    probes.push_back({"button face", b.x + 1, b.y + 1, kBackground});
    probes.push_back({"button face far side", b.x + b.width - 2, b.y + b.height - 2, kBackground});
  }
  const Rect edit = ControlRect(IDC_DESCRIPTION);
  probes.push_back({"edit border", edit.x, edit.y + edit.height / 2, kBlack});
  probes.push_back({"edit inside", edit.x + 1, edit.y + edit.height - 2, kBackground});
  for (const Probe& p : probes) EXPECT_EQ(At(p.x, p.y), p.colour) << p.what << " at " << p.x << "," << p.y;
  EXPECT_EQ(prompt.Look().phase, DialogPhase::Prompt);
  EXPECT_TRUE(owner_.Answers().empty());
}

TEST_F(PromptOnDesktop, UpdateShowsTheDownloadAndItsProgress) {
  CPrompt prompt(&owner_, u"new version", kTick);
  Open(prompt);
  Click(IDC_UPDATE);
  ASSERT_TRUE(WaitUntil([&] { return prompt.Look().phase == DialogPhase::Progress; }));
  EXPECT_EQ(owner_.Answers(), std::vector<int>{1});
  const Rect edit = ControlRect(IDC_DESCRIPTION);
  ASSERT_TRUE(WaitUntil([&] { return At(edit.x, edit.y + edit.height / 2) == kBackground; })) << "edit still shown";

  const Rect bar = ControlRect(IDC_PROGRESS);
  struct Case {
    double progress;
    uint32_t speed;
    int position;
    const char* text;
  } cases[] = {{0.37, 131072, 37, "1.00 mb/s"}, {0, 127, 0, "1016 b/s"}, {1.7, 128, 100, "1.00 kb/s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    owner_.Set(c.progress, c.speed);
    ASSERT_TRUE(WaitUntil([&] {
      const CPrompt::View view = prompt.Look();
      return view.position == c.position && view.speedText == c.text;
    }));
    const int split = bar.width * c.position / 100;
    const int y = bar.y + bar.height / 2;
    ASSERT_TRUE(WaitUntil([&] {
      const bool left = split == 0 || At(bar.x + split - 1, y) == kGreen;
      const bool right = split == bar.width || At(bar.x + split, y) == kGrey;
      return left && right && At(bar.x, y) == (split ? kGreen : kGrey) &&
             At(bar.x + bar.width - 1, y) == (split == bar.width ? kGreen : kGrey);
    })) << "split at " << split << ": " << std::hex << At(bar.x + split - 1, y) << " " << At(bar.x + split, y);
  }
  EXPECT_GT(owner_.Refreshes(), 0);
  EXPECT_EQ(owner_.Answers(), std::vector<int>{1});
}

TEST_F(PromptOnDesktop, EitherCancelAnswersNo) {
  for (bool afterUpdate : {false, true}) {
    SCOPED_TRACE(afterUpdate ? "progress" : "prompt");
    FakeOwner owner;
    CPrompt prompt(&owner, u"x", kTick);
    Open(prompt);
    if (afterUpdate) {
      Click(IDC_UPDATE);
      ASSERT_TRUE(WaitUntil([&] { return prompt.Look().phase == DialogPhase::Progress; }));
    }
    Click(afterUpdate ? IDC_CANCEL_PROGRESS : IDC_CANCEL);
    ASSERT_TRUE(WaitUntil([&] { return !owner.Answers().empty() && owner.Answers().back() == 0; }));
    EXPECT_EQ(owner.Answers().size(), afterUpdate ? 2u : 1u);
    EXPECT_TRUE(prompt.Look().open) << "the updater closes it, not the button";
    prompt.Close();
    prompt.Join();
  }
}

TEST_F(PromptOnDesktop, DialogKeysDoNothing) {
  CPrompt prompt(&owner_, u"a line long enough to scroll sideways when the caret moves along it, and more", kTick);
  Open(prompt);
  const Rect edit = ControlRect(IDC_DESCRIPTION);
  ASSERT_TRUE(desktop_->Xdotool("mousemove " + std::to_string(window_->x + edit.x + 20) + " " +
                                std::to_string(window_->y + edit.y + 5) + " click 1"));
  ASSERT_TRUE(desktop_->Xdotool("key Tab Return Tab space Escape KP_Enter Tab Tab Return"));
  // A click on Cancel last: once it has answered, every key before it was
  // handled, and a key that pressed a button shows as an answer before it.
  Click(IDC_CANCEL);
  ASSERT_TRUE(WaitUntil([&] { return !owner_.Answers().empty(); }));
  EXPECT_EQ(owner_.Answers(), std::vector<int>{0});
  EXPECT_EQ(prompt.Look().phase, DialogPhase::Prompt);
  EXPECT_TRUE(prompt.Look().open);
}

// Forty lines, the first 300 characters long: only the end of the first line
// and the last line carry ink (full blocks), so black inside the box shows
// that they have come into view.
TEST_F(PromptOnDesktop, EveryWordOfALongDescriptionCanBeReached) {
  const std::u16string ink(10, u'\u2588');
  std::u16string text = std::u16string(290, u' ') + ink;
  for (int line = 2; line < 40; ++line) text += u"\r\n";
  text += u"\r\n" + ink;
  const Rect edit = ControlRect(IDC_DESCRIPTION);
  // Relative to the box; each string holds xdotool commands. The dialog sits
  // at the screen's right edge, so a selection is dragged downwards only.
  struct Scroll {
    const char* how;
    std::string sideways, back, down;
  } ways[] = {
      {"caret keys", "key --delay 2 --repeat 300 Right", "key Home", "key --delay 2 --repeat 40 Down"},
      // Buttons 6 and 7 are the wheel's sideways turns.
      {"wheel", "click --delay 2 --repeat 200 7", "click --delay 2 --repeat 200 6", "click --delay 2 --repeat 20 5"},
      // Dragged below the box and held while it scrolls, then a click that
      // drops the selection where the box now ends.
      {"dragged selection", "", "",
       "mousedown 1 mousemove_relative 0 " + std::to_string(edit.height + 20) + " sleep 2 mouseup 1 "
       "mousemove_relative 0 -30 click 1"},
  };
  for (const Scroll& way : ways) {
    SCOPED_TRACE(way.how);
    FakeOwner owner;
    CPrompt prompt(&owner, text, kTick);
    Open(prompt);
    // Where the first line's end lands once scrolled to, and where the last
    // line does: the top row's right half, the lower half's left.
    const Rect lineEnd{window_->x + edit.x + edit.width / 2, window_->y + edit.y + 2, edit.width / 2 - 2, 12};
    const Rect lastLine{window_->x + edit.x + 2, window_->y + edit.y + edit.height / 2, edit.width / 2,
                        edit.height / 2 - 2};
    // More than the caret's few pixels.
    auto inkIn = [&](const Rect& r) { return desktop_->Count(r, kBlack) > 100; };
    EXPECT_FALSE(inkIn(lineEnd));
    EXPECT_FALSE(inkIn(lastLine));
    // A click gives the box the keyboard and puts the caret at the first line's start.
    ASSERT_TRUE(desktop_->Xdotool("mousemove " + std::to_string(window_->x + edit.x + 4) + " " +
                                  std::to_string(window_->y + edit.y + 5) + " click 1"));
    if (!way.sideways.empty()) {
      ASSERT_TRUE(desktop_->Xdotool(way.sideways));
      EXPECT_TRUE(WaitUntil([&] { return inkIn(lineEnd); })) << "the end of the long line never showed";
      ASSERT_TRUE(desktop_->Xdotool(way.back));
      EXPECT_TRUE(WaitUntil([&] { return !inkIn(lineEnd); }));
    }
    ASSERT_TRUE(desktop_->Xdotool(way.down));
    EXPECT_TRUE(WaitUntil([&] { return inkIn(lastLine); })) << "the last line never showed";
    // Scrolled, the box keeps its look: border, background, no scroll bars.
    EXPECT_EQ(At(edit.x, edit.y + edit.height / 2), kBlack);
    EXPECT_EQ(At(edit.x + edit.width - 2, edit.y + edit.height - 2), kBackground);
    EXPECT_EQ(At(edit.x + edit.width - 2, edit.y + 2), kBackground);
    EXPECT_TRUE(owner.Answers().empty()) << "scrolling pressed a button";
    prompt.Close();
    prompt.Join();
  }
}

TEST_F(PromptOnDesktop, AVeryLongDescriptionStillAsks) {
  // Past what one line to the dialog may carry: shown cut, never skipped.
  CPrompt prompt(&owner_, std::u16string(600000, u'a'), kTick);
  Open(prompt);
  prompt.Close();
  prompt.Join();
  EXPECT_FALSE(owner_.Unavailable()) << "the run was told to go on without an answer";
}

TEST_F(PromptOnDesktop, CloseFromAnotherThreadAndAgain) {
  CPrompt prompt(&owner_, u"x", kTick);
  Open(prompt);
  std::thread closer([&] { prompt.Close(); });
  closer.join();
  // Close returns once the window is destroyed, not merely asked to go.
  EXPECT_FALSE(prompt.Look().open);
  EXPECT_TRUE(WaitUntil([&] { return !desktop_->FindWindow("ZentStream"); }));
  std::thread again([&] { prompt.Close(); });
  again.join();
  prompt.Close();
  prompt.Join();
  EXPECT_TRUE(owner_.Answers().empty());
  EXPECT_FALSE(owner_.Unavailable());
}

TEST_F(PromptOnDesktop, ADialogThatDiesLetsTheRunGoOn) {
  // The window killed from the desktop (as xkill does) ends the dialog's
  // process with its connection; this process lives on and asks again.
  CPrompt prompt(&owner_, u"killed", kTick);
  Open(prompt);
  ASSERT_TRUE(desktop_->Xdotool("search --sync --class ZentStream windowkill"));
  ASSERT_TRUE(WaitUntil([&] { return owner_.Unavailable(); }));
  EXPECT_FALSE(prompt.Look().open);
  EXPECT_TRUE(owner_.Answers().empty());
  prompt.Close();
  prompt.Join();

  FakeOwner next;
  CPrompt again(&next, u"again", kTick);
  Open(again);
  Click(IDC_CANCEL);
  EXPECT_TRUE(WaitUntil([&] { return next.Answers() == std::vector<int>{0}; }));
  again.Close();
  again.Join();
}

TEST_F(PromptOnDesktop, TheRunWaitsForTheAnswer) {
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "Update" : "Cancel");
    CUpdate update(AskingRun());
    ASSERT_TRUE(update.StartRun("http://u", UpdateKind::Setup));
    ASSERT_TRUE(WaitUntil([&] { return (window_ = desktop_->FindWindow("ZentStream")).has_value(); }));
    ASSERT_TRUE(WaitUntil([&] { return desktop_->Pixel(window_->x + 2, window_->y + 2) == kBackground; }));
    EXPECT_EQ(fake::Engine().InstanceCount(), 0) << "downloading before the answer";
    EXPECT_FALSE(update.IsFinished());
    Click(accept ? IDC_UPDATE : IDC_CANCEL);
    if (accept) {
      EXPECT_TRUE(WaitUntil([] { return fake::Engine().InstanceCount() == 1; })) << "no download started";
      EXPECT_TRUE(desktop_->FindWindow("ZentStream").has_value()) << "the progress stays up while downloading";
      update.StopRun();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return update.IsFinished(); }));
      EXPECT_EQ(fake::Engine().InstanceCount(), 0);
    }
    EXPECT_TRUE(WaitUntil([&] { return !desktop_->FindWindow("ZentStream"); })) << "the run left its dialog up";
    EXPECT_FALSE(update.HasInstalled());
  }
}
