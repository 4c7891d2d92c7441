// The fake p2pcore.so. Every instance method records its slot number, so a
// test that calls through raw vtable slots sees which function ran.
#include "tests/fake_engine/FakeEngine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using zentcore::HRESULT;

namespace fake {
namespace {

// Its fields are public because the exports and FakeStream change them directly. They do so with
// the mutex held, and the methods here take the same mutex themselves. It isn't recursive, so code
// that already holds it must use the fields and not call these methods.
class ControlImpl final : public Control {
 public:
  void Reset() override;
  void SetScript(const Script& script) override;
  Script GetScript() override;
  size_t InstanceCount() override;
  Record GetRecord(size_t index) override;
  bool FindRecord(uint32_t streamId, Record* out) override;
  int32_t Emit(uint32_t streamId, uint32_t event, uintptr_t arg1, uintptr_t arg2) override;
  std::vector<Post> Posts() override;
  void HoldPosts(bool hold) override;
  int PostsWaiting() override {
    std::lock_guard<std::mutex> lock(mutex);
    return postsWaiting;
  }
  int VodStarts() override {
    std::lock_guard<std::mutex> lock(mutex);
    return vodStarts;
  }
  int VodStops() override {
    std::lock_guard<std::mutex> lock(mutex);
    return vodStops;
  }

  bool SetPlayerIdle(uint32_t streamId, int64_t ms) override;
  zentcore::HRESULT PlayerIdle(zentcore::ICoreStream* instance, uint64_t* idleMs) override;

  void SetUrlInfo(const std::string& body, int32_t result) override {
    std::lock_guard<std::mutex> lock(mutex);
    urlBody = body;
    urlResult = result;
  }
  std::vector<std::pair<std::string, uint32_t>> UrlRequests() override {
    std::lock_guard<std::mutex> lock(mutex);
    return urlRequests;
  }

  std::mutex mutex;  // guards everything below
  std::string urlBody;
  // Until a test calls SetUrlInfo, and again after Reset, Plugin_GetURLInfo fails with -1.
  int32_t urlResult = -1;
  std::vector<std::pair<std::string, uint32_t>> urlRequests;
  Script script;
  // Held through pointers so that a Record keeps its address when the vector grows; each
  // FakeStream writes through a raw pointer to its own.
  std::vector<std::unique_ptr<Record>> records;
  std::vector<Post> posts;
  bool holdPosts = false;
  int postsWaiting = 0;
  std::condition_variable postsLetGo;
  int vodStarts = 0;
  int vodStops = 0;
};

ControlImpl g_control;

// The VOD file of one instance: a reader over the script's bytes.
class FakeReader final : public zentcore::IVodFileReader {
 public:
  // Reads the source's bytes in place: a reader is cheap, whatever the file's size.
  FakeReader(const std::string& data, bool sizeUnknown) : data_(data), sizeUnknown_(sizeUnknown) {}
  void Reserved0() override {}
  uint64_t GetSize() override { return sizeUnknown_ ? 0 : data_.size(); }
  int32_t Read(uint32_t offLow, uint32_t offHigh, void* buf, uint32_t len) override {
    // The offset comes in two halves: high 1 and low 5 make 4294967301.
    const uint64_t at = (uint64_t{offHigh} << 32) | offLow;
    // At or past the end is 0 bytes, not an error. This check also keeps the subtraction below
    // from wrapping round.
    if (at >= data_.size()) return 0;
    // A read over the end is cut short: with 10 bytes of data, offset 8 and len 4 give 2.
    const size_t n = std::min<uint64_t>(len, data_.size() - at);
    std::memcpy(buf, data_.data() + at, n);
    return static_cast<int32_t>(n);
  }

 private:
  const std::string& data_;
  const bool sizeUnknown_;
};

class FakeSource final : public zentcore::IVodFileSource {
 public:
  FakeSource(const std::string& data, bool sizeUnknown) : data_(data), sizeUnknown_(sizeUnknown) {}
  void Reserved0() override {}
  // The arguments are ignored. The reader still belongs to this source and goes with it, so the
  // caller must not delete it; earlier readers stay valid when another is opened.
  zentcore::IVodFileReader* OpenReader(uint32_t, uint32_t, uint32_t) override {
    readers_.push_back(std::make_unique<FakeReader>(data_, sizeUnknown_));
    return readers_.back().get();
  }

 private:
  const std::string& data_;  // the instance's script, which outlives its source
  const bool sizeUnknown_;
  std::vector<std::unique_ptr<FakeReader>> readers_;
};

// Made with new in Plugin_CreateInstance and deleted by its own Release. What it is told goes into
// its Record under g_control.mutex; what it answers comes from its own copy of the script, which
// needs no lock.
class FakeStream final : public zentcore::ICoreStream {
 public:
  // Runs while Plugin_CreateInstance holds g_control.mutex, so nothing here may lock it. The
  // number is the count of records with this one included: the first instance after a Reset is 1.
  FakeStream(Record* record, const Script& script, size_t number) : record_(record), script_(script) {
    if (const char* cache = std::getenv("ZENT_FAKE_ENGINE_CACHE"); cache && *cache) {
      cacheFolder_ = std::string(cache) + "/instance-" + std::to_string(number);
      ::mkdir(cacheFolder_.c_str(), 0700);
    }
    // Loaded by the real service, whose clients take a stream with no play
    // URL for one it does not run.
    if (const char* url = std::getenv("ZENT_FAKE_ENGINE_URL"); url && *url) fallbackUrl_ = url;
  }

  // The call is recorded even when the script makes it fail, so FindRecord finds such an instance
  // too.
  HRESULT Init(zentcore::IEventNotify* notify, uint32_t streamId, uint32_t t1, uint32_t t2) override {
    std::lock_guard<std::mutex> lock(g_control.mutex);
    Note(0);
    record_->notify = notify;
    record_->streamId = streamId;
    record_->tuning1 = t1;
    record_->tuning2 = t2;
    record_->initCalled = true;
    return script_.initResult;
  }
  void Reserved1() override { Noted(1); }
  // The record is marked released before the folder is removed, so a test that waits for the
  // folder to go must not take the flag as proof of it. The rmdir works on an empty folder only.
  // The inner block lets the mutex go before the object deletes itself.
  void Release() override {
    {
      std::lock_guard<std::mutex> lock(g_control.mutex);
      Note(2);
      record_->released = true;
    }
    if (!cacheFolder_.empty()) ::rmdir(cacheFolder_.c_str());
    delete this;
  }
  HRESULT Start(const zentcore::StartParams& p) override {
    // Copied out under the lock, since the events below go out without it.
    zentcore::IEventNotify* notify;
    uint32_t id;
    {
      std::lock_guard<std::mutex> lock(g_control.mutex);
      Note(3);
      record_->startCalled = true;
      record_->portLow = p.portLow;
      record_->portHigh = p.portHigh;
      // A null string is stored as "(null)" so that a test can tell it from an empty one.
      record_->nat = p.nat ? p.nat : "(null)";
      record_->stun = p.stun ? p.stun : "(null)";
      record_->cgi = p.cgi ? p.cgi : "(null)";
      record_->action = p.action ? p.action : "(null)";
      record_->movieUrl = p.movieUrl ? p.movieUrl : "(null)";
      notify = record_->notify;
      id = record_->streamId;
    }
    // The mutex is free here, so the host may call back into the instance from its handler. Each
    // thread is joined before the next starts, which keeps the events in the script's order and
    // Start waiting for them. Init must have supplied the notify pointer by now, and a host that
    // holds a lock its handler needs would block here.
    for (uint32_t phase : script_.phaseEventsInStart)
      std::thread([&] { notify->NotifyCoreEvent(zentcore::kEventPhase, phase, 0, 0, id); }).join();
    return script_.startResult;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(g_control.mutex);
    Note(4);
    ++record_->stopCalls;
  }
  HRESULT SetProperties(const zentcore::PropertyMap& properties) override {
    std::lock_guard<std::mutex> lock(g_control.mutex);
    Note(5);
    record_->properties.push_back(properties);
    return 0;
  }
  HRESULT GetChannelID(uint64_t* v) override { return Answer(6, v, script_.channelId); }
  HRESULT IsLive(uint8_t* v) override { return Answer(7, v, script_.live); }
  void Reserved8() override { Noted(8); }
  HRESULT GetDownSpeed(uint32_t* v) override { return Answer(9, v, script_.downSpeed); }
  HRESULT GetUpSpeed(uint32_t* v) override { return Answer(10, v, script_.upSpeed); }
  HRESULT GetTotalDown(uint64_t* v) override { return Answer(11, v, script_.totalDown); }
  HRESULT GetTotalUp(uint64_t* v) override { return Answer(12, v, script_.totalUp); }
  HRESULT GetConnectedPeers(uint32_t* v) override { return Answer(13, v, script_.peers); }
  // A URL that doesn't fit is cut and the call still returns 0: a size of 8 takes 7 characters and
  // the terminator. A size of 0 is refused first, as size - 1 would wrap.
  HRESULT GetStreamURL(char* buf, uint32_t size) override {
    Noted(14);
    if (!buf || size == 0) return -1;
    const std::string& url = script_.streamUrl.empty() ? fallbackUrl_ : script_.streamUrl;
    const size_t n = std::min<size_t>(url.size(), size - 1);
    std::memcpy(buf, url.data(), n);
    buf[n] = '\0';
    return 0;
  }
  HRESULT GetVodDownloaded(uint64_t* v) override { return Answer(15, v, script_.vodDownloaded); }
  HRESULT GetVodDownPercent(double* v) override { return Answer(16, v, script_.vodPercent); }
  HRESULT GetVodFileBitrate(uint32_t* v) override { return Answer(17, v, script_.vodBitrate); }
  HRESULT GetVodFileSize(uint64_t* v) override { return Answer(18, v, script_.vodFileSize); }
  // Requires g_control.mutex.
  Record& record() { return *record_; }

  // A refusal leaves the caller's pointer null. The source is made on the first call that gets
  // this far, and later calls return the same one, so readers opened through either pointer share
  // it.
  HRESULT GetVodFileSource(zentcore::IVodFileSource** v) override {
    Noted(19);
    if (!v) return -1;
    *v = nullptr;
    if (!script_.vodSource) return -1;
    if (!source_) source_ = std::make_unique<FakeSource>(script_.vodData, script_.vodSizeUnknown);
    *v = source_.get();
    return 0;
  }

 private:
  // The caller must hold g_control.mutex. Noted is for callers that don't, as it takes the lock
  // itself.
  void Note(int slot) { record_->slots.push_back(slot); }
  void Noted(int slot) {
    std::lock_guard<std::mutex> lock(g_control.mutex);
    Note(slot);
  }
  // The slot is recorded before the null check, so a call with a null out pointer fails but still
  // shows in the record.
  template <class T, class V>
  HRESULT Answer(int slot, T* out, V value) {
    Noted(slot);
    if (!out) return -1;
    *out = static_cast<T>(value);
    return 0;
  }

  Record* const record_;  // owned by g_control.records, outlives the instance
  // A copy, so SetScript changes later instances and not this one. The source refers to the bytes
  // in here; being declared after it, source_ is destroyed first.
  const Script script_;
  std::string fallbackUrl_;  // given when the script names no URL
  std::string cacheFolder_;  // empty: none kept
  std::unique_ptr<FakeSource> source_;  // lives as long as the instance
};

}  // namespace

void ControlImpl::Reset() {
  std::lock_guard<std::mutex> lock(mutex);
  script = Script{};
  urlBody.clear();
  urlResult = -1;
  urlRequests.clear();
  // Frees the records that live instances still write to, so every instance must have been
  // released before a Reset.
  records.clear();
  posts.clear();
  holdPosts = false;
  // Callers held in Plugin_PostURLData wake and add their posts after this clear, so those may
  // show up in the fresh list. Each one lowers postsWaiting itself, which is why that count is not
  // set to 0 here.
  postsLetGo.notify_all();
  vodStarts = vodStops = 0;
}

void ControlImpl::HoldPosts(bool hold) {
  std::lock_guard<std::mutex> lock(mutex);
  holdPosts = hold;
  if (!hold) postsLetGo.notify_all();
}

void ControlImpl::SetScript(const Script& s) {
  std::lock_guard<std::mutex> lock(mutex);
  script = s;
}

Script ControlImpl::GetScript() {
  std::lock_guard<std::mutex> lock(mutex);
  return script;
}

size_t ControlImpl::InstanceCount() {
  std::lock_guard<std::mutex> lock(mutex);
  return records.size();
}

Record ControlImpl::GetRecord(size_t index) {
  std::lock_guard<std::mutex> lock(mutex);
  // An index past the end gives a default Record, not an error.
  return index < records.size() ? *records[index] : Record{};
}

bool ControlImpl::FindRecord(uint32_t streamId, Record* out) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    // A record not yet initialised has streamId 0 and would otherwise match a search for 0.
    if ((*it)->initCalled && (*it)->streamId == streamId) {
      *out = **it;
      return true;
    }
  }
  return false;
}

int32_t ControlImpl::Emit(uint32_t streamId, uint32_t event, uintptr_t arg1, uintptr_t arg2) {
  Record record;
  // FindRecord hands out a copy and lets the mutex go, so the host may call the engine from its
  // handler. Released instances are not skipped: their notify pointer must still be valid. A -1
  // can mean no such instance, or be the host's own answer.
  if (!FindRecord(streamId, &record) || !record.notify) return -1;
  int32_t result = -1;
  std::thread([&] { result = record.notify->NotifyCoreEvent(event, arg1, arg2, 0, streamId); }).join();
  return result;
}

bool ControlImpl::SetPlayerIdle(uint32_t streamId, int64_t ms) {
  std::lock_guard<std::mutex> lock(mutex);
  // Searches as FindRecord does, but on the stored record, since a change to its copy would be
  // lost.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if ((*it)->initCalled && (*it)->streamId == streamId) {
      (*it)->playerIdleMs = ms;
      return true;
    }
  }
  return false;
}

// Returns 0 with the time, 1 with idleMs untouched when there is no player yet, and -1 for a null
// argument, which isn't counted. The cast needs an instance that this plug-in made.
HRESULT ControlImpl::PlayerIdle(zentcore::ICoreStream* instance, uint64_t* idleMs) {
  if (!instance || !idleMs) return -1;
  std::lock_guard<std::mutex> lock(mutex);
  Record& record = static_cast<FakeStream*>(instance)->record();
  ++record.playerIdleCalls;
  if (record.playerIdleMs < 0) return 1;
  *idleMs = static_cast<uint64_t>(record.playerIdleMs);
  return 0;
}

std::vector<Post> ControlImpl::Posts() {
  std::lock_guard<std::mutex> lock(mutex);
  return posts;
}

}  // namespace fake

extern "C" {

fake::Control* FakeEngine_Control() { return &fake::g_control; }

zentcore::HRESULT Plugin_CreateInstance(zentcore::ICoreStream** instance) {
  using fake::g_control;
  std::lock_guard<std::mutex> lock(g_control.mutex);
  if (!instance) return -1;
  *instance = nullptr;
  // Leaves before a record is added, so InstanceCount counts just the instances handed out. With
  // createReturnsNull and a createResult of 0 the host sees success and a null instance.
  if (g_control.script.createReturnsNull || g_control.script.createResult < 0) return g_control.script.createResult;
  g_control.records.push_back(std::make_unique<fake::Record>());
  *instance = new fake::FakeStream(g_control.records.back().get(), g_control.script, g_control.records.size());
  return g_control.script.createResult;
}

zentcore::HRESULT Plugin_PostURLData(const char* first, const char* second, char* buf, uint32_t* size) {
  using fake::g_control;
  std::unique_lock<std::mutex> lock(g_control.mutex);
  if (g_control.holdPosts) {
    ++g_control.postsWaiting;
    // The wait gives up the mutex, so tests can read PostsWaiting and let the posts go meanwhile.
    g_control.postsLetGo.wait_for(lock, std::chrono::minutes(1), [] { return !g_control.holdPosts; });
    --g_control.postsWaiting;
  }
  // Recorded once the hold is over, so the time is when the post got through, not when the call
  // came in.
  g_control.posts.push_back(
      {first ? first : "", second ? second : "", size ? *size : 0, std::chrono::steady_clock::now()});
  if (buf && size && *size) buf[0] = '\0';
  return 0;
}

zentcore::HRESULT Plugin_GetURLInfo(const char* url, char* buf, uint32_t* size) {
  using fake::g_control;
  std::lock_guard<std::mutex> lock(g_control.mutex);
  // Recorded before any check, so failed calls are listed too.
  g_control.urlRequests.emplace_back(url ? url : "", size ? *size : 0);
  if (g_control.urlResult < 0) return g_control.urlResult;
  if (!buf || !size) return -1;
  // An exact fit is enough, as no terminator is added: a 10-byte body goes into a size of 10,
  // while 9 fails and sets size to 10. On success size keeps the caller's value.
  if (*size < g_control.urlBody.size()) {
    *size = static_cast<uint32_t>(g_control.urlBody.size());
    return static_cast<zentcore::HRESULT>(0x8007000E);
  }
  std::memcpy(buf, g_control.urlBody.data(), g_control.urlBody.size());
  return 0;
}

int32_t StartVodClientService(void) {
  std::lock_guard<std::mutex> lock(fake::g_control.mutex);
  // Returns the number of starts since the last Reset, this one included: 1, then 2. Stops are
  // counted apart, and the two are not matched up.
  return ++fake::g_control.vodStarts;
}

int32_t StopVodClientService(void) {
  std::lock_guard<std::mutex> lock(fake::g_control.mutex);
  return ++fake::g_control.vodStops;
}

}  // extern "C"
