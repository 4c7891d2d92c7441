#include "platform/ConnectionPoint.h"

CConnectionPoint::~CConnectionPoint() {
  for (auto& [cookie, sink] : sinks_) sink->Release();
}

HRESULT CConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT CConnectionPoint::GetConnectionInterface(IID* piid) {
  if (!piid) return E_POINTER;
  *piid = iid_;
  return S_OK;
}

HRESULT CConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  container_->AddRef();
  *ppCPC = container_;
  return S_OK;
}

HRESULT CConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  // The sink must speak the outgoing interface, or at least be an object.
  void* typed = nullptr;
  if (FAILED(sink->QueryInterface(iid_, &typed)) && FAILED(sink->QueryInterface(IID_IUnknown, &typed)))
    return CONNECT_E_CANNOTCONNECT;
  platform::CMutexLock lock(mutex_);
  *cookie = nextCookie_++;
  sinks_.emplace(*cookie, static_cast<IUnknown*>(typed));
  return S_OK;
}

HRESULT CConnectionPoint::Unadvise(DWORD cookie) {
  IUnknown* sink = nullptr;
  {
    platform::CMutexLock lock(mutex_);
    auto it = sinks_.find(cookie);
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    sink = it->second;
    sinks_.erase(it);
  }
  sink->Release();
  return S_OK;
}

size_t CConnectionPoint::SinkCount() const {
  platform::CMutexLock lock(mutex_);
  return sinks_.size();
}
