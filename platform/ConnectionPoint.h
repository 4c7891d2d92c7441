// One connection point of an object's connection-point container.
#pragma once

#include <map>
#include <mutex>

#include "platform/Com.h"
#include "platform/Mutex.h"

/// A connection point embedded in the object that owns it (the container).
/// Its reference count is the container's: AddRef and Release go to the
/// container, so a client holding the point keeps the object alive.
/// Advised sinks are held with a reference until Unadvise or destruction.
/// Any thread may call; `mutex_` guards the sink table.
class CConnectionPoint final : public IConnectionPoint {
 public:
  CConnectionPoint(IConnectionPointContainer* container, const IID& iid) : container_(container), iid_(iid) {}
  CConnectionPoint(const CConnectionPoint&) = delete;
  CConnectionPoint& operator=(const CConnectionPoint&) = delete;
  ~CConnectionPoint();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return container_->AddRef(); }
  ULONG Release() override { return container_->Release(); }

  HRESULT GetConnectionInterface(IID* piid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;

  size_t SinkCount() const;

 private:
  IConnectionPointContainer* const container_;
  const IID iid_;
  mutable platform::CMutex mutex_;
  std::map<DWORD, IUnknown*> sinks_ GUARDED_BY(mutex_);
  DWORD nextCookie_ GUARDED_BY(mutex_) = 1;
};
