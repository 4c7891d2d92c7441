// The download task: one engine instance fetching one package through the
// engine's VOD service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/RecursiveMutex.h"
#include "update/DownFile.h"
#include "update/LocatorInfo.h"
#include "zentstream/p2pcore.h"

/// Made by the updater per run, owned by it until the next run. Owns its
/// engine instance and at most one writer. Called from the run thread and
/// the prompt's thread (Refresh) and from engine threads (NotifyCoreEvent);
/// `mutex_` serialises them. Engine calls that may wait for the engine's own
/// threads (Stop, Release) are made outside the lock.
class CTask final : public zentcore::IEventNotify {
 public:
  enum State : int32_t { kStarted = 0, kIdle = 1, kComplete = 4 };

  struct Setup {
    zentcore::HRESULT (*createInstance)(zentcore::ICoreStream**);  // the owner's engine export
    std::string stun;                                               // STUN/tracker address for the engine
  };

  CTask(std::u16string locator, std::string targetPath, Setup setup);
  CTask(const CTask&) = delete;
  CTask& operator=(const CTask&) = delete;
  ~CTask();

  bool StartTask();
  void StopTask();
  void Refresh();

  int32_t NotifyCoreEvent(uint32_t event, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3,
                          uint32_t streamId) override;

  State GetState();
  uint64_t Downloaded();
  uint64_t Size();
  uint32_t DownSpeed();
  /// True unless a writer is still writing (none at all counts as ended).
  bool WriterEnded();

 private:
  const std::u16string locator_;
  const std::string targetPath_;
  const Setup setup_;
  platform::CRecursiveMutex mutex_;
  State state_ GUARDED_BY(mutex_) = kIdle;
  uint64_t downloaded_ GUARDED_BY(mutex_) = 0;
  uint64_t size_ GUARDED_BY(mutex_) = 0;
  uint32_t downSpeed_ GUARDED_BY(mutex_) = 0;
  zentcore::ICoreStream* core_ GUARDED_BY(mutex_) = nullptr;  // owned
  LocatorInfo info_ GUARDED_BY(mutex_);
  std::unique_ptr<CDownFile> writer_ GUARDED_BY(mutex_);
};
