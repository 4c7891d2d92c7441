// How a test reaches the fake engine that the code under test loads.
#pragma once

#include <string>

#include "tests/fake_engine/FakeEngine.h"

namespace fake {

/// Path of the fake p2pcore.so: $ZENT_FAKE_ENGINE, else beside the executable.
std::string EnginePath();

/// The fake's control object. Keeps the library loaded for the whole test
/// run, so records survive the objects that load and unload it.
Control& Engine();

/// The same fake built without the optional exports (plain/p2pcore.so
/// beside the full one), and its own control object.
std::string PlainEnginePath();
Control& PlainEngine();

}  // namespace fake
