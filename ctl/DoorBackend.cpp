/*
 * Implements Backend on a COM stream object that the service creates for this run and that is
 * reached through the door. Connect has to succeed first: it fills the one interface pointer the
 * other calls go through, and the destructor releases it. The methods convert strings to BSTRs,
 * make their calls and turn each HRESULT into a Status. A lost connection gets an exit code of its
 * own, by which callers can tell a dead service from a failed call.
 */
#include "ctl/DoorBackend.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/ZentStreamMarshal.h"
#include "platform/ClassObjects.h"
#include "platform/CodePage.h"
#include "platform/Door.h"
#include "platform/System.h"
#include "platform/Url.h"
#include "stream/BlockBuffer.h"
#include "stream/Pack.h"
#include "stream/ZentStreamLib.h"

namespace ctl {
namespace {

class DoorBackend final : public Backend {
 public:
  ~DoorBackend() override {
    // Null when Connect was never called or failed.
    if (svr_) svr_->Release();
  }

  Status Connect() override {
    // Both set-ups go ahead of CoCreateInstance, the first call that needs the door and the
    // interface's marshalling.
    InstallDoor();
    RegisterZentStreamMarshal();
    const HRESULT hr = CoCreateInstance(CLSID_ZentStreamSvr, nullptr, CLSCTX_LOCAL_SERVER, IID_IZentStreamSvr,
                                        reinterpret_cast<void**>(&svr_));
    if (SUCCEEDED(hr)) return {};
    const std::string where = DoorSocketPath(CLSID_ZentStreamSvr);
    switch (hr) {
      case REGDB_E_CLASSNOTREG:
        return Fail(kExitNoService, "no service running (nothing answers at " + where + ")");
      case E_ACCESSDENIED:
        return Fail(kExitRefused, "the service refused us: it runs for another user (--soap reaches it)");
      case RPC_E_DISCONNECTED:
        return Fail(kExitNoService, "the service closed the connection");
      default:
        return Fail(kExitCallFailed, "cannot create the stream object: " + Hex(hr));
    }
  }

  Status Start(const StartArgs& args, uint32_t* id) override {
    // An option that was not given stays a null BSTR, which keeps it apart from one given with a
    // value.
    CComBSTR nat, cgi, action, stun;
    if (args.nat) nat.Reset(SysAllocString(platform::AnsiToWide(*args.nat)));
    if (args.cgi) cgi.Reset(SysAllocString(platform::AnsiToWide(*args.cgi)));
    if (args.action) action.Reset(SysAllocString(platform::AnsiToWide(*args.action)));
    if (args.stun) stun.Reset(SysAllocString(platform::AnsiToWide(*args.stun)));
    CComBSTR movie(platform::AnsiToWide(args.movieUrl));
    // Declared out here because StartStream is handed a pointer into it; it has to live until that
    // call returns.
    BlockBuffer props;
    if (!args.props.empty()) {
      PropertyPairs pairs;
      for (const auto& [name, value] : args.props) pairs.emplace_back(name, value);
      // Fails before StartStream, so there is no stream to stop.
      if (!PackPropertyList(pairs, props)) return Fail(kExitUsage, "properties too long");
    }
    ULONG streamId = 0;
    const HRESULT hr = svr_->StartStream(nat.get(), cgi.get(), action.get(), stun.get(), args.portRange, movie.get(),
                                         props.empty() ? nullptr : props.data(),
                                         static_cast<ULONG>(props.size()), &streamId);
    if (FAILED(hr)) return Failed("StartStream", hr);
    *id = streamId;
    return {};
  }

  Status Url(uint32_t id, std::optional<std::string>* url) override {
    BSTR text = nullptr;
    const HRESULT hr = svr_->GetStreamURL(id, &text);
    if (FAILED(hr)) return Failed("GetStreamURL", hr);
    // A null text leaves *url empty, which Lookup takes as the sign of an unknown stream.
    if (text) *url = platform::WideToAnsi(text);
    // The returned BSTR is ours to free; SysFreeString accepts null.
    SysFreeString(text);
    return {};
  }

  // Each call fetches one state and says whether more are waiting, so two queued states take two
  // calls, the second with more false. Items are appended as they come and remain in the list if a
  // later call fails.
  Status States(uint32_t id, std::vector<StateItem>* items) override {
    for (;;) {
      ULONG code = 0;
      BSTR text = nullptr;
      VARIANT_BOOL more = VARIANT_FALSE;
      const HRESULT hr = svr_->GetStreamState(id, &code, &text, &more);
      if (FAILED(hr)) return Failed("GetStreamState", hr);
      // Code 0 means that no state was queued, so it adds no item.
      if (code != 0) items->push_back(StateItem{code, platform::WideToAnsi(text)});
      SysFreeString(text);
      if (more == VARIANT_FALSE) return {};
    }
  }

  Status Net(uint32_t id, NetInfo* info) override {
    HRESULT hr = svr_->GetNetInfo(id, &info->peers, &info->down, &info->up, &info->totalDown, &info->totalUp,
                                  &info->netState);
    if (FAILED(hr)) return Failed("GetNetInfo", hr);
    VARIANT_BOOL live = VARIANT_FALSE;
    hr = svr_->IsLiveStream(id, &live);
    if (FAILED(hr)) return Failed("IsLiveStream", hr);
    info->live = live != VARIANT_FALSE;
    // Only asked for streams that are not live; for a live one the VOD fields keep the values the
    // caller passed in.
    if (!*info->live) {
      hr = svr_->GetVodDownInfo(id, &info->vodDownloaded, &info->vodPercent);
      if (FAILED(hr)) return Failed("GetVodDownInfo", hr);
    }
    return {};
  }

  Status Stop(uint32_t id) override {
    const HRESULT hr = svr_->StopStream(id);
    return FAILED(hr) ? Failed("StopStream", hr) : Status{};
  }

  Status SetProperties(uint32_t id, const std::vector<std::pair<std::string, std::string>>& props) override {
    // One call per property, in order. The first failure ends the loop, with the earlier
    // properties already handed over.
    for (const auto& [name, value] : props) {
      CComBSTR wideName(platform::AnsiToWide(name)), wideValue(platform::AnsiToWide(value));
      const HRESULT hr = svr_->SetProperty(id, wideName.get(), wideValue.get());
      if (FAILED(hr)) return Failed("SetProperty", hr);
    }
    return {};
  }

  Status PlayState(uint32_t id, uint32_t state) override {
    const HRESULT hr = svr_->NotifyPlayState(id, state);
    if (FAILED(hr)) return Failed("NotifyPlayState", hr);
    // FAILED lets success codes such as S_FALSE through; any of these other than S_OK is reported
    // as a refused state.
    return hr == S_OK ? Status{} : PlayStateRefused(state);
  }

  Status Vod(bool on) override {
    const HRESULT hr = on ? svr_->StartVodService() : svr_->StopVodService();
    return FAILED(hr) ? Failed(on ? "StartVodService" : "StopVodService", hr) : Status{};
  }

  // The SOAP service checks the URL's form before it hands it on; the object
  // checks only its origin.
  Status CheckUpdate(const std::string& url) override {
    if (!platform::PathIsURL(url)) return UrlRefused(url);
    CComBSTR wide(platform::AnsiToWide(url));
    return Updated("CheckSetupVersion", svr_->CheckSetupVersion(wide.get()), url);
  }

  Status Codecs(const std::string& url, uint32_t id) override {
    if (!platform::PathIsURL(url)) return UrlRefused(url);
    CComBSTR wide(platform::AnsiToWide(url));
    return Updated("DownloadCodecs", svr_->DownloadCodecs(id, wide.get()), url);
  }

  Status CanWork(bool* works) override {
    VARIANT_BOOL canWork = VARIANT_FALSE;
    const HRESULT hr = svr_->CanWork(&canWork);
    if (FAILED(hr)) return Failed("CanWork", hr);
    *works = canWork != VARIANT_FALSE;
    return {};
  }

  // Because of this, start goes on to Watch, and check-update and codecs go on to Hold, instead of
  // returning at once.
  bool StreamsOutliveUs() const override { return false; }
  std::string UnknownHint() const override { return " (through the door only streams started by this run are known)"; }

 private:
  static Status Failed(const char* call, HRESULT hr) {
    // Watch depends on this code: it skips the stop when the service is gone.
    if (hr == RPC_E_DISCONNECTED) return Fail(kExitNoService, "lost the connection to the service");
    return Fail(kExitCallFailed, std::string(call) + " failed: " + Hex(hr));
  }
  static Status Updated(const char* call, HRESULT hr, const std::string& url) {
    // Tested before the general failure, so that a URL the object turns down reads the same as one
    // refused by PathIsURL.
    if (hr == E_INVALIDARG) return UrlRefused(url);
    return FAILED(hr) ? Failed(call, hr) : Status{};
  }

  // The one reference we own, set by Connect.
  IZentStreamSvr* svr_ = nullptr;
};

}  // namespace

std::unique_ptr<Backend> MakeDoorBackend() { return std::make_unique<DoorBackend>(); }

}  // namespace ctl
