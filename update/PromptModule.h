// The boundary between the updater and the module that draws its prompt.
// The toolkit and its desktop libraries cost a few MiB resident once
// loaded, so they live in zentprompt.so beside the executable, loaded on
// the first prompt only; a service that never asks never pays for them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update/Prompt.h"

/// The module's calls, all made by the prompt thread that holds the
/// desktop, except Wake, which any thread may call between Enter and Leave.
struct PromptModule {
  static constexpr uint32_t kVersion = 1;
  uint32_t version;
  /// Connects to the desktop and takes the toolkit's lock; false when
  /// there is no desktop (the lock is not held then).
  bool (*Enter)();
  void (*Leave)();
  /// Creates, initialises and shows the dialog; null when it cannot be made.
  void* (*Create)(IPromptOwner* owner, const char16_t* description, size_t length, int32_t tickMs);
  void (*Destroy)(void* dialog);
  /// Handles the desktop's events until something happens.
  void (*Wait)();
  /// Makes a Wait return.
  void (*Wake)();
  void (*Look)(void* dialog, CPrompt::View* view);
};

extern "C" const PromptModule* ZentPromptModule();
