#include "host/ZentStreamModule.h"

#include <new>

#include "stream/ZentStreamLib.h"
#include "stream/ZentStreamSvr.h"

namespace {

/// The class factory of ZentStreamSvr: every CreateInstance is a new object
/// with stream ids of its own. Aggregation is not offered.
class CZentStreamSvrFactory final : public CSingleInterface<IClassFactory, IID_IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    CZentStreamSvr* svr = CZentStreamSvr::Create();
    if (!svr) return E_OUTOFMEMORY;
    const HRESULT hr = svr->QueryInterface(riid, ppv);
    svr->Release();
    return hr;
  }
  HRESULT LockServer(bool lock) override {
    if (lock)
      CZentStreamModule::Instance().Lock();
    else
      CZentStreamModule::Instance().Unlock();
    return S_OK;
  }

 private:
};

IClassFactory* CreateSvrFactory() { return new (std::nothrow) CZentStreamSvrFactory; }

CZentStreamModule::Entry g_classObjectTable[] = {
    {&CLSID_ZentStreamSvr, &CreateSvrFactory, nullptr, 0},
};

}  // namespace

CZentStreamModule& CZentStreamModule::Instance() {
  static CZentStreamModule module;
  return module;
}

CZentStreamModule::CZentStreamModule() : table_(g_classObjectTable), entries_(std::size(g_classObjectTable)) {}

HRESULT CZentStreamModule::RegisterClassObjects(DWORD context, DWORD flags) {
  if (!table_) return E_INVALIDARG;
  HRESULT hr = S_FALSE;
  for (size_t i = 0; i < entries_ && SUCCEEDED(hr); ++i) {
    Entry& entry = table_[i];
    if (!entry.createFactory) continue;
    IClassFactory* factory = entry.createFactory();
    if (!factory) return E_OUTOFMEMORY;
    void* unknown = nullptr;
    hr = factory->QueryInterface(IID_IUnknown, &unknown);
    if (SUCCEEDED(hr)) {
      hr = CoRegisterClassObject(*entry.clsid, static_cast<IUnknown*>(unknown), context, flags, &entry.cookie);
      static_cast<IUnknown*>(unknown)->Release();
      if (SUCCEEDED(hr)) entry.classObject = factory;
    }
    factory->Release();
  }
  return hr;
}

ULONG CZentStreamModule::Lock() { return CoAddRefServerProcess(); }

// The count may reach zero when the last client leaves; the host keeps
// serving all the same.
ULONG CZentStreamModule::Unlock() { return CoReleaseServerProcess(); }
