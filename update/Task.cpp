/*
 * Runs one download through an engine instance and a file writer. StartTask parses the locator and
 * starts the engine, whose start result arrives in NotifyCoreEvent and creates the writer; Refresh
 * then polls both for progress and completion. StopTask takes them down again. The mutex guards
 * the shared members, while the engine's start, stop and release calls run outside it.
 */
#include "update/Task.h"

#include "platform/CodePage.h"

namespace {

using Lock = platform::CRecursiveLock;

constexpr uint32_t kTaskStreamId = 1;
constexpr uint32_t kTaskTuning = 10;

}  // namespace

CTask::CTask(std::u16string locator, std::string targetPath, Setup setup)
    : locator_(std::move(locator)), targetPath_(std::move(targetPath)), setup_(std::move(setup)) {}

CTask::~CTask() { StopTask(); }

// True also when the task is already started or complete, in which case nothing is restarted.
bool CTask::StartTask() {
  LocatorInfo info;
  {
    Lock lock(mutex_);
    if (state_ != kIdle) return true;
    info_ = LocatorInfo(u"zentmsd", locator_);
    if (!info_.IsComplete() || info_.Kind() != LocatorKind::kVod) return false;
    // The locator's size serves until Refresh replaces it with the engine's figure.
    size_ = info_.Size();
    info = info_;
  }
  // The engine calls run unlocked: an engine may report events from its own
  // threads while it starts, and those take the lock.
  if (!setup_.createInstance) return false;
  zentcore::ICoreStream* core = nullptr;
  if (setup_.createInstance(&core) < 0 || !core) return false;
  if (core->Init(this, kTaskStreamId, kTaskTuning, kTaskTuning) < 0) {
    core->Release();
    return false;
  }
  // These strings must outlive the Start call, because params holds pointers into them.
  const std::string nat = platform::WideToAnsi(info.ServerAddress());
  const std::string cgi = platform::WideToAnsi(info.CgiUrl());
  const std::string action = platform::WideToAnsi(info.Query());
  zentcore::StartParams params{5000, 6000, nat.c_str(), setup_.stun.c_str(), cgi.c_str(), action.c_str(), ""};
  core->SetProperties({{"vod_downfile", "1"}, {"vod_p2pfirst", "1"}, {"vod_cachedata", "1"}});
  {
    // Published before Start, so that the start result finds the instance.
    Lock lock(mutex_);
    core_ = core;
  }
  if (core->Start(params) < 0) {
    // A start result may have created a writer before Start failed, so it is taken out under the
    // lock and destroyed before the instance is released.
    std::unique_ptr<CDownFile> writer;
    {
      Lock lock(mutex_);
      core_ = nullptr;
      writer = std::move(writer_);
    }
    writer.reset();
    core->Release();
    return false;
  }
  Lock lock(mutex_);
  state_ = kStarted;
  return true;
}

// Both pointers are detached under the lock and torn down after it is dropped, so an event
// arriving meanwhile finds no core_ and returns. A second call then has nothing to release.
void CTask::StopTask() {
  zentcore::ICoreStream* core = nullptr;
  std::unique_ptr<CDownFile> writer;
  {
    Lock lock(mutex_);
    if (state_ == kIdle) return;
    if (info_.Kind() == LocatorKind::kVod && core_) {
      core = core_;
      core_ = nullptr;
      writer = std::move(writer_);
    }
    // A completed task keeps kComplete after stopping.
    if (state_ == kStarted) state_ = kIdle;
  }
  writer.reset();  // the writer reads the instance's source: it goes first
  if (core) {
    core->Stop();
    core->Release();
  }
}

int32_t CTask::NotifyCoreEvent(uint32_t event, uintptr_t arg1, uintptr_t, uintptr_t, uint32_t) {
  if (event != zentcore::kEventStartResult || arg1 == 0) return 0;
  std::unique_ptr<CDownFile> old;
  Lock lock(mutex_);
  // Empty before the instance is published and after it is detached; no writer may start then.
  if (!core_) return 0;
  old = std::move(writer_);
  old.reset();  // a second start result writes the file again from its start
  zentcore::IVodFileSource* source = nullptr;
  if (core_->GetVodFileSource(&source) < 0 || !source) return 0;
  writer_ = std::make_unique<CDownFile>(targetPath_);
  writer_->StartWriter(source);
  return 0;
}

void CTask::Refresh() {
  Lock lock(mutex_);
  // Cleared first, so a stopped task or a failed speed query reads as zero.
  downSpeed_ = 0;
  if (info_.Kind() != LocatorKind::kVod || !core_) return;
  uint64_t size = 0;
  core_->GetVodFileSize(&size);
  size_ = size;
  double share = 0;
  core_->GetVodDownPercent(&share);
  // The share is a fraction: size 1000 and share 0.25 give 250. Once a writer exists, its own
  // count of written bytes replaces this estimate.
  downloaded_ = static_cast<uint64_t>(static_cast<double>(size_) * share);
  if (writer_) downloaded_ = writer_->Written();
  uint32_t speed = 0;
  if (core_->GetDownSpeed(&speed) >= 0) downSpeed_ = speed;
  // Having all the bytes is not enough: the writer must also have stopped running.
  if (downloaded_ >= size_ && writer_ && !writer_->IsRunning()) state_ = kComplete;
}

CTask::State CTask::GetState() {
  Lock lock(mutex_);
  return state_;
}
// Returns the figure stored by the last Refresh without asking the engine, as Size and DownSpeed
// do, so callers must refresh first for current values.
uint64_t CTask::Downloaded() {
  Lock lock(mutex_);
  return downloaded_;
}
uint64_t CTask::Size() {
  Lock lock(mutex_);
  return size_;
}
uint32_t CTask::DownSpeed() {
  Lock lock(mutex_);
  return downSpeed_;
}
// Also true when no writer exists, such as before the start result, so it does not by itself mean
// the file is complete.
bool CTask::WriterEnded() {
  Lock lock(mutex_);
  return !writer_ || !writer_->IsRunning();
}
