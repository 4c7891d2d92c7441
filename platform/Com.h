// Mini-COM: the COM vocabulary the service is written in, on POSIX.
//
// HRESULT values are Windows' own, BSTR is a length-prefixed UTF-16 string
// (char16_t), VARIANT_BOOL is -1/0. Apartments are only counted per thread:
// nothing here marshals between threads of one process, so callers keep their
// own locking as they would with a free-threaded object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

using HRESULT = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using VARIANT_BOOL = int16_t;
using OLECHAR = char16_t;
using BSTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case, as Windows writes it.
std::string GuidToString(const GUID& guid);

extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IConnectionPointContainer;
extern const IID IID_IConnectionPoint;

/// The root interface. Objects are destroyed by their last Release; the
/// destructor is protected so that nobody deletes through an interface.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// --- BSTR -----------------------------------------------------------------
// Layout as on Windows: a 32-bit byte length, then the UTF-16 units, then a
// terminating zero unit; the BSTR points at the first unit. A null BSTR is
// the empty string.
BSTR SysAllocString(LPCOLESTR text);
BSTR SysAllocStringLen(LPCOLESTR text, uint32_t length);
BSTR SysAllocString(const std::u16string& text);
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);

/// Owns one BSTR; frees it on destruction.
class CComBSTR {
 public:
  CComBSTR() = default;
  explicit CComBSTR(const std::u16string& text) : str_(SysAllocString(text)) {}
  explicit CComBSTR(LPCOLESTR text) : str_(SysAllocString(text)) {}
  CComBSTR(const CComBSTR&) = delete;
  CComBSTR& operator=(const CComBSTR&) = delete;
  ~CComBSTR() { SysFreeString(str_); }

  BSTR get() const { return str_; }
  BSTR* operator&() { return &str_; }  // out parameter; must be empty
  uint32_t Length() const { return SysStringLen(str_); }
  std::u16string str() const { return str_ ? std::u16string(str_, SysStringLen(str_)) : std::u16string(); }
  void Reset(BSTR text = nullptr) {
    SysFreeString(str_);
    str_ = text;
  }

 private:
  BSTR str_ = nullptr;
};

// --- Apartments -------------------------------------------------------------
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Counted per thread: the first call of a thread gives S_OK, later ones
// S_FALSE; a different model on an initialised thread gives
// RPC_E_CHANGED_MODE. Every successful call needs its CoUninitialize.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();
bool CoIsInitialized();

// --- Connection points ------------------------------------------------------
struct IConnectionPoint;

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* piid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;

 protected:
  ~IConnectionPoint() = default;
};

/// IUnknown for an object that offers one interface besides IUnknown:
/// QueryInterface, and a thread-safe count whose last Release deletes the
/// object. Objects start with one reference, the creator's.
template <class Interface, const IID& kIid>
class CSingleInterface : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == kIid) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~CSingleInterface() = default;

 private:
  std::atomic<ULONG> refs_{1};
};
