// Public interface of the P2P engine plug-in, p2pcore.so.
//
// The service loads the plug-in from its own folder and creates one engine
// instance (ICoreStream) per stream. A plug-in written elsewhere compiles
// against this header alone: it includes only standard headers.
//
// Layout rules: ICoreStream has exactly 20 virtual functions in the slot order
// below and no virtual destructor (Release destroys the instance). Slots 1 and
// 8 are reserved and never called. All functions but Release and Stop return
// an HRESULT (negative: failure). The plug-in may call IEventNotify from any
// thread.
#ifndef ZENTSTREAM_P2PCORE_H
#define ZENTSTREAM_P2PCORE_H

#include <cstdint>
#include <map>
#include <string>

namespace zentcore {

using HRESULT = int32_t;

/// Channel properties, name to value, 8-bit text passed byte for byte.
using PropertyMap = std::map<std::string, std::string>;

/// Start record of an engine instance. The strings stay valid for the
/// duration of the Start call only.
struct StartParams {
  uint16_t portLow;
  uint16_t portHigh;
  const char* nat;
  const char* stun;
  const char* cgi;
  const char* action;
  const char* movieUrl;
};

/// Callback of the host. Arguments by event code:
///   0x510, 0x620  arg1: success flag (number)
///   0x512, 0x622  arg1: phase 1..9; arg2: buffer percentage for phase 9
///   0x621         arg1: const std::string* (player text)
///   0x624         arg1: const char* text; arg2: its length in bytes
///   0x625         arg1: const char* text or null; arg2: its length
///   0x626         arg1, arg2: const std::string* (data to post to a URL)
///   0x627         arg1: const std::u16string* (player text)
/// arg3 is not read. The result is 0.
class IEventNotify {
 public:
  virtual int32_t NotifyCoreEvent(uint32_t event, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3,
                                  uint32_t streamId) = 0;

 protected:
  ~IEventNotify() = default;
};

/// Reader over a downloaded file of a VOD instance.
class IVodFileReader {
 public:
  virtual void Reserved0() = 0;
  virtual uint64_t GetSize() = 0;
  /// Reads up to `len` bytes at the offset; returns the bytes read, or a
  /// negative value on failure.
  virtual int32_t Read(uint32_t offLow, uint32_t offHigh, void* buf, uint32_t len) = 0;

 protected:
  ~IVodFileReader() = default;
};

/// The downloaded file of a VOD instance.
class IVodFileSource {
 public:
  virtual void Reserved0() = 0;
  virtual IVodFileReader* OpenReader(uint32_t zero, uint32_t offLow, uint32_t offHigh) = 0;

 protected:
  ~IVodFileSource() = default;
};

/// One engine instance, one stream.
class ICoreStream {
 public:
  virtual HRESULT Init(IEventNotify* notify, uint32_t streamId, uint32_t tuning1, uint32_t tuning2) = 0;  // 0
  virtual void Reserved1() = 0;                                                                          // 1
  virtual void Release() = 0;                                                                            // 2
  virtual HRESULT Start(const StartParams& params) = 0;                                                  // 3
  virtual void Stop() = 0;                                                                               // 4
  virtual HRESULT SetProperties(const PropertyMap& properties) = 0;                                      // 5
  virtual HRESULT GetChannelID(uint64_t* channelId) = 0;                                                 // 6
  virtual HRESULT IsLive(uint8_t* live) = 0;                                                             // 7
  virtual void Reserved8() = 0;                                                                          // 8
  virtual HRESULT GetDownSpeed(uint32_t* bytesPerSecond) = 0;                                            // 9
  virtual HRESULT GetUpSpeed(uint32_t* bytesPerSecond) = 0;                                              // 10
  virtual HRESULT GetTotalDown(uint64_t* bytes) = 0;                                                     // 11
  virtual HRESULT GetTotalUp(uint64_t* bytes) = 0;                                                       // 12
  virtual HRESULT GetConnectedPeers(uint32_t* peers) = 0;                                                // 13
  virtual HRESULT GetStreamURL(char* buf, uint32_t size) = 0;                                            // 14
  virtual HRESULT GetVodDownloaded(uint64_t* bytes) = 0;                                                 // 15
  virtual HRESULT GetVodDownPercent(double* percent) = 0;                                                // 16
  virtual HRESULT GetVodFileBitrate(uint32_t* bitrate) = 0;                                              // 17
  virtual HRESULT GetVodFileSize(uint64_t* bytes) = 0;                                                   // 18
  virtual HRESULT GetVodFileSource(IVodFileSource** source) = 0;                                         // 19

 protected:
  ~ICoreStream() = default;
};

/// Event codes the engine reports through IEventNotify.
enum CoreEvent : uint32_t {
  kEventStartResult = 0x510,
  kEventPhase = 0x512,
  kEventStartResult2 = 0x620,
  kEventPlayerText = 0x621,
  kEventPhase2 = 0x622,
  kEventTypedText = 0x624,
  kEventText = 0x625,
  kEventPostData = 0x626,
  kEventWideText = 0x627,
};

}  // namespace zentcore

// The plug-in's exports, with C linkage, looked up by name.
extern "C" {
typedef zentcore::HRESULT (*Plugin_CreateInstance_t)(zentcore::ICoreStream** instance);
/// Fetches `url` into `buf`. When `*size` is too small it returns
/// 0x8007000E (E_OUTOFMEMORY) and sets `*size` to the size needed.
typedef zentcore::HRESULT (*Plugin_GetURLInfo_t)(const char* url, char* buf, uint32_t* size);
typedef zentcore::HRESULT (*Plugin_PostURLData_t)(const char* first, const char* second, char* buf,
                                                   uint32_t* size);
typedef int32_t (*StartVodClientService_t)(void);
typedef int32_t (*StopVodClientService_t)(void);

/// Optional export "Plugin_GetPlayerIdle": how long ago a player last read
/// the play URL of `instance` (one of this plug-in's). S_OK with `*idleMs`
/// 0 while a player's request is open (its reply in progress, whether or
/// not bytes move), else the milliseconds since the last one ended; S_FALSE
/// (1) when no player has come yet. The host stops a stream that nobody
/// polls for its idle limit; a stream its player reads counts as polled at
/// that read. A plug-in without the export leaves streams to the polls
/// alone. Called from any thread of the host while it holds the instance;
/// it must not wait.
typedef zentcore::HRESULT (*Plugin_GetPlayerIdle_t)(zentcore::ICoreStream* instance, uint64_t* idleMs);
}

#endif  // ZENTSTREAM_P2PCORE_H
