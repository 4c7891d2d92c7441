// Class objects, object creation and the server process count of the mini-COM.
#pragma once

#include "platform/Com.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD CLSCTX_SERVER = CLSCTX_ALL;

constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;

extern const IID IID_IClassFactory;

/// Makes the objects of one class.
struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

/// Registers `factory` as the class object of `clsid` in this process (the
/// registry takes a reference). With CLSCTX_LOCAL_SERVER the class is also
/// offered to other processes through the local-server hooks, when set.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags, DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

/// Creates an object of `clsid`: from a class object registered in this
/// process first; else, when the context allows a local server, through the
/// local-server hooks (a proxy to the serving process). REGDB_E_CLASSNOTREG
/// when neither has the class.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);

/// The process's server reference count; the new count is returned.
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();

/// How classes reach other processes; installed by the object door. Both
/// may be null (no door: local classes only).
struct LocalServerHooks {
  // Start offering `factory` for `clsid` to other processes.
  HRESULT (*publish)(REFCLSID clsid, IClassFactory* factory);
  // Create an object of `clsid` in the process that offers it.
  HRESULT (*connect)(REFCLSID clsid, REFIID riid, void** ppv);
};
void SetLocalServerHooks(const LocalServerHooks& hooks);
