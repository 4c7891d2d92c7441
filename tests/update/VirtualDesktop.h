// A private X server (Xvfb) for tests that show windows, with what the tests
// need to look at the screen and to click and type like a user.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace test {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

/// One per process: the toolkit keeps its connection to the first desktop it
/// opens, so every test in a process shares this one.
class VirtualDesktop {
 public:
  static constexpr int kWidth = 1024;
  static constexpr int kHeight = 768;

  /// Starts Xvfb on a free display number and points DISPLAY at it the first
  /// time; null (with the reason in `error`) when no server can start.
  static VirtualDesktop* Get(std::string* error);

  const std::string& Name() const { return name_; }

  /// The viewable top-level window whose class is `windowClass`.
  std::optional<Rect> FindWindow(const char* windowClass);
  /// The colour at a screen position as 0xRRGGBB.
  uint32_t Pixel(int x, int y);
  /// How many pixels of a screen rectangle have the colour 0xRRGGBB.
  int Count(const Rect& area, uint32_t colour);
  /// Runs xdotool with `arguments` against this desktop; false when it fails.
  bool Xdotool(const std::string& arguments);
  /// Saves a screen rectangle as a binary PPM file.
  bool SavePpm(const Rect& area, const std::string& path);

  ~VirtualDesktop();

 private:
  VirtualDesktop() = default;
  bool Start(std::string* error);

  pid_t server_ = -1;
  std::string name_;
  void* display_ = nullptr;  // our own connection, apart from the toolkit's
};

/// Waits for `done` up to `limitMs` milliseconds, polling.
template <class F>
bool WaitUntil(F done, int limitMs = 10000);

}  // namespace test

#include <chrono>
#include <thread>

template <class F>
bool test::WaitUntil(F done, int limitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
