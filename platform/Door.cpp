// The object door's registry of interfaces and its entry points; the wire,
// the server and the client live in DoorWire, DoorServer and DoorChannel.
#include "platform/Door.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/DoorWire.h"
#include "platform/Mutex.h"
#include "platform/System.h"

namespace {

using doorwire::InterfaceEntry;

struct InterfaceRegistry {
  platform::CMutex mutex;
  std::vector<InterfaceEntry> entries GUARDED_BY(mutex);
};

InterfaceRegistry& Interfaces() {
  static auto* registry = new InterfaceRegistry;  // lives until the process ends
  return *registry;
}

}  // namespace

namespace doorwire {

bool FindInterface(REFIID iid, InterfaceEntry* out) {
  InterfaceRegistry& registry = Interfaces();
  platform::CMutexLock lock(registry.mutex);
  for (const InterfaceEntry& entry : registry.entries) {
    if (entry.iid == iid) {
      *out = entry;
      return true;
    }
  }
  return false;
}

}  // namespace doorwire

namespace {

HRESULT PublishHook(REFCLSID clsid, IClassFactory* factory) { return PublishDoor(clsid, factory); }
HRESULT ConnectHook(REFCLSID clsid, REFIID riid, void** ppv) { return ConnectDoor(clsid, riid, ppv); }

}  // namespace

// --- Public entry points -----------------------------------------------------------------

void RegisterDoorInterface(REFIID iid, DoorStubMaker makeStub, DoorProxyMaker makeProxy) {
  InterfaceRegistry& registry = Interfaces();
  platform::CMutexLock lock(registry.mutex);
  for (InterfaceEntry& entry : registry.entries) {
    if (entry.iid == iid) {
      entry.makeStub = makeStub;
      entry.makeProxy = makeProxy;
      return;
    }
  }
  registry.entries.push_back(InterfaceEntry{iid, makeStub, makeProxy});
}

void InstallDoor() { SetLocalServerHooks(LocalServerHooks{&PublishHook, &ConnectHook}); }

std::string DoorSocketPath(REFCLSID clsid) {
  const auto folder = platform::GetRuntimeFolder();
  if (!folder) return std::string();
  return *folder + "/" + GuidToString(clsid) + ".sock";
}
