#include "platform/ClassObjects.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/Mutex.h"

const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

struct Registration {
  CLSID clsid;
  IClassFactory* factory;  // holds a reference
  DWORD context;
};

struct Registry {
  platform::CMutex mutex;
  std::map<DWORD, Registration> entries GUARDED_BY(mutex);  // by cookie
  DWORD nextCookie GUARDED_BY(mutex) = 1;
  LocalServerHooks hooks GUARDED_BY(mutex){nullptr, nullptr};
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives until the process ends
  return *registry;
}

std::atomic<ULONG> g_serverRefs{0};

}  // namespace

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD context, DWORD, DWORD* cookie) {
  if (!object || !cookie) return E_INVALIDARG;
  void* typed = nullptr;
  if (FAILED(object->QueryInterface(IID_IClassFactory, &typed))) return E_NOINTERFACE;
  auto* factory = static_cast<IClassFactory*>(typed);
  Registry& registry = TheRegistry();
  LocalServerHooks hooks;
  {
    platform::CMutexLock lock(registry.mutex);
    *cookie = registry.nextCookie++;
    registry.entries.emplace(*cookie, Registration{clsid, factory, context});
    hooks = registry.hooks;
  }
  if ((context & CLSCTX_LOCAL_SERVER) && hooks.publish) {
    const HRESULT hr = hooks.publish(clsid, factory);
    if (FAILED(hr)) {
      CoRevokeClassObject(*cookie);
      *cookie = 0;
      return hr;
    }
  }
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  IClassFactory* factory = nullptr;
  {
    Registry& registry = TheRegistry();
    platform::CMutexLock lock(registry.mutex);
    const auto it = registry.entries.find(cookie);
    if (it == registry.entries.end()) return E_INVALIDARG;
    factory = it->second.factory;
    registry.entries.erase(it);
  }
  factory->Release();
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  LocalServerHooks hooks;
  {
    Registry& registry = TheRegistry();
    platform::CMutexLock lock(registry.mutex);
    for (const auto& [cookie, entry] : registry.entries) {
      if (entry.clsid == clsid && (entry.context & context)) {
        factory = entry.factory;
        factory->AddRef();
        break;
      }
    }
    hooks = registry.hooks;
  }
  if (factory) {
    const HRESULT hr = factory->CreateInstance(outer, riid, ppv);
    factory->Release();
    return hr;
  }
  if ((context & CLSCTX_LOCAL_SERVER) && hooks.connect) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return hooks.connect(clsid, riid, ppv);
  }
  return REGDB_E_CLASSNOTREG;
}

ULONG CoAddRefServerProcess() { return ++g_serverRefs; }

ULONG CoReleaseServerProcess() {
  ULONG current = g_serverRefs.load();
  while (current > 0 && !g_serverRefs.compare_exchange_weak(current, current - 1)) {
  }
  return current > 0 ? current - 1 : 0;
}

void SetLocalServerHooks(const LocalServerHooks& hooks) {
  Registry& registry = TheRegistry();
  platform::CMutexLock lock(registry.mutex);
  registry.hooks = hooks;
}
