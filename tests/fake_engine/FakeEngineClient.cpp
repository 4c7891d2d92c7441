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

namespace {

// Loaded for the whole test run (the library is never freed), so records
// survive the objects that load and unload it.
Control* LoadControl(const std::string& path, platform::CLibrary** keep) {
  *keep = new platform::CLibrary(path);
  if (!(*keep)->IsLoaded()) {
    std::fprintf(stderr, "fake engine: %s\n", (*keep)->Error().c_str());
    std::abort();
  }
  return (*keep)->Get<Control* (*)()>("FakeEngine_Control")();
}

}  // namespace

Control& Engine() {
  static platform::CLibrary* library = nullptr;
  static Control* control = LoadControl(EnginePath(), &library);
  return *control;
}

std::string PlainEnginePath() {
  const std::string full = EnginePath();
  return full.substr(0, full.rfind('/') + 1) + "plain/p2pcore.so";
}

Control& PlainEngine() {
  static platform::CLibrary* library = nullptr;
  static Control* control = LoadControl(PlainEnginePath(), &library);
  return *control;
}

}  // namespace fake
