// The user's desktop for the toolkit the dialogs are drawn with (FLTK on
// X11): connecting to it without the toolkit's exit-on-failure, and the
// window hints that make a dialog a topmost tool window.
#pragma once

class Fl_Window;

namespace platform {

/// Connects the toolkit to the desktop named by DISPLAY, once per process.
/// False when there is none (DISPLAY unset or empty, or the connection
/// fails); a later call tries again. Protocol errors are ignored afterwards;
/// losing the connection ends the process, as Xlib does. Only the thread that
/// owns the toolkit may call it.
bool OpenDesktop();

/// Makes a shown top-level window stay above others and keep out of the
/// taskbar and pager, as a tool window. A desktop without a window manager
/// ignores the hints, which is harmless: nothing covers the window there.
void MakeToolWindow(Fl_Window* window);

}  // namespace platform
