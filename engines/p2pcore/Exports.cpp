// The plug-in's exports: the five every engine has, and the optional one
// that tells the host of its players.
#include <cstring>
#include <new>
#include <string>

#include "EngineStream.h"
#include "PluginRuntime.h"
#include "sources/http/Transfer.h"
#include "zentstream/p2pcore.h"

namespace {

using zentcore::HRESULT;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);

// The largest answer a URL call takes in.
constexpr size_t kAnswerLimit = 64u << 20;

// The size protocol: the answer when it fits (with a terminating zero when
// there is room for one), else E_OUTOFMEMORY and the size it needs.
HRESULT Answer(const std::string& url, const std::string* post, char* buf, uint32_t* size) {
  if (!buf || !size) return E_POINTER;
  try {
    const std::shared_ptr<void> curl = p2pcore::HoldCurl();
    std::string body;
    if (!p2pcore::FetchText(url, post, kAnswerLimit, &body).ok) return E_FAIL;
    if (body.size() > *size) {
      *size = static_cast<uint32_t>(body.size());
      return E_OUTOFMEMORY;
    }
    std::memcpy(buf, body.data(), body.size());
    if (body.size() < *size) buf[body.size()] = '\0';
    *size = static_cast<uint32_t>(body.size());
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT Plugin_CreateInstance(zentcore::ICoreStream** instance) {
  if (!instance) return E_POINTER;
  *instance = new (std::nothrow) p2pcore::CEngineStream();
  return *instance ? S_OK : E_OUTOFMEMORY;
}

__attribute__((visibility("default"))) HRESULT Plugin_GetURLInfo(const char* url, char* buf, uint32_t* size) {
  if (!url) return E_POINTER;
  return Answer(url, nullptr, buf, size);
}

__attribute__((visibility("default"))) HRESULT Plugin_PostURLData(const char* first, const char* second, char* buf,
                                                                   uint32_t* size) {
  if (!first) return E_POINTER;
  const std::string body = second ? second : "";
  return Answer(first, &body, buf, size);
}

__attribute__((visibility("default"))) HRESULT Plugin_GetPlayerIdle(zentcore::ICoreStream* instance,
                                                                     uint64_t* idleMs) {
  if (!instance) return E_POINTER;
  // The host names only instances this plug-in made.
  return static_cast<p2pcore::CEngineStream*>(instance)->PlayerIdle(idleMs);
}

__attribute__((visibility("default"))) int32_t StartVodClientService(void) {
  try {
    p2pcore::CPluginRuntime::Get().HoldService(true);
  } catch (...) {
    return -1;
  }
  return 0;
}

__attribute__((visibility("default"))) int32_t StopVodClientService(void) {
  p2pcore::CPluginRuntime::Get().HoldService(false);
  return 0;
}

}  // extern "C"
