#include "update/ColorButton.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

namespace {
constexpr int kPressedShift = 2;
}

CColorButton::CColorButton(int x, int y, int width, int height, const char* text)
    : Fl_Button(x, y, width, height), face_(FL_BACKGROUND_COLOR) {
  copy_label(text);
  visible_focus(0);
}

void CColorButton::SetFaceColor(Fl_Color face) {
  face_ = face;
  redraw();
}

int CColorButton::handle(int event) {
  switch (event) {
    case FL_FOCUS:
    case FL_KEYBOARD:
    case FL_KEYUP:
    case FL_SHORTCUT:
      return 0;
    default:
      return Fl_Button::handle(event);
  }
}

void CColorButton::draw() {
  fl_push_clip(x(), y(), w(), h());
  fl_rectf(x(), y(), w(), h(), FL_BLACK);
  fl_rectf(x() + 1, y() + 1, w() - 2, h() - 2, face_);
  fl_color(FL_BLACK);
  fl_font(labelfont(), labelsize());
  const int shift = value() ? kPressedShift : 0;
  fl_draw(label(), x(), y() + shift, w(), h(), FL_ALIGN_CENTER, nullptr, 0);
  fl_pop_clip();
}
