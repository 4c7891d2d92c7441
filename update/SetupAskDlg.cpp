#include "update/SetupAskDlg.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/fl_draw.H>

#include "platform/CodePage.h"
#include "platform/Desktop.h"
#include "update/ColorButton.h"
#include "update/ColorProgressCtrl.h"
#include "update/DescriptionBox.h"
#include "update/Prompt.h"

namespace {

constexpr int kFrame = 2;  // the dialog's black frame, in pixels

// The edit control wants lines ending in a bare line feed.
std::string EditText(const std::u16string& description) {
  std::string text = platform::WideToUtf8(description);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

// The template's font is narrower than most desktop sans fonts: a label that
// would not fit its control on one line gets a smaller size rather than lose
// its end.
int FittingSize(const char* text, int width, int size) {
  constexpr int kSmallest = 8;
  constexpr int kLabelInset = 6;  // what FLTK keeps free beside a left-aligned label
  if (width > 11) width -= kLabelInset;
  for (; size > kSmallest; --size) {
    fl_font(FL_HELVETICA, size);
    if (fl_width(text) <= width) break;
  }
  return size;
}

// The template has one font for every control, so the dialog has one size:
// the template's, or, when a label would not fit its control, the largest
// at which every label fits.
int DialogFontSize(const DialogTemplate& dialog) {
  int size = PointsToPixels(dialog.fontPoints);
  for (size_t i = 0; i < dialog.controlCount; ++i) {
    const DialogControl& c = dialog.controls[i];
    if (c.kind == ControlKind::StaticText || c.kind == ControlKind::OwnerDrawnButton)
      size = FittingSize(c.text, DialogUnitsToPixelsX(c.width), size);
  }
  return size;
}

bool IsDialogKey(int key) { return key == FL_Tab || key == FL_Enter || key == FL_KP_Enter || key == FL_Escape; }

}  // namespace

std::unique_ptr<CSetupAskDlg> CSetupAskDlg::Create(IPromptOwner* owner, std::u16string description,
                                                   std::chrono::milliseconds tickPeriod) {
  const DialogTemplate* dialog = LoadDialogTemplate(IDD_SETUP_ASK);
  if (!dialog) return nullptr;
  return std::unique_ptr<CSetupAskDlg>(new CSetupAskDlg(*dialog, owner, std::move(description), tickPeriod));
}

CSetupAskDlg::CSetupAskDlg(const DialogTemplate& dialog, IPromptOwner* owner, std::u16string description,
                           std::chrono::milliseconds tickPeriod)
    : Fl_Double_Window(DialogUnitsToPixelsX(dialog.width), DialogUnitsToPixelsY(dialog.height), "ZentStream Update"),
      owner_(owner),
      description_(std::move(description)),
      filledColor_(fl_rgb_color(0, 255, 0)),
      remainingColor_(fl_rgb_color(128, 128, 128)),
      backgroundColor_(fl_rgb_color(201, 220, 245)),
      tickSeconds_(static_cast<double>(tickPeriod.count()) / 1000.0),
      phase_(DialogPhase::Prompt) {
  clear_border();
  xclass("ZentStream");
  color(backgroundColor_);
  // The window manager's close does nothing: only the updater closes it.
  callback([](Fl_Widget*, void*) {});
  const int fontSize = DialogFontSize(dialog);
  for (size_t i = 0; i < dialog.controlCount; ++i) {
    const DialogControl& c = dialog.controls[i];
    const int x = DialogUnitsToPixelsX(c.x), y = DialogUnitsToPixelsY(c.y);
    const int w = DialogUnitsToPixelsX(c.width), h = DialogUnitsToPixelsY(c.height);
    Fl_Widget* widget = nullptr;
    switch (c.kind) {
      case ControlKind::OwnerDrawnButton: {
        auto* button = new CColorButton(x, y, w, h, c.text);
        button->labelsize(fontSize);
        button->callback(&CSetupAskDlg::CommandThunk, reinterpret_cast<void*>(static_cast<intptr_t>(c.id)));
        const int slot = c.id == IDC_UPDATE ? 0 : c.id == IDC_CANCEL ? 1 : 2;
        buttons_[slot] = button;
        widget = button;
        break;
      }
      case ControlKind::StaticText: {
        auto* box = new Fl_Box(FL_FLAT_BOX, x, y, w, h, nullptr);
        box->copy_label(c.text);
        box->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
        box->labelsize(fontSize);
        box->labelcolor(FL_BLACK);
        widget = box;
        break;
      }
      case ControlKind::ReadOnlyEdit: {
        auto* edit = new CDescriptionBox(x, y, w, h);
        edit->box(FL_BORDER_BOX);
        edit->textfont(FL_HELVETICA);
        edit->textsize(fontSize);
        edit->textcolor(FL_BLACK);
        edit->SetText(c.text);
        widget = edit;
        break;
      }
      case ControlKind::ProgressBar:
        progress_ = new CColorProgressCtrl(x, y, w, h);
        widget = progress_;
        break;
    }
    widget->color(backgroundColor_);
    if (!c.visible) widget->hide();
    controls_[c.id] = widget;
  }
  end();
}

CSetupAskDlg::~CSetupAskDlg() {
  if (timing_) Fl::remove_timeout(&CSetupAskDlg::TimerThunk, this);
  hide();
}

void CSetupAskDlg::InitDialog() {
  if (auto* edit = static_cast<CDescriptionBox*>(controls_[IDC_DESCRIPTION])) {
    // The view starts at the first line.
    edit->SetText(EditText(description_).c_str());
  }
  for (CColorButton* button : buttons_)
    if (button) button->SetFaceColor(backgroundColor_);
  if (progress_) progress_->SetColors(filledColor_, remainingColor_);
  int left, top, width, height;
  Fl::screen_work_area(left, top, width, height, 0);  // the desktop's, not the one under the mouse
  const int right = left + width, bottom = top + height;
  // Placed before it is mapped, so it never shows elsewhere first.
  position(right - left - w(), bottom - top - h());
  show();
  platform::MakeToolWindow(this);
}

std::string CSetupAskDlg::SpeedLine() const {
  auto it = controls_.find(IDC_SPEED);
  return it != controls_.end() && it->second->label() ? it->second->label() : "";
}

int CSetupAskDlg::handle(int event) {
  // No dialog keyboard handling: Tab does not move the focus, Enter and
  // Escape press nothing.
  if ((event == FL_KEYBOARD || event == FL_KEYUP || event == FL_SHORTCUT) && IsDialogKey(Fl::event_key())) return 1;
  return Fl_Double_Window::handle(event);
}

void CSetupAskDlg::draw() {
  if (damage() & ~FL_DAMAGE_CHILD) {
    fl_rectf(0, 0, w(), h(), FL_BLACK);
    fl_rectf(kFrame, kFrame, w() - 2 * kFrame, h() - 2 * kFrame, backgroundColor_);
  }
  draw_children();
}

void CSetupAskDlg::CommandThunk(Fl_Widget* widget, void* id) {
  static_cast<CSetupAskDlg*>(widget->window())->OnCommand(static_cast<int>(reinterpret_cast<intptr_t>(id)));
}

void CSetupAskDlg::OnCommand(int id) {
  if (id == IDC_UPDATE) {
    owner_->SetAnswer(1);
    for (int hidden : {IDC_TITLE, IDC_DESCRIPTION, IDC_UPDATE, IDC_CANCEL}) controls_[hidden]->hide();
    for (int shown : {IDC_DOWNLOADING, IDC_SPEED, IDC_PROGRESS, IDC_CANCEL_PROGRESS}) controls_[shown]->show();
    phase_ = DialogPhase::Progress;
    redraw();
    if (!timing_) {
      Fl::add_timeout(tickSeconds_, &CSetupAskDlg::TimerThunk, this);
      timing_ = true;
    }
  } else if (id == IDC_CANCEL || id == IDC_CANCEL_PROGRESS) {
    owner_->SetAnswer(0);
  }
}

void CSetupAskDlg::OnTimer() {
  Fl::repeat_timeout(tickSeconds_, &CSetupAskDlg::TimerThunk, this);
  owner_->RefreshDownload();
  controls_[IDC_SPEED]->copy_label(SpeedText(owner_->DownloadSpeed()).c_str());
  controls_[IDC_SPEED]->redraw();
  position_ = ProgressPosition(owner_->GetProgress());
  if (progress_) progress_->SetPos(position_);
}

void CSetupAskDlg::TimerThunk(void* dialog) { static_cast<CSetupAskDlg*>(dialog)->OnTimer(); }
