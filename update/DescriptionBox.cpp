#include "update/DescriptionBox.h"

#include <FL/Fl.H>

CDescriptionBox::CDescriptionBox(int x, int y, int width, int height)
    : Fl_Text_Display(x, y, width, height) {
  buffer(text_.get());
  // No scroll bars: the box looks as a plain bordered edit; the view still
  // scrolls by key, wheel and drag.
  scrollbar_align(FL_ALIGN_CENTER);
  scrollbar_width(0);
  cursor_style(Fl_Text_Display::NORMAL_CURSOR);
  hide_cursor();
}

void CDescriptionBox::SetText(const char* utf8) {
  text_->text(utf8);
  insert_position(0);
  scroll(1, 0);
}

bool CDescriptionBox::MoveCaret(int key, bool control) {
  const int caret = insert_position();
  switch (key) {
    case FL_Left: move_left(); break;
    case FL_Right: move_right(); break;
    case FL_Up: move_up(); break;
    case FL_Down: move_down(); break;
    case FL_Page_Up:
      for (int i = 1; i < mNVisibleLines; ++i) move_up();
      break;
    case FL_Page_Down:
      for (int i = 1; i < mNVisibleLines; ++i) move_down();
      break;
    case FL_Home: insert_position(control ? 0 : line_start(caret)); break;
    case FL_End: insert_position(control ? text_->length() : line_end(caret, false)); break;
    default: return false;
  }
  buffer()->unselect();
  show_insert_position();
  return true;
}

int CDescriptionBox::handle(int event) {
  switch (event) {
    case FL_FOCUS:
      show_cursor();
      break;
    case FL_UNFOCUS:
      hide_cursor();
      break;
    case FL_KEYBOARD:
      if (Fl::focus() == this && MoveCaret(Fl::event_key(), Fl::event_state(FL_CTRL) != 0)) return 1;
      break;
    default:
      break;
  }
  return Fl_Text_Display::handle(event);
}
