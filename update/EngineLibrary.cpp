#include "update/EngineLibrary.h"

#include <map>

#include "platform/Mutex.h"

namespace {

constexpr const char kEngineFile[] = "/p2pcore.so";

struct Loaded {
  platform::CMutex mutex;
  std::map<std::string, std::weak_ptr<platform::CLibrary>> byPath GUARDED_BY(mutex);
};

Loaded& Libraries() {
  static Loaded* const loaded = new Loaded;  // outlives every holder
  return *loaded;
}

}  // namespace

std::shared_ptr<platform::CLibrary> OpenEngineLibrary(const std::string& path) {
  const std::string file = path.empty() ? platform::GetModuleFolder() + kEngineFile : path;
  Loaded& loaded = Libraries();
  platform::CMutexLock lock(loaded.mutex);
  std::weak_ptr<platform::CLibrary>& slot = loaded.byPath[file];
  std::shared_ptr<platform::CLibrary> library = slot.lock();
  if (library && library->IsLoaded()) return library;
  library = std::make_shared<platform::CLibrary>(file);
  slot = library;
  return library;
}
