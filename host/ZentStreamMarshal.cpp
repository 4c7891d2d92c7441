#include "host/ZentStreamMarshal.h"

#include <memory>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/Door.h"
#include "stream/ZentStreamLib.h"

namespace {

// --- Typed values, by C++ type ---------------------------------------------------

void Put(DoorWriter& w, uint32_t v) { w.PutU32(v); }
void Put(DoorWriter& w, uint64_t v) { w.PutU64(v); }
void Put(DoorWriter& w, double v) { w.PutF64(v); }
void Put(DoorWriter& w, int16_t v) { w.PutBool(v); }
void Put(DoorWriter& w, BSTR v) { w.PutBstr(v); }

void Get(DoorReader& r, uint32_t* v) { r.GetU32(v); }
void Get(DoorReader& r, uint64_t* v) { r.GetU64(v); }
void Get(DoorReader& r, double* v) { r.GetF64(v); }
void Get(DoorReader& r, int16_t* v) { r.GetBool(v); }
void Get(DoorReader& r, BSTR* v) { r.GetBstr(v); }

template <class T>
void Free(T&) {}
void Free(BSTR& v) {
  SysFreeString(v);
  v = nullptr;
}

template <class... T>
uint32_t MaskOf(T*... outs) {
  uint32_t mask = 0, bit = 1;
  ((mask |= outs ? bit : 0, bit <<= 1), ...);
  return mask;
}

// --- Server side ---------------------------------------------------------------------

/// The out values of one call on the server: zero or null to start with,
/// offered to the object only where the caller asked for them.
template <class... T>
class StubOuts {
 public:
  explicit StubOuts(DoorReader& in) { in.GetU32(&mask_); }
  StubOuts(const StubOuts&) = delete;
  StubOuts& operator=(const StubOuts&) = delete;
  ~StubOuts() {
    std::apply([](auto&... v) { (Free(v), ...); }, values_);
  }

  template <size_t I>
  auto* Ptr() {
    return (mask_ >> I) & 1 ? &std::get<I>(values_) : nullptr;
  }
  void Write(DoorWriter& out) { Write(out, std::index_sequence_for<T...>{}); }

 private:
  template <size_t... I>
  void Write(DoorWriter& out, std::index_sequence<I...>) {
    (((mask_ >> I) & 1 ? Put(out, std::get<I>(values_)) : void()), ...);
  }

  uint32_t mask_ = 0;
  std::tuple<T...> values_{};
};

// A call whose only in value is a stream id and whose results are all out
// values: GetStreamURL, GetNetInfo and their like.
template <class... T, size_t... I>
HRESULT CallForId(IZentStreamSvr* svr, HRESULT (IZentStreamSvr::*method)(ULONG, T*...), ULONG id, StubOuts<T...>& o,
                  std::index_sequence<I...>) {
  return (svr->*method)(id, o.template Ptr<I>()...);
}

template <class... T>
HRESULT ForId(IZentStreamSvr* svr, DoorReader& in, DoorWriter& out, HRESULT (IZentStreamSvr::*method)(ULONG, T*...)) {
  StubOuts<T...> o(in);
  ULONG id = 0;
  in.GetU32(&id);
  if (!in.Done()) return E_INVALIDARG;
  const HRESULT hr = CallForId(svr, method, id, o, std::index_sequence_for<T...>{});
  o.Write(out);
  return hr;
}

// Every method reads all of its in values first and calls only when they
// were all there; the door drops the connection otherwise.
HRESULT DoStartStream(IZentStreamSvr* svr, DoorReader& in, DoorWriter& out) {
  StubOuts<ULONG> o(in);
  CComBSTR nat, cgi, action, stun, movie;
  ULONG ports = 0, size = 0;
  std::vector<uint8_t> props;
  bool propsNull = true;
  in.GetBstr(&nat);
  in.GetBstr(&cgi);
  in.GetBstr(&action);
  in.GetBstr(&stun);
  in.GetU32(&ports);
  in.GetBstr(&movie);
  in.GetU32(&size);
  in.GetBytes(&props, &propsNull);
  if (!in.Done()) return E_INVALIDARG;
  if (!propsNull && props.size() != size) return E_INVALIDARG;
  static const uint8_t kNoBytes = 0;
  const uint8_t* data = propsNull ? nullptr : props.empty() ? &kNoBytes : props.data();
  const HRESULT hr =
      svr->StartStream(nat.get(), cgi.get(), action.get(), stun.get(), ports, movie.get(), data, size, o.Ptr<0>());
  o.Write(out);
  return hr;
}

HRESULT DoStopStream(IZentStreamSvr* svr, DoorReader& in, DoorWriter&) {
  ULONG id = 0;
  in.GetU32(&id);
  if (!in.Done()) return E_INVALIDARG;
  return svr->StopStream(id);
}

HRESULT DoNotifyPlayState(IZentStreamSvr* svr, DoorReader& in, DoorWriter&) {
  ULONG id = 0, state = 0;
  in.GetU32(&id);
  in.GetU32(&state);
  if (!in.Done()) return E_INVALIDARG;
  return svr->NotifyPlayState(id, state);
}

HRESULT DoCanWork(IZentStreamSvr* svr, DoorReader& in, DoorWriter& out) {
  StubOuts<VARIANT_BOOL> o(in);
  if (!in.Done()) return E_INVALIDARG;
  const HRESULT hr = svr->CanWork(o.Ptr<0>());
  o.Write(out);
  return hr;
}

HRESULT DoSetProperty(IZentStreamSvr* svr, DoorReader& in, DoorWriter&) {
  ULONG id = 0;
  CComBSTR name, value;
  in.GetU32(&id);
  in.GetBstr(&name);
  in.GetBstr(&value);
  if (!in.Done()) return E_INVALIDARG;
  return svr->SetProperty(id, name.get(), value.get());
}

HRESULT DoStartVodService(IZentStreamSvr* svr, DoorReader& in, DoorWriter&) {
  if (!in.Done()) return E_INVALIDARG;
  return svr->StartVodService();
}

HRESULT DoStopVodService(IZentStreamSvr* svr, DoorReader& in, DoorWriter&) {
  if (!in.Done()) return E_INVALIDARG;
  return svr->StopVodService();
}

HRESULT DoCheckSetupVersion(IZentStreamSvr* svr, DoorReader& in, DoorWriter&) {
  CComBSTR url;
  in.GetBstr(&url);
  if (!in.Done()) return E_INVALIDARG;
  return svr->CheckSetupVersion(url.get());
}

HRESULT DoDownloadCodecs(IZentStreamSvr* svr, DoorReader& in, DoorWriter&) {
  ULONG id = 0;
  CComBSTR url;
  in.GetU32(&id);
  in.GetBstr(&url);
  if (!in.Done()) return E_INVALIDARG;
  return svr->DownloadCodecs(id, url.get());
}

using MethodStub = HRESULT (*)(IZentStreamSvr*, DoorReader&, DoorWriter&);

struct Method {
  int32_t dispId;
  MethodStub call;
};

// The methods by dispatch id; the property kDispEnableCheckTimer is apart
// as it answers to get and put rather than to a call.
const Method kMethods[] = {
    {kDispStartStream, &DoStartStream},
    {kDispStopStream, &DoStopStream},
    {kDispGetStreamURL,
     [](IZentStreamSvr* s, DoorReader& in, DoorWriter& out) { return ForId(s, in, out, &IZentStreamSvr::GetStreamURL); }},
    {kDispGetStreamState,
     [](IZentStreamSvr* s, DoorReader& in, DoorWriter& out) {
       return ForId(s, in, out, &IZentStreamSvr::GetStreamState);
     }},
    {kDispGetNetInfo,
     [](IZentStreamSvr* s, DoorReader& in, DoorWriter& out) { return ForId(s, in, out, &IZentStreamSvr::GetNetInfo); }},
    {kDispGetVodDownInfo,
     [](IZentStreamSvr* s, DoorReader& in, DoorWriter& out) {
       return ForId(s, in, out, &IZentStreamSvr::GetVodDownInfo);
     }},
    {kDispGetVodFileBitrate,
     [](IZentStreamSvr* s, DoorReader& in, DoorWriter& out) {
       return ForId(s, in, out, &IZentStreamSvr::GetVodFileBitrate);
     }},
    {kDispNotifyPlayState, &DoNotifyPlayState},
    {kDispIsLiveStream,
     [](IZentStreamSvr* s, DoorReader& in, DoorWriter& out) { return ForId(s, in, out, &IZentStreamSvr::IsLiveStream); }},
    {kDispCanWork, &DoCanWork},
    {kDispSetProperty, &DoSetProperty},
    {kDispStartVodService, &DoStartVodService},
    {kDispStopVodService, &DoStopVodService},
    {kDispGetChannelID,
     [](IZentStreamSvr* s, DoorReader& in, DoorWriter& out) { return ForId(s, in, out, &IZentStreamSvr::GetChannelID); }},
    {kDispCheckSetupVersion, &DoCheckSetupVersion},
    {kDispDownloadCodecs, &DoDownloadCodecs},
};

class CZentStreamSvrStub final : public DoorStub {
 public:
  explicit CZentStreamSvrStub(IZentStreamSvr* svr) : svr_(svr) {}  // takes the reference
  ~CZentStreamSvrStub() override { svr_->Release(); }

  HRESULT Invoke(int32_t dispId, uint16_t flags, DoorReader& in, DoorWriter& out) override;

 private:
  HRESULT Property(uint16_t flags, DoorReader& in, DoorWriter& out);

  IZentStreamSvr* const svr_;
};

HRESULT CZentStreamSvrStub::Invoke(int32_t dispId, uint16_t flags, DoorReader& in, DoorWriter& out) {
  if (dispId == kDispEnableCheckTimer) return Property(flags, in, out);
  if (flags != DISPATCH_METHOD) return DISP_E_MEMBERNOTFOUND;
  for (const Method& method : kMethods) {
    if (method.dispId == dispId) return method.call(svr_, in, out);
  }
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT CZentStreamSvrStub::Property(uint16_t flags, DoorReader& in, DoorWriter& out) {
  if (flags == DISPATCH_PROPERTYGET) {
    StubOuts<VARIANT_BOOL> o(in);
    if (!in.Done()) return E_INVALIDARG;
    const HRESULT hr = svr_->get_EnableCheckTimer(o.Ptr<0>());
    o.Write(out);
    return hr;
  }
  if (flags == DISPATCH_PROPERTYPUT) {
    VARIANT_BOOL value = VARIANT_FALSE;
    in.GetBool(&value);
    if (!in.Done()) return E_INVALIDARG;
    return svr_->put_EnableCheckTimer(value);
  }
  return DISP_E_MEMBERNOTFOUND;
}

std::unique_ptr<DoorStub> MakeStub(IUnknown* object) {
  void* svr = nullptr;
  if (FAILED(object->QueryInterface(IID_IZentStreamSvr, &svr)) || !svr) return nullptr;
  std::unique_ptr<DoorStub> stub(new (std::nothrow) CZentStreamSvrStub(static_cast<IZentStreamSvr*>(svr)));
  if (!stub) static_cast<IZentStreamSvr*>(svr)->Release();
  return stub;
}

// --- Client side -----------------------------------------------------------------------

/// A stream object in the serving process. Its connection, and with it the
/// object over there, lives until the last Release.
class CZentStreamSvrProxy final : public CSingleInterface<IZentStreamSvr, IID_IZentStreamSvr> {
 public:
  explicit CZentStreamSvrProxy(std::shared_ptr<DoorChannel> channel) : channel_(std::move(channel)) {}

  HRESULT StartStream(BSTR bsNat, BSTR bsCGI, BSTR bsAction, BSTR bsStun, ULONG ulPortRange, BSTR bsMovieURL,
                      const uint8_t* lpPropertiesData, ULONG ulSize, ULONG* pulStreamID) override {
    DoorWriter in;
    in.PutU32(MaskOf(pulStreamID));
    in.PutBstr(bsNat);
    in.PutBstr(bsCGI);
    in.PutBstr(bsAction);
    in.PutBstr(bsStun);
    in.PutU32(ulPortRange);
    in.PutBstr(bsMovieURL);
    in.PutU32(ulSize);
    in.PutBytes(lpPropertiesData, lpPropertiesData ? ulSize : 0);
    return Finish(kDispStartStream, DISPATCH_METHOD, in, pulStreamID);
  }
  HRESULT StopStream(ULONG ulStreamID) override {
    DoorWriter in;
    in.PutU32(ulStreamID);
    return Finish(kDispStopStream, DISPATCH_METHOD, in);
  }
  HRESULT GetStreamURL(ULONG ulStreamID, BSTR* bsStreamURL) override {
    return Query(kDispGetStreamURL, ulStreamID, bsStreamURL);
  }
  HRESULT GetStreamState(ULONG ulStreamID, ULONG* ulState, BSTR* bsStateDesc, VARIANT_BOOL* vbHaveMoreState) override {
    return Query(kDispGetStreamState, ulStreamID, ulState, bsStateDesc, vbHaveMoreState);
  }
  HRESULT GetNetInfo(ULONG ulStreamID, ULONG* pulConnect, ULONG* pulDownSpeed, ULONG* pulUpSpeed,
                     ULONGLONG* pulTotalDown, ULONGLONG* pulTotalUp, double* pdbNetState) override {
    return Query(kDispGetNetInfo, ulStreamID, pulConnect, pulDownSpeed, pulUpSpeed, pulTotalDown, pulTotalUp,
                 pdbNetState);
  }
  HRESULT GetVodDownInfo(ULONG ulStreamID, ULONGLONG* pulDownloaded, double* pdbDownPercent) override {
    return Query(kDispGetVodDownInfo, ulStreamID, pulDownloaded, pdbDownPercent);
  }
  HRESULT GetVodFileBitrate(ULONG ulStreamID, ULONG* pulVodBitrate) override {
    return Query(kDispGetVodFileBitrate, ulStreamID, pulVodBitrate);
  }
  HRESULT NotifyPlayState(ULONG ulStreamID, ULONG ulState) override {
    DoorWriter in;
    in.PutU32(ulStreamID);
    in.PutU32(ulState);
    return Finish(kDispNotifyPlayState, DISPATCH_METHOD, in);
  }
  HRESULT IsLiveStream(ULONG ulStreamID, VARIANT_BOOL* pvbLive) override {
    return Query(kDispIsLiveStream, ulStreamID, pvbLive);
  }
  HRESULT CanWork(VARIANT_BOOL* pvbCanwork) override {
    DoorWriter in;
    in.PutU32(MaskOf(pvbCanwork));
    return Finish(kDispCanWork, DISPATCH_METHOD, in, pvbCanwork);
  }
  HRESULT SetProperty(ULONG ulStreamID, BSTR bsName, BSTR bsValue) override {
    DoorWriter in;
    in.PutU32(ulStreamID);
    in.PutBstr(bsName);
    in.PutBstr(bsValue);
    return Finish(kDispSetProperty, DISPATCH_METHOD, in);
  }
  HRESULT StartVodService() override { return Finish(kDispStartVodService, DISPATCH_METHOD, DoorWriter()); }
  HRESULT StopVodService() override { return Finish(kDispStopVodService, DISPATCH_METHOD, DoorWriter()); }
  HRESULT GetChannelID(ULONG ulStreamID, ULONGLONG* pulChannelId) override {
    return Query(kDispGetChannelID, ulStreamID, pulChannelId);
  }
  HRESULT CheckSetupVersion(BSTR bsUpdateUrl) override {
    DoorWriter in;
    in.PutBstr(bsUpdateUrl);
    return Finish(kDispCheckSetupVersion, DISPATCH_METHOD, in);
  }
  HRESULT DownloadCodecs(ULONG ulStreamID, BSTR bsUpdateUrl) override {
    DoorWriter in;
    in.PutU32(ulStreamID);
    in.PutBstr(bsUpdateUrl);
    return Finish(kDispDownloadCodecs, DISPATCH_METHOD, in);
  }
  HRESULT get_EnableCheckTimer(VARIANT_BOOL* pVal) override {
    DoorWriter in;
    in.PutU32(MaskOf(pVal));
    return Finish(kDispEnableCheckTimer, DISPATCH_PROPERTYGET, in, pVal);
  }
  HRESULT put_EnableCheckTimer(VARIANT_BOOL newVal) override {
    DoorWriter in;
    in.PutBool(newVal);
    return Finish(kDispEnableCheckTimer, DISPATCH_PROPERTYPUT, in);
  }

 private:
  ~CZentStreamSvrProxy() = default;

  // The common shape: a stream id in, some out values back.
  template <class... T>
  HRESULT Query(int32_t dispId, ULONG streamId, T*... outs) {
    DoorWriter in;
    in.PutU32(MaskOf(outs...));
    in.PutU32(streamId);
    return Finish(dispId, DISPATCH_METHOD, in, outs...);
  }

  // Sends the call and hands out the wanted out values. The caller's
  // variables change only when the whole answer arrived.
  template <class... T>
  HRESULT Finish(int32_t dispId, uint16_t flags, const DoorWriter& in, T*... outs) {
    std::vector<uint8_t> reply;
    const HRESULT hr = channel_->Call(dispId, flags, in, &reply);
    // Transport failures and refused calls come without values.
    if (FAILED(hr) && reply.empty()) return hr;
    DoorReader r(reply.data(), reply.size());
    std::tuple<T...> values{};
    std::tuple<T*...> targets(outs...);
    if (!Read(r, values, targets, std::index_sequence_for<T...>{})) {
      std::apply([](auto&... v) { (Free(v), ...); }, values);
      channel_->Break();
      return RPC_E_INVALID_DATAPACKET;
    }
    return hr;
  }

  template <class Values, class Targets, size_t... I>
  static bool Read(DoorReader& r, Values& values, const Targets& targets, std::index_sequence<I...>) {
    ((std::get<I>(targets) ? Get(r, &std::get<I>(values)) : void()), ...);
    if (!r.Done()) return false;
    ((std::get<I>(targets) ? void(*std::get<I>(targets) = std::get<I>(values)) : void()), ...);
    return true;
  }

  const std::shared_ptr<DoorChannel> channel_;
};

HRESULT MakeProxy(std::shared_ptr<DoorChannel> channel, REFIID riid, void** ppv) {
  auto* proxy = new (std::nothrow) CZentStreamSvrProxy(std::move(channel));
  if (!proxy) return E_OUTOFMEMORY;
  const HRESULT hr = proxy->QueryInterface(riid, ppv);
  proxy->Release();
  return hr;
}

}  // namespace

void RegisterZentStreamMarshal() { RegisterDoorInterface(IID_IZentStreamSvr, &MakeStub, &MakeProxy); }
