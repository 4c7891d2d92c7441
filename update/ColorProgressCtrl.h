// An owner-painted progress bar: the filled share from the left in one
// colour, the rest in another.
#pragma once

#include <FL/Fl_Widget.H>

/// One per dialog that shows a download, owned by the dialog's window. Lives
/// on the thread that owns the toolkit.
class CColorProgressCtrl : public Fl_Widget {
 public:
  CColorProgressCtrl(int x, int y, int width, int height);

  void SetColors(Fl_Color filled, Fl_Color remaining);
  /// Position 0 to 100; others are clamped.
  void SetPos(int position);
  int GetPos() const { return position_; }

 protected:
  void draw() override;

 private:
  int position_ = 0;
  Fl_Color filled_;
  Fl_Color remaining_;
};
