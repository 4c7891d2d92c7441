/*
 * Keeps the setup dialog as constant tables and converts its measures to pixels. A caller gets the
 * template by its id, finds controls in it by theirs, and scales dialog units with the fixed font
 * size below, so the results do not depend on the fonts installed.
 */
#include "resources/DialogTemplate.h"

namespace {

constexpr int kBaseUnitX = 6;   // average character width of the 8-point dialog font
constexpr int kBaseUnitY = 13;  // its character height

// The two Cancel buttons share one rectangle but have different ids, one for each phase.
constexpr DialogControl kSetupAskControls[] = {
    {IDC_UPDATE, ControlKind::OwnerDrawnButton, "Update", 91, 143, 50, 14, true, DialogPhase::Prompt},
    {IDC_CANCEL, ControlKind::OwnerDrawnButton, "Cancel", 143, 143, 50, 14, true, DialogPhase::Prompt},
    {IDC_TITLE, ControlKind::StaticText, "VORNIK LIVE/VOD Player Update:", 10, 9, 102, 8, true, DialogPhase::Prompt},
    {IDC_DESCRIPTION, ControlKind::ReadOnlyEdit, "", 7, 22, 186, 117, true, DialogPhase::Prompt},
    {IDC_CANCEL_PROGRESS, ControlKind::OwnerDrawnButton, "Cancel", 143, 143, 50, 14, false, DialogPhase::Progress},
    {IDC_DOWNLOADING, ControlKind::StaticText, "Downloading...", 11, 10, 50, 8, false, DialogPhase::Progress},
    {IDC_SPEED, ControlKind::StaticText, "0 kb/s", 65, 9, 84, 8, false, DialogPhase::Progress},
    {IDC_PROGRESS, ControlKind::ProgressBar, "", 7, 68, 186, 10, false, DialogPhase::Progress},
};

constexpr DialogTemplate kSetupAsk = {
    IDD_SETUP_ASK, 200, 161, "MS Shell Dlg", 8, kSetupAskControls, sizeof kSetupAskControls / sizeof kSetupAskControls[0],
};

// MulDiv for the non-negative values of a template: rounds half up.
int MulDiv(int value, int numerator, int denominator) {
  // Widened first, so the product cannot overflow an int.
  const long long product = static_cast<long long>(value) * numerator;
  // Seven horizontal units give 42 / 4 = 10.5, computed as (42 + 2) / 4 = 11.
  return static_cast<int>((product + denominator / 2) / denominator);
}

}  // namespace

// Returns the first match in table order, or null when no control has the id.
const DialogControl* DialogTemplate::Find(int controlId) const {
  for (size_t i = 0; i < controlCount; ++i)
    if (controls[i].id == controlId) return &controls[i];
  return nullptr;
}

const DialogTemplate* LoadDialogTemplate(unsigned id) { return id == IDD_SETUP_ASK ? &kSetupAsk : nullptr; }

int DialogUnitsToPixelsX(int units) { return MulDiv(units, kBaseUnitX, 4); }
int DialogUnitsToPixelsY(int units) { return MulDiv(units, kBaseUnitY, 8); }
// At 96 pixels and 72 points to the inch, 8 points become 11 pixels.
int PointsToPixels(int points) { return MulDiv(points, 96, 72); }
