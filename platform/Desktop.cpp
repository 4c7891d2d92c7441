#include "platform/Desktop.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>

namespace platform {

namespace {

// FLTK's own handlers come only with its own connection; without one, Xlib's
// default would end the program on the first harmless error (a focus
// request a window manager refused, say). A lost connection still ends it,
// which is why dialogs run in a process of their own.
int IgnoreProtocolError(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool OpenDesktop() {
  if (fl_display) return true;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  // FLTK's own fl_open_display() ends the process when it cannot connect;
  // connecting first and handing the connection over keeps that a failure.
  XSetErrorHandler(&IgnoreProtocolError);
  Display* display = XOpenDisplay(name);
  if (!display) return false;
  fl_open_display(display);
  return true;
}

namespace {

void SetAtoms(::Window window, const char* property, const char* const* names, int count) {
  Atom atoms[4];
  for (int i = 0; i < count; ++i) atoms[i] = XInternAtom(fl_display, names[i], False);
  XChangeProperty(fl_display, window, XInternAtom(fl_display, property, False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(atoms), count);
}

}  // namespace

void MakeToolWindow(Fl_Window* window) {
  const ::Window xid = fl_xid(window);
  if (!fl_display || !xid) return;
  static const char* const kType[] = {"_NET_WM_WINDOW_TYPE_UTILITY"};
  static const char* const kState[] = {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"};
  SetAtoms(xid, "_NET_WM_WINDOW_TYPE", kType, 1);
  SetAtoms(xid, "_NET_WM_STATE", kState, 3);
  // The window is already mapped, so a running window manager only takes
  // state changes as client messages to the root.
  const auto add = [xid](const char* first, const char* second) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(fl_display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // add
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(fl_display, first, False));
    event.xclient.data.l[2] = second ? static_cast<long>(XInternAtom(fl_display, second, False)) : 0;
    event.xclient.data.l[3] = 1;  // from a normal application
    XSendEvent(fl_display, DefaultRootWindow(fl_display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
  };
  add(kState[0], kState[1]);
  add(kState[2], nullptr);
  XFlush(fl_display);
}

}  // namespace platform
