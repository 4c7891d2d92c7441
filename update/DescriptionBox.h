// The read-only, multi-line box that shows an update's description: lines
// stay as the manifest gives them (no word wrap) and the whole text is
// reachable by scrolling, sideways and down, with the caret keys, the mouse
// wheel or a dragged selection, while no scroll bar changes the box's look.
#pragma once

#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include <memory>

namespace description_box_detail {
// The buffer outlives the display, whose destructor still talks to it.
struct Text {
  std::unique_ptr<Fl_Text_Buffer> text_{new Fl_Text_Buffer()};
};
}  // namespace description_box_detail

/// Owned by its dialog's window; lives on the thread that owns the toolkit.
/// Takes the keyboard focus when clicked, and then only the caret keys:
/// Tab, Enter and Escape are left to the window.
class CDescriptionBox : private description_box_detail::Text, public Fl_Text_Display {
 public:
  CDescriptionBox(int x, int y, int width, int height);

  /// Replaces the text; lines end in a line feed. The view and the caret go
  /// to the start.
  void SetText(const char* utf8);

  int handle(int event) override;

 private:
  bool MoveCaret(int key, bool control);
};
