// The engine plug-in as the service loads it: one loaded library per path,
// shared by the stream object and the updater that call into it.
#pragma once

#include <memory>
#include <string>

#include "platform/Module.h"

/// The engine at `path` (empty: p2pcore.so beside the executable), loaded
/// on the first call and shared by every holder; unloaded when the last one
/// lets go. Never null: a library that failed to load is returned unloaded,
/// its Error() says why. Any thread.
std::shared_ptr<platform::CLibrary> OpenEngineLibrary(const std::string& path);
