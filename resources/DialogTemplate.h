// Dialog templates, compiled in: the layout of each dialog as data, so that
// the code building a dialog holds no positions or texts of its own.
#pragma once

#include <cstddef>

enum DialogId : unsigned { IDD_SETUP_ASK = 101 };

enum ControlId : int {
  IDC_UPDATE = 1,
  IDC_CANCEL = 2,
  IDC_CANCEL_PROGRESS = 3,
  IDC_DESCRIPTION = 1001,
  IDC_TITLE = 1002,
  IDC_DOWNLOADING = 1003,
  IDC_SPEED = 1004,
  IDC_PROGRESS = 1005,
};

enum class ControlKind { OwnerDrawnButton, StaticText, ReadOnlyEdit, ProgressBar };
/// Which step of a two-step dialog a control belongs to.
enum class DialogPhase { Prompt, Progress };

/// One control; position and size in dialog units.
struct DialogControl {
  int id;
  ControlKind kind;
  const char* text;  // UTF-8
  int x, y, width, height;
  bool visible;      // initially
  DialogPhase phase;
};

struct DialogTemplate {
  unsigned id;
  int width, height;  // dialog units
  const char* fontFace;
  int fontPoints;
  const DialogControl* controls;
  size_t controlCount;

  const DialogControl* Find(int controlId) const;
};

/// The template of dialog `id`, or null when there is none.
const DialogTemplate* LoadDialogTemplate(unsigned id);

/// Dialog units to pixels for the template font at 96 dpi: 8-point base
/// units of 6 by 13 pixels, a dialog unit being a quarter of the width and
/// an eighth of the height, rounded like MulDiv.
int DialogUnitsToPixelsX(int units);
int DialogUnitsToPixelsY(int units);
/// The template's point size in pixels at 96 dpi.
int PointsToPixels(int points);
