/*
 * Exposes the FLTK dialog as a table of plain functions behind one exported C symbol. Enter's lock
 * stays held until Leave, so the calls between run under it.
 */
#include "update/PromptModule.h"

#include <FL/Fl.H>

#include "platform/Desktop.h"
#include "update/SetupAskDlg.h"

namespace {

bool Enter() {
  // The first lock also sets up the wake-up channel that Wake writes to.
  Fl::lock();
  if (platform::OpenDesktop()) return true;
  Fl::unlock();
  return false;
}

void Leave() {
  Fl::flush();
  Fl::unlock();
}

void* Create(IPromptOwner* owner, const char16_t* description, size_t length, int32_t tickMs) {
  std::unique_ptr<CSetupAskDlg> dialog =
      CSetupAskDlg::Create(owner, std::u16string(description, length), std::chrono::milliseconds(tickMs));
  if (!dialog) return nullptr;
  dialog->InitDialog();
  Fl::flush();
  // Ownership leaves as an untyped pointer, so the caller has to hand it back to Destroy.
  return dialog.release();
}

void Destroy(void* dialog) {
  delete static_cast<CSetupAskDlg*>(dialog);
  // Deleting the dialog hides its window; the flush sends that to the display without waiting for
  // another Wait.
  Fl::flush();
}

void Wait() { Fl::wait(); }

void Wake() { Fl::awake(static_cast<void*>(nullptr)); }

void Look(void* dialog, CPrompt::View* view) {
  auto* d = static_cast<CSetupAskDlg*>(dialog);
  view->open = d->shown();
  view->phase = d->Phase();
  view->position = d->Position();
  view->speedText = d->SpeedLine();
}

constexpr PromptModule kModule = {PromptModule::kVersion, &Enter, &Leave, &Create, &Destroy, &Wait, &Wake, &Look};

}  // namespace

extern "C" __attribute__((visibility("default"))) const PromptModule* ZentPromptModule() { return &kModule; }
