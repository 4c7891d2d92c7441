// An owner-painted push button: a 1-pixel black frame around a flat face,
// its text centred in black and moved 2 pixels down while pressed.
#pragma once

#include <FL/Fl_Button.H>

/// One per button of a dialog, owned by the dialog's window. Lives on the
/// thread that owns the toolkit. Answers to mouse clicks only: it never takes
/// the keyboard focus, so no key presses it.
class CColorButton : public Fl_Button {
 public:
  CColorButton(int x, int y, int width, int height, const char* text);

  void SetFaceColor(Fl_Color face);
  Fl_Color FaceColor() const { return face_; }

  int handle(int event) override;

 protected:
  void draw() override;

 private:
  Fl_Color face_;
};
