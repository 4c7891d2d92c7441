// The window that asks whether to update and then shows the download.
#pragma once

#include <FL/Fl_Double_Window.H>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "resources/DialogTemplate.h"

class CColorButton;
class CColorProgressCtrl;
class IPromptOwner;
class Fl_Widget;

/// One per asking, made and destroyed by the prompt thread, which owns every
/// call into it. Built from dialog template IDD_SETUP_ASK. Talks to the
/// updater only through its owner. The window's children belong to it.
class CSetupAskDlg : public Fl_Double_Window {
 public:
  /// Null when the template is missing. The desktop must be open.
  static std::unique_ptr<CSetupAskDlg> Create(IPromptOwner* owner, std::u16string description,
                                              std::chrono::milliseconds tickPeriod);
  ~CSetupAskDlg() override;

  /// Fills in the description, takes the colours, shows the window and puts
  /// it in the bottom-right corner of the work area.
  void InitDialog();

  DialogPhase Phase() const { return phase_; }
  int Position() const { return position_; }
  std::string SpeedLine() const;

  int handle(int event) override;

 protected:
  void draw() override;

 private:
  CSetupAskDlg(const DialogTemplate& dialog, IPromptOwner* owner, std::u16string description,
               std::chrono::milliseconds tickPeriod);
  void OnCommand(int id);
  void OnTimer();
  static void CommandThunk(Fl_Widget* widget, void* id);
  static void TimerThunk(void* dialog);

  IPromptOwner* const owner_;
  const std::u16string description_;
  CColorProgressCtrl* progress_ = nullptr;
  int position_ = 0;
  Fl_Color filledColor_;
  Fl_Color remainingColor_;
  Fl_Color backgroundColor_;
  CColorButton* buttons_[3] = {};  // IDC_UPDATE, IDC_CANCEL, IDC_CANCEL_PROGRESS
  const double tickSeconds_;
  bool timing_ = false;
  DialogPhase phase_;
  std::map<int, Fl_Widget*> controls_;
};
