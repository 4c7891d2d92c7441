// One instance of the engine: a stream of either source, HTTP or torrent.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Mutex.h"
#include "zentstream/p2pcore.h"

namespace p2pcore {

class CLoop;
class CSession;
class CVodFileSource;

/// The instance the host holds: a thin front over its session, which its
/// threads share. The host calls from any thread, one call at a time per
/// instance; Stop and Release may come while an engine thread waits inside
/// the host's callback, so neither waits for a thread. Release deletes the
/// instance and removes its private folder; the download and the play
/// server leave their loops on their own.
class CEngineStream final : public zentcore::ICoreStream {
 public:
  CEngineStream();

  zentcore::HRESULT Init(zentcore::IEventNotify* notify, uint32_t streamId, uint32_t, uint32_t) override;
  void Reserved1() override {}
  void Release() override;
  zentcore::HRESULT Start(const zentcore::StartParams& params) override;
  void Stop() override;
  zentcore::HRESULT SetProperties(const zentcore::PropertyMap& properties) override;
  zentcore::HRESULT GetChannelID(uint64_t* channelId) override;
  zentcore::HRESULT IsLive(uint8_t* live) override;
  void Reserved8() override {}
  zentcore::HRESULT GetDownSpeed(uint32_t* bytesPerSecond) override;
  zentcore::HRESULT GetUpSpeed(uint32_t* bytesPerSecond) override;
  zentcore::HRESULT GetTotalDown(uint64_t* bytes) override;
  zentcore::HRESULT GetTotalUp(uint64_t* bytes) override;
  zentcore::HRESULT GetConnectedPeers(uint32_t* peers) override;
  zentcore::HRESULT GetStreamURL(char* buf, uint32_t size) override;
  zentcore::HRESULT GetVodDownloaded(uint64_t* bytes) override;
  zentcore::HRESULT GetVodDownPercent(double* percent) override;
  zentcore::HRESULT GetVodFileBitrate(uint32_t* bitrate) override;
  zentcore::HRESULT GetVodFileSize(uint64_t* bytes) override;
  zentcore::HRESULT GetVodFileSource(zentcore::IVodFileSource** source) override;
  /// Plugin_GetPlayerIdle for this instance.
  zentcore::HRESULT PlayerIdle(uint64_t* idleMs);

 private:
  ~CEngineStream();
  // A call after Start shows that the host has entered the stream.
  CSession* Entered();

  std::shared_ptr<CSession> session_;  // set by Init
  platform::CMutex sourceMutex_;
  std::unique_ptr<CVodFileSource> source_ GUARDED_BY(sourceMutex_);
  std::atomic<bool> started_{false};
  std::string url_;  // the play URL, set by Start
  CLoop* loop_ = nullptr;  // the loop the stream was placed on, set by Start
  uint32_t streamId_ = 0;  // set by Init
};

}  // namespace p2pcore
