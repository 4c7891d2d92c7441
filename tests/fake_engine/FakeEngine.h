// A scriptable engine plug-in for tests: the real p2pcore.so ABI, built from
// the public header, with a control object that tests reach through the
// export FakeEngine_Control().
//
// A test sets a script (what the exports and the instances answer), drives
// the service, then reads what each instance was given. Instances are
// recorded in creation order and their records outlive them, so a test can
// check Stop/Release after the fact. All members are guarded by `mutex`;
// engine calls come from any thread.
//
// A test that cannot reach the control object (the plug-in loaded by a
// service process) sets ZENT_FAKE_ENGINE_CACHE to a folder: every instance
// then keeps a folder "instance-<n>" there from its creation to its Release,
// as a real engine keeps its cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zentstream/p2pcore.h"

namespace fake {

/// What instances created from now on answer.
struct Script {
  int32_t createResult = 0;
  bool createReturnsNull = false;
  int32_t initResult = 0;
  int32_t startResult = 0;
  // Events the instance sends from a thread of its own inside Start, before
  // Start returns (the host has not entered the stream yet).
  std::vector<uint32_t> phaseEventsInStart;

  uint64_t channelId = 0;
  uint8_t live = 0;
  uint32_t downSpeed = 0;
  uint32_t upSpeed = 0;
  uint64_t totalDown = 0;
  uint64_t totalUp = 0;
  uint32_t peers = 0;
  std::string streamUrl;
  uint64_t vodDownloaded = 0;
  double vodPercent = 0;
  uint32_t vodBitrate = 0;
  uint64_t vodFileSize = 0;
  // The VOD file the instance's source serves (GetVodFileSource).
  bool vodSource = false;
  std::string vodData;
  bool vodSizeUnknown = false;  // the reader reports size 0
};

/// What one instance was given.
struct Record {
  zentcore::IEventNotify* notify = nullptr;
  uint32_t streamId = 0;
  uint32_t tuning1 = 0;
  uint32_t tuning2 = 0;
  bool initCalled = false;
  bool startCalled = false;
  uint16_t portLow = 0;
  uint16_t portHigh = 0;
  std::string nat, stun, cgi, action, movieUrl;
  std::vector<zentcore::PropertyMap> properties;  // every SetProperties call
  std::vector<int> slots;                         // slot number of every call, in order
  int stopCalls = 0;
  bool released = false;
  // What Plugin_GetPlayerIdle answers: milliseconds since a player last
  // read; negative: no player yet.
  int64_t playerIdleMs = -1;
  int playerIdleCalls = 0;
};

struct Post {
  std::string first, second;
  uint32_t size = 0;
  std::chrono::steady_clock::time_point at;
};

// An interface, so that the test executable calls the plug-in's own code.
class Control {
 public:
  virtual ~Control() = default;
  virtual void Reset() = 0;
  virtual void SetScript(const Script& script) = 0;
  virtual Script GetScript() = 0;

  virtual size_t InstanceCount() = 0;
  virtual Record GetRecord(size_t index) = 0;
  // The record of the newest instance initialised with `streamId`.
  virtual bool FindRecord(uint32_t streamId, Record* out) = 0;

  // Calls the host's NotifyCoreEvent for the newest instance of `streamId`
  // from a thread of the engine's own, and waits for it to return.
  virtual int32_t Emit(uint32_t streamId, uint32_t event, uintptr_t arg1, uintptr_t arg2) = 0;

  virtual std::vector<Post> Posts() = 0;
  // While posts are held, Plugin_PostURLData keeps its caller (the host's
  // check-timer thread) waiting until they are let go, or for a minute at
  // most, as if that thread were stopped. PostsWaiting: calls held now.
  virtual void HoldPosts(bool hold) = 0;
  virtual int PostsWaiting() = 0;

  // What Plugin_GetURLInfo answers: a negative `result` fails the call;
  // otherwise `body` is copied when it fits, else the size it needs is
  // returned with 0x8007000E. Every call is recorded (URL, size given).
  virtual void SetUrlInfo(const std::string& body, int32_t result) = 0;
  virtual std::vector<std::pair<std::string, uint32_t>> UrlRequests() = 0;
  virtual int VodStarts() = 0;
  virtual int VodStops() = 0;

  // Sets what the newest instance of `streamId` says of its player; false
  // for no such instance.
  virtual bool SetPlayerIdle(uint32_t streamId, int64_t ms) = 0;
  // The body of Plugin_GetPlayerIdle, which only the full build exports
  // (p2pcore.so beside the tests; plain/p2pcore.so has no such export).
  virtual zentcore::HRESULT PlayerIdle(zentcore::ICoreStream* instance, uint64_t* idleMs) = 0;
};

}  // namespace fake

extern "C" fake::Control* FakeEngine_Control();
