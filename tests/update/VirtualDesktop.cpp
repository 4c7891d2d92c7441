/*
 * Runs an X server as a child process and looks at its screen through a connection of its own. Get
 * makes the one instance and remembers a failure, so Start runs at most once in a process. Start
 * passes Xvfb a pipe, waits for the display number on it, then sets DISPLAY and connects; the
 * other methods rely on that connection or that name. The destructor closes the connection and
 * then stops and reaps the server.
 */
#include "tests/update/VirtualDesktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

// Passed to the spawned server so that it inherits this process's environment.
extern char** environ;

namespace test {

namespace {
Display* Dpy(void* display) { return static_cast<Display*>(display); }
}  // namespace

VirtualDesktop* VirtualDesktop::Get(std::string* error) {
  static std::unique_ptr<VirtualDesktop> desktop;
  static std::string failure;
  if (!desktop && failure.empty()) {
    std::unique_ptr<VirtualDesktop> started(new VirtualDesktop);
    // When Start fails, started is destroyed at the end of this block, and its destructor stops a
    // server that was already spawned.
    if (started->Start(&failure)) desktop = std::move(started);
    // A failure without text would make the next call try again.
    if (!desktop && failure.empty()) failure = "Xvfb did not start";
  }
  if (!desktop && error) *error = failure;
  return desktop.get();
}

bool VirtualDesktop::Start(std::string* error) {
  int ready[2];
  // Close-on-exec keeps both pipe ends out of the server, which then holds only the copy made as
  // fd 3.
  if (pipe2(ready, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  if (ready[1] == 3) {  // a dup2 onto itself would keep close-on-exec
    const int moved = fcntl(ready[1], F_DUPFD_CLOEXEC, 10);
    close(ready[1]);
    ready[1] = moved;
  }
  // Xvfb picks a free display number itself and writes it to fd 3.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset", nullptr};
  const int spawned = posix_spawnp(&server_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Must come before the read: while this process holds a write end, a server that exits without
  // writing would leave the read waiting forever.
  close(ready[1]);
  if (spawned != 0) {
    close(ready[0]);
    // The pid is unspecified after a failed spawn, and the destructor signals any positive value.
    server_ = -1;
    *error = "Xvfb is not installed (the setup script installs it)";
    return false;
  }
  // Reads one byte at a time up to the newline, so 99 followed by a newline gives the name :99.
  // End of file before any digit leaves this empty, which counts as failure.
  std::string number;
  char c;
  while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  if (number.empty()) {
    *error = "Xvfb gave no display number";
    return false;
  }
  name_ = ":" + number;
  // Must be set before the toolkit opens its display; it replaces a DISPLAY that was already
  // there.
  setenv("DISPLAY", name_.c_str(), 1);
  display_ = XOpenDisplay(name_.c_str());
  if (!display_) {
    *error = "cannot connect to " + name_;
    return false;
  }
  return true;
}

VirtualDesktop::~VirtualDesktop() {
  if (display_) XCloseDisplay(Dpy(display_));
  if (server_ > 0) {
    // Xvfb can miss a SIGTERM that lands just before it goes back to
    // waiting (it then sleeps until its next client event): ask again, and
    // at last kill it.
    for (int i = 0; i < 300; ++i) {
      if (i % 50 == 0) kill(server_, SIGTERM);
      if (waitpid(server_, nullptr, WNOHANG) == server_) return;
      usleep(10 * 1000);
    }
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
  }
}

// Looks only at direct children of the root window, so their positions are screen positions.
// Windows that are not viewable or carry no class are passed over, and the first match in stacking
// order, from the bottom, wins.
std::optional<Rect> VirtualDesktop::FindWindow(const char* windowClass) {
  Display* d = Dpy(display_);
  ::Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return std::nullopt;
  std::optional<Rect> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    XClassHint hint = {};
    if (!XGetClassHint(d, children[i], &hint)) continue;
    if (hint.res_class && std::strcmp(hint.res_class, windowClass) == 0)
      found = Rect{attributes.x, attributes.y, attributes.width, attributes.height};
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (children) XFree(children);
  return found;
}

uint32_t VirtualDesktop::Pixel(int x, int y) {
  Display* d = Dpy(display_);
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  // No real result can equal this value, since pixels are masked to 24 bits.
  if (!image) return 0xFFFFFFFFu;
  const uint32_t pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFFu;
  XDestroyImage(image);
  return pixel;
}

// Gives -1 when the screen cannot be read, which keeps failure apart from no match. A colour with
// bits above the low 24 matches nothing.
int VirtualDesktop::Count(const Rect& area, uint32_t colour) {
  Display* d = Dpy(display_);
  XImage* image = XGetImage(d, DefaultRootWindow(d), area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
  if (!image) return -1;
  int count = 0;
  for (int y = 0; y < area.height; ++y)
    for (int x = 0; x < area.width; ++x) count += (XGetPixel(image, x, y) & 0xFFFFFFu) == colour;
  XDestroyImage(image);
  return count;
}

// The arguments pass through the shell, so callers must quote them accordingly.
bool VirtualDesktop::Xdotool(const std::string& arguments) {
  const std::string command = "DISPLAY=" + name_ + " xdotool " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

bool VirtualDesktop::SavePpm(const Rect& area, const std::string& path) {
  Display* d = Dpy(display_);
  XImage* image = XGetImage(d, DefaultRootWindow(d), area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
  if (!image) return false;
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << area.width << " " << area.height << "\n255\n";
  for (int y = 0; y < area.height; ++y)
    for (int x = 0; x < area.width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // Splits 0xRRGGBB into three bytes in file order: 0x1A2B3C is written as 1A 2B 3C.
      const char rgb[3] = {static_cast<char>((p >> 16) & 0xFF), static_cast<char>((p >> 8) & 0xFF),
                           static_cast<char>(p & 0xFF)};
      out.write(rgb, 3);
    }
  XDestroyImage(image);
  return static_cast<bool>(out);
}

}  // namespace test
