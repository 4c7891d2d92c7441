#include "tests/fake_engine/FakeEngineClient.h"

#include <cstdlib>
#include <cstdio>

#include "platform/Module.h"

namespace fake {

std::string EnginePath() {
  // Programs outside the tests folder (benchmarks) say where the fake is.
  if (const char* path = std::getenv("ZENT_FAKE_ENGINE"); path && *path) return path;
  return platform::GetModuleFolder() + "/p2pcore.so";
}

Control& Engine() {
  static platform::CLibrary* library = [] {
    auto* lib = new platform::CLibrary(EnginePath());
    if (!lib->IsLoaded()) {
      std::fprintf(stderr, "fake engine: %s\n", lib->Error().c_str());
      std::abort();
    }
    return lib;
  }();
  static Control* control = library->Get<Control* (*)()>("FakeEngine_Control")();
  return *control;
}

}  // namespace fake
