#include "update/ColorProgressCtrl.h"

#include <FL/Enumerations.H>
#include <FL/fl_draw.H>

CColorProgressCtrl::CColorProgressCtrl(int x, int y, int width, int height)
    : Fl_Widget(x, y, width, height), filled_(fl_rgb_color(0, 255, 0)), remaining_(FL_WHITE) {}

void CColorProgressCtrl::SetColors(Fl_Color filled, Fl_Color remaining) {
  filled_ = filled;
  remaining_ = remaining;
  redraw();
}

void CColorProgressCtrl::SetPos(int position) {
  position_ = position < 0 ? 0 : position > 100 ? 100 : position;
  redraw();
}

void CColorProgressCtrl::draw() {
  const int split = w() * position_ / 100;
  fl_rectf(x(), y(), split, h(), filled_);
  fl_rectf(x() + split, y(), w() - split, h(), remaining_);
}
