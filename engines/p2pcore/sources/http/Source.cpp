#include "Source.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include <event2/event.h>

#include "EngineSettings.h"
#include "MediaFile.h"
#include "PluginRuntime.h"
#include "Session.h"
#include "Transfer.h"
#include "cache/CacheWriter.h"
#include "loops/LoopTransfer.h"
#include "loops/Loops.h"
#include "platform/Curl.h"
#include "play/MediaType.h"
#include "sources/torrent/TorrentSource.h"
#include "zentstream/phases.h"

namespace p2pcore {
namespace {

using zentcore::kEventPhase;
using zentcore::kEventStartResult;

using namespace enginephase;

constexpr size_t kLoginAnswerLimit = 64 * 1024;
// A byte this close ahead of where the download is comes soon enough: the
// download moves to a player's seek only past it. At least what one read
// of the network brings, else what the origin sends in a tenth of a second
// (about what a new request costs).
constexpr uint64_t kNearBytes = kReceiveBuffer;
constexpr uint64_t kNearShare = 10;

// A strong tag stands for a range; a weak one cannot.
bool StrongTag(const std::string& etag) { return !etag.empty() && etag.rfind("W/", 0) != 0; }

// The first byte and the whole length a 206 answer names ("bytes a-b/n");
// false when it names none.
bool ContentRange(const std::string& value, uint64_t* first, uint64_t* total) {
  unsigned long long a = 0, b = 0, n = 0;
  char end = 0;
  if (std::sscanf(value.c_str(), "bytes %llu-%llu/%llu%c", &a, &b, &n, &end) != 3 || b < a || b >= n) return false;
  *first = a;
  *total = n;
  return true;
}

// The whole of a small file that begins like a .torrent file; false for
// any other.
bool ReadTorrentFile(int fd, uint64_t size, std::string* body) {
  char head[64];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n <= 0 || !LooksLikeTorrent(head, static_cast<size_t>(n)) || size > kMaxTorrentFile) return false;
  body->resize(static_cast<size_t>(size));
  return ::pread(fd, body->data(), body->size(), 0) == static_cast<ssize_t>(size);
}

// A file's time of change as HTTP writes dates; empty when it has none.
std::string HttpDate(int fd) {
  struct stat st {};
  struct tm utc {};
  char text[64];
  if (::fstat(fd, &st) != 0 || !::gmtime_r(&st.st_mtime, &utc)) return {};
  // The names HTTP wants, whatever the locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7], utc.tm_mday,
                kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// The value of a header of the answer curl has read last (after any
// redirect); empty when there is none.
std::string AnswerHeader(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (platform::Curl()->easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header || !header->value)
    return {};
  return header->value;
}

// Starts the torrent a .torrent body describes, off the loop: the torrent
// module is opened on first use, and that takes a while.
void StartTorrentAside(const std::shared_ptr<CSession>& session, std::string torrent, const SourcePlan& plan) {
  try {
    CPluginRuntime::Get().Spawn([session, torrent = std::move(torrent), low = plan.portLow, high = plan.portHigh]() mutable {
      pthread_setname_np(pthread_self(), "p2pcore-torrent");
      StartTorrent(session, {}, std::move(torrent), low, high);
    });
  } catch (...) {
    session->Events().PostText("The torrent engine cannot be started");
    session->EndSource(false);
  }
}

// A file of the media folders is served from where it lies: it is all
// there at once, and takes nothing of the cache's budget. A .torrent file
// among them starts its torrent.
void RunLocalFile(const std::shared_ptr<CSession>& shared, const std::string& url,
                  const std::vector<std::string>& media, const SourcePlan& plan, bool reportStart) {
  CSession& session = *shared;
  CEventQueue& events = session.Events();
  events.Post(kEventPhase, kPhaseStartTrack);
  uint64_t size = 0;
  const int fd = OpenMediaFile(url, media, &size);
  if (fd < 0) {
    events.Post(kEventPhase, kPhaseTrackFailed);
    events.PostText(url + " is not a file of the media folders");
    if (reportStart) events.Post(kEventStartResult, 0);
    return session.EndSource(false);
  }
  if (std::string torrent; ReadTorrentFile(fd, size, &torrent)) {
    ::close(fd);
    return StartTorrentAside(shared, std::move(torrent), plan);
  }
  session.SetValidators({{}, HttpDate(fd)});
  session.Cache().Adopt(fd, size);
  session.BecomeVod(size, PlayContentType({}, url));
  session.Down().Add(size);
  events.Post(kEventPhase, kPhaseTrackOk);
  if (reportStart) events.Post(kEventStartResult, 1);
  events.Post(kEventPhase, kPhaseBuffer, 100);
  session.EndSource(true);
}

// The HTTP source on a shared loop: the login, then the movie (or the
// login's answer), tried again after failures. Every step is a callback on
// the loop, which it shares with the other streams' downloads and players,
// so nothing in it waits: a VOD download is handed to a writer on another
// loop (and pauses while the writer is full), a live one goes to the ring. It keeps
// itself alive while it runs; the session's stop reaches it as a task.
class CHttpRun : public std::enable_shared_from_this<CHttpRun> {
 public:
  CHttpRun(std::shared_ptr<CSession> session, SourcePlan plan, CLoop& loop, bool counted)
      : session_(std::move(session)),
        events_(session_->Events()),
        plan_(std::move(plan)),
        loop_(loop),
        counted_(counted),
        settings_(session_->GetSettings()),
        machine_(ReadEngineSettings()),
        separateLogin_(!plan_.login.empty() && !plan_.movie.empty()),
        loginIsSource_(plan_.movie.empty()),
        url_(loginIsSource_ ? plan_.login : plan_.movie),
        curlHold_(HoldCurl()),
        delay_(settings_.retryFirst) {}

  ~CHttpRun() {
    if (retry_) event_free(retry_);
    if (flush_) event_free(flush_);
  }

  // On the loop, first.
  void Begin(std::shared_ptr<CHttpRun> self) {
    self_ = std::move(self);
    Guard([this] {
      if (session_->Stopped()) return End(Over::kStopped);
      // With a movie URL the login is a request of its own whose answer
      // decides the start; without one the login's answer is the source,
      // and decides the start by answering.
      if (separateLogin_) return Login();
      Source();
    });
  }

  // On the loop: a player finds nothing at `at` (Want).
  void Wanted(uint64_t at) {
    if (self_) Guard([&] { Want(at); });
  }

  // On the loop: the session stopped.
  void Cancel() {
    if (!self_) return;
    Guard([this] { End(Over::kStopped); });
  }

 private:
  // Runs a step; a step that runs out of memory ends the source, never the loop.
  template <typename Step>
  void Guard(Step step) {
    try {
      step();
    } catch (...) {
      if (!self_) return;
      try {
        events_.PostText("The engine ran out of memory");
      } catch (...) {
      }
      End(Over::kStopped);
    }
  }

  void Login() {
    events_.Post(kEventPhase, kPhaseStartLogin);
    TransferResult failure;
    TransferRequest request{plan_.login, settings_.timeouts};
    request.publicOnly = session_->PublicOnly();
    transfer_ = std::make_unique<CLoopTransfer>(loop_, std::move(request));
    const bool started = transfer_->Start(
        [this](CURL*, const char* data, size_t size) {
          loginAnswer_.append(data, std::min(size, kLoginAnswerLimit - std::min(loginAnswer_.size(), kLoginAnswerLimit)));
          return CLoopTransfer::Taken::kAll;
        },
        [this, self = shared_from_this()](TransferResult result) { Guard([&] { LoggedIn(result); }); }, &failure);
    if (!started) LoggedIn(failure);
  }

  void LoggedIn(const TransferResult& result) {
    transfer_.reset();
    if (result.stopped || session_->Stopped()) return End(Over::kStopped);
    if (!result.ok) {
      events_.Post(kEventPhase, kPhaseLoginFailed);
      events_.PostText(result.error);
      events_.Post(kEventStartResult, 0);
      return End(Over::kStopped);
    }
    events_.Post(kEventPhase, kPhaseLoginOk);
    events_.Post(kEventStartResult, 1);
    Source();
  }

  void Source() {
    if (!loginIsSource_ && IsFileUrl(url_)) {
      RunLocalFile(session_, url_, machine_.media, plan_, !separateLogin_);
      return End(Over::kSaid);
    }
    events_.Post(kEventPhase, loginIsSource_ ? kPhaseStartLogin : kPhaseStartTrack);
    session_->Cache().SetBudget(machine_.quota, machine_.reserve);
    Try();
  }

  // One try. The first asks for the whole file; each later one asks for
  // the next hole of the cache from `cursor_` on (where the last one ended,
  // or a player's seek), as a range that ends where the hole does when the
  // origin takes ranges, else to the end of the file (the bytes of a
  // server that answers such a request whole are skipped up to there).
  void Try() {
    TransferRequest request{url_, settings_.timeouts};
    request.publicOnly = session_->PublicOnly();
    CCacheFile& cache = session_->Cache();
    const bool vod = answered_ && session_->GetMode() == CSession::Mode::kVod;
    uint64_t end = cache.Size();
    const uint64_t look = seek_ ? *seek_ : cursor_;
    seek_.reset();
    request.resumeFrom = vod ? cache.Gap(ranges_ ? look : 0, &end) : 0;
    if (vod && ranges_ && end < cache.Size()) request.rangeLast = end - 1;
    ranged_ = request.resumeFrom || request.rangeLast != UINT64_MAX;
    if (ranged_) request.ifRange = validator_;
    from_ = pos_ = request.resumeFrom;
    until_ = vod ? end : UINT64_MAX;
    resume_ = request.resumeFrom;
    if (writer_) writer_->MoveTo(from_);
    skip_ = 0;
    first_ = true;
    torrent_.clear();
    isTorrent_ = false;
    TransferResult failure;
    transfer_ = std::make_unique<CLoopTransfer>(loop_, std::move(request));
    const bool started = transfer_->Start(
        [this](CURL* easy, const char* data, size_t size) { return Take(easy, data, size); },
        [this, self = shared_from_this()](TransferResult result) { Guard([&] { Tried(std::move(result)); }); },
        &failure);
    if (!started) Tried(std::move(failure));
  }

  // A player (or a reader) finds nothing at `at`. When the download will
  // not bring it soon and the origin takes ranges, the download moves
  // there now: the rest of the hole it leaves is fetched later.
  void Want(uint64_t at) {
    if (!self_ || !answered_ || !ranges_ || session_->GetMode() != CSession::Mode::kVod) return;
    CCacheFile& cache = session_->Cache();
    if (at >= cache.Size() || cache.Have(at) > 0) return;
    if (transfer_ && at >= from_ && at < until_) {
      const uint64_t near = std::max<uint64_t>(kNearBytes, session_->Down().PerSecond() / kNearShare);
      if (at < pos_ + near) return;
    }
    seek_ = at;
    // Between two tries (a retry waits, or the last one's bytes are being
    // written) the next one goes there by itself.
    if (!transfer_) return;
    transfer_.reset();
    Try();
  }

  // Whether an answer to a ranged request is of the file whose bytes are
  // kept: its validators, when it sends them, are the first answer's.
  bool SameFile(CURL* easy) const {
    const Validators first = session_->GetValidators();
    const std::string etag = AnswerHeader(easy, "ETag"), date = AnswerHeader(easy, "Last-Modified");
    return (first.etag.empty() || etag.empty() || etag == first.etag) &&
           (first.lastModified.empty() || date.empty() || date == first.lastModified);
  }

  // False when the source is refused for what it announces.
  bool Answer(CURL* easy) {
    curl_off_t length = -1;
    platform::Curl()->easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && static_cast<uint64_t>(length) > session_->Cache().Quota()) {
      tooLarge_ = true;
      return false;
    }
    answered_ = true;
    const char* type = nullptr;
    platform::Curl()->easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    const char* effective = nullptr;
    platform::Curl()->easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    std::string contentType = PlayContentType(type ? type : "", effective ? effective : url_);
    if (contentType == "application/octet-stream" && effective && url_ != effective)
      contentType = PlayContentType(type ? type : "", url_);
    uint64_t target = settings_.BufferBytes();
    if (length >= 0) {
      target = std::min<uint64_t>(target, static_cast<uint64_t>(length));
      MakeWriter();
      Validators validators{AnswerHeader(easy, "ETag"), AnswerHeader(easy, "Last-Modified")};
      // A range of a file whose version cannot be named could be of another
      // one: without a validator the download stays in order.
      validator_ = StrongTag(validators.etag) ? validators.etag : validators.lastModified;
      ranges_ = AnswerHeader(easy, "Accept-Ranges") == "bytes" && !validator_.empty();
      session_->SetSeekable(ranges_);
      session_->SetValidators(std::move(validators));
      session_->BecomeVod(static_cast<uint64_t>(length), contentType);
    } else {
      session_->BecomeLive(settings_.ringBytes, contentType);
    }
    if (loginIsSource_) {
      events_.Post(kEventPhase, kPhaseLoginOk);
      events_.Post(kEventStartResult, 1);
    } else {
      events_.Post(kEventPhase, kPhaseTrackOk);
      if (!separateLogin_) events_.Post(kEventStartResult, 1);
    }
    buffer_ = std::make_unique<CBufferReport>(events_, target);
    return true;
  }

  using Taken = CLoopTransfer::Taken;

  // Each piece of the body, inside curl. A piece refused with kPause comes
  // again whole after Resume: nothing of it is counted before it is taken.
  Taken Take(CURL* easy, const char* data, size_t size) {
    if (session_->Stopped()) return Taken::kStop;
    if (first_) {
      first_ = false;
      if (failing_) {
        failing_ = false;
        delay_ = settings_.retryFirst;
        session_->SetRetryAt({});
        events_.PostText("The source answers again: " + url_);
      }
      long status = 0;
      platform::Curl()->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (answered_ && !SameFile(easy)) {
        changed_ = true;
        return Taken::kStop;
      }
      uint64_t first = 0, total = 0;
      if (ranged_ && status == 206 && (!ContentRange(AnswerHeader(easy, "Content-Range"), &first, &total) ||
                            first != resume_ || total != session_->Cache().Size())) {
        changed_ = true;
        return Taken::kStop;
      }
      if (ranged_ && status != 206) {
        // An origin that answers a range whole has none after all.
        ranges_ = false;
        session_->SetSeekable(false);
        skip_ = resume_;
      }
    }
    const size_t skipped = static_cast<size_t>(std::min<uint64_t>(skip_, size));
    data += skipped;
    size -= skipped;
    if (size == 0) {
      skip_ -= skipped;
      return Taken::kAll;
    }
    // A .torrent file is taken in whole, and starts its torrent.
    if (!answered_ && (isTorrent_ || LooksLikeTorrent(data, size))) {
      skip_ -= skipped;
      isTorrent_ = true;
      if (torrent_.size() + size > kMaxTorrentFile) {
        tooLarge_ = true;
        return Taken::kStop;
      }
      torrent_.append(data, size);
      return Taken::kAll;
    }
    if (!answered_ && !Answer(easy)) return Taken::kStop;
    if (writer_) {
      switch (writer_->Take(data, size)) {
        case CCacheWriter::Took::kFull:
          return Taken::kPause;
        case CCacheWriter::Took::kFailed:
          diskFull_ = true;
          return Taken::kStop;
        case CCacheWriter::Took::kTaken:
          break;
      }
      // curl reads on while the socket has bytes: told now, it stops after
      // this piece instead of reading one that would find no room.
      if (writer_->Tight(kReceiveBuffer)) transfer_->Pause();
      // Handed over once curl has taken what the network had for the
      // moment: the loop runs active events before it waits again.
      if (!flushing_) {
        flushing_ = true;
        event_active(flush_, EV_TIMEOUT, 0);
      }
    } else {
      session_->Ring()->Append(data, size);
      session_->WakeServer();
    }
    skip_ -= skipped;
    pos_ += size;
    received_ += size;
    session_->Down().Add(size);
    buffer_->Received(received_);
    return Taken::kAll;
  }

  // A VOD download is written on another loop (CCacheWriter).
  void MakeWriter() {
    flush_ = event_new(loop_.Base(), -1, 0, &CHttpRun::OnFlush, this);
    if (!flush_) throw std::bad_alloc();
    CLoops& loops = CPluginRuntime::Get().Loops();
    writeLoop_ = loops.Acquire();
    CLoop& writing = writeLoop_ ? *writeLoop_ : *session_->Loop();
    writer_ = std::make_shared<CCacheWriter>(session_, writing, loop_, [weak = weak_from_this()] {
      if (auto run = weak.lock()) run->Room();
    });
  }

  static void OnFlush(int, short, void* arg) {
    auto* self = static_cast<CHttpRun*>(arg);
    self->flushing_ = false;
    self->Guard([self] { self->Hand(false); });
  }

  // The writer has news: room again for a paused download, or a write
  // failed.
  void Room() {
    if (self_) Guard([this] { Hand(true); });
  }

  // Hands the writer what came; a write that failed ends the download now,
  // not when more bytes come.
  void Hand(bool resume) {
    if (!writer_ || !transfer_) return;
    // A download short of room paused itself as it took its last piece.
    if (writer_->Flush()) {
      if (resume) transfer_->Resume();
      return;
    }
    diskFull_ = true;
    TransferResult failed;
    failed.stopped = true;
    Tried(std::move(failed));
  }

  void Tried(TransferResult result) {
    transfer_.reset();
    result_ = std::move(result);
    const bool stopped = session_->Stopped() || (result_.stopped && !diskFull_ && !tooLarge_ && !changed_);
    if (stopped) return End(Over::kStopped);
    // What was received before the end (or a failure) reaches the cache
    // before the players hear that the source is over, or before the next
    // try asks for what follows it; a stop drops it.
    if (!writer_) return Next();
    writer_->Drain([weak = weak_from_this()](bool ok) {
      auto run = weak.lock();
      if (!run || !run->self_) return;
      run->Guard([&] {
        if (!ok) run->diskFull_ = true;
        run->Next();
      });
    });
  }

  // After a try: the end, or the next try after a wait.
  void Next() {
    if (session_->Stopped()) return End(Over::kStopped);
    if (result_.ok && !diskFull_ && answered_ && session_->GetMode() == CSession::Mode::kVod) {
      // A range is in: the next hole follows at once, until none is left.
      CCacheFile& cache = session_->Cache();
      cursor_ = std::min(pos_, cache.Size());
      uint64_t end = 0;
      if (cache.Gap(cursor_, &end) < cache.Size()) {
        if (pos_ > from_) return Try();
        // A range answered without a byte would be asked for again and
        // again: it counts as a failure, and waits its turn.
        result_.ok = false;
        result_.retryable = true;
        result_.error = "No data from " + url_ + " for the range it was asked for";
      }
    }
    if (result_.ok || diskFull_ || tooLarge_ || changed_ || !result_.retryable || failures_ >= settings_.retries)
      return End(Over::kTried);
    ++failures_;
    failing_ = true;
    session_->SetRetryAt(std::chrono::steady_clock::now() + delay_);
    events_.PostText(result_.error + "; trying again in " + std::to_string((delay_.count() + 999) / 1000) + " s");
    cursor_ = pos_;
    if (!retry_) retry_ = evtimer_new(loop_.Base(), &CHttpRun::OnRetry, this);
    const timeval after = ToTimeval(delay_);
    if (!retry_ || evtimer_add(retry_, &after) != 0) throw std::bad_alloc();
    delay_ = std::min(delay_ * 2, settings_.retryLast);
  }

  static void OnRetry(int, short, void* arg) {
    auto* self = static_cast<CHttpRun*>(arg);
    self->Guard([self] {
      if (self->session_->Stopped()) return self->End(Over::kStopped);
      self->Try();
    });
  }

  enum class Over {
    kStopped,  // by the stop, or a failure already told: the players hear the end
    kSaid,     // a step that told the session itself
    kTried,    // the last try's result tells
  };

  void End(Over how) {
    transfer_.reset();
    if (retry_) evtimer_del(retry_);
    if (flush_) event_del(flush_);
    if (writer_) writer_->Drop();
    writer_.reset();
    if (writeLoop_) CPluginRuntime::Get().Loops().Release(*writeLoop_);
    writeLoop_ = nullptr;
    session_->SetRetryAt({});
    if (counted_) CPluginRuntime::Get().Loops().Release(loop_);
    counted_ = false;
    // The hook's hold on this (a weak one keeps the whole allocation) goes
    // now, not with the stream.
    session_->DropStopHook();
    if (how == Over::kStopped) session_->EndSource(false);
    if (how == Over::kTried) Report();
    // What called this holds the run until it returns.
    self_.reset();
  }

  // What the last try's result tells the players and the host.
  void Report() {
    const TransferResult& result = result_;
    if (isTorrent_ && result.ok) return StartTorrentAside(session_, std::move(torrent_), plan_);
    const std::string error = changed_    ? url_ + " changed while it played: its parts cannot be joined"
                              : diskFull_ || tooLarge_ ? "The cache cannot hold " + url_
                                                       : result.error;
    if (result.ok && !answered_) {
      // A body of no bytes never reached the data callback; it still answered.
      answered_ = true;
      session_->BecomeVod(0, "application/octet-stream");
      events_.Post(kEventPhase, loginIsSource_ ? kPhaseLoginOk : kPhaseTrackOk);
      if (!separateLogin_) events_.Post(kEventStartResult, 1);
      events_.Post(kEventPhase, kPhaseBuffer, 100);
    }
    if (result.ok && !diskFull_) return session_->EndSource(true);
    if (!answered_) {
      events_.Post(kEventPhase, loginIsSource_ ? kPhaseLoginFailed : kPhaseTrackFailed);
      events_.PostText(error);
      if (!separateLogin_) events_.Post(kEventStartResult, 0);
    } else {
      events_.PostText(error);
    }
    session_->EndSource(false);
  }

  const std::shared_ptr<CSession> session_;
  CEventQueue& events_;
  const SourcePlan plan_;
  CLoop& loop_;
  bool counted_;  // the loop's load counts this download
  const Settings settings_;
  const EngineSettings machine_;
  const bool separateLogin_;
  const bool loginIsSource_;
  const std::string url_;
  const std::shared_ptr<void> curlHold_;  // curl's global state, while the run lasts
  std::shared_ptr<CHttpRun> self_;  // while it runs
  std::unique_ptr<CLoopTransfer> transfer_;
  event* retry_ = nullptr;
  std::shared_ptr<CCacheWriter> writer_;  // VOD
  CLoop* writeLoop_ = nullptr;  // the writer's, when one was had: counted in its load
  event* flush_ = nullptr;  // hands the writer what came, once curl has taken it
  bool flushing_ = false;   // flush_ is active
  std::string loginAnswer_;
  bool answered_ = false;
  std::string torrent_;  // the body, when it is a .torrent file
  bool isTorrent_ = false;
  bool diskFull_ = false;
  bool tooLarge_ = false;  // the announced length is past the quota: refused before any byte is kept
  bool changed_ = false;   // a later answer is of another version of the file
  bool ranges_ = false;    // the origin takes ranges, and its file has a validator for them
  std::string validator_;  // the first answer's strong tag, else its date: every ranged request's If-Range
  uint64_t from_ = 0;      // where the bytes of this try begin in the file
  uint64_t pos_ = 0;       // where its next byte goes
  uint64_t until_ = 0;     // where its range ends
  uint64_t cursor_ = 0;    // where the next try looks for a hole
  std::optional<uint64_t> seek_;  // a player's place, when the next try goes there instead
  bool ranged_ = false;    // this try asked for a range
  uint64_t received_ = 0;
  std::unique_ptr<CBufferReport> buffer_;
  std::chrono::milliseconds delay_;
  uint32_t failures_ = 0;
  bool failing_ = false;  // the last try failed: its next bytes are a recovery
  uint64_t resume_ = 0;
  uint64_t skip_ = 0;
  bool first_ = true;
  TransferResult result_;
};

class CHttpSource final : public ISource {
 public:
  CHttpSource(std::shared_ptr<CSession> session, SourcePlan plan) : session_(std::move(session)), plan_(std::move(plan)) {}

  bool Start() override {
    std::shared_ptr<CSession> session = session_.lock();
    if (!session) return false;
    CLoops& loops = CPluginRuntime::Get().Loops();
    // On a loop of its own when one is free (and the writer on another):
    // receiving, writing and sending to the players then go on three cores
    // at once.
    CLoop* loop = loops.Acquire();
    const bool counted = loop != nullptr;
    if (!loop) loop = session->Loop();
    if (!loop) return false;
    bool posted = false;
    try {
      auto run = std::make_shared<CHttpRun>(session, plan_, *loop, counted);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        run_ = run;
        loop_ = loop;
      }
      std::function<void()> cancel = [weak = std::weak_ptr<CHttpRun>(run), loop] {
        loop->Post([weak] {
          if (auto run = weak.lock()) run->Cancel();
        });
      };
      posted = loop->Post([run]() mutable { run->Begin(run); });
      if (!posted) {
        if (counted) loops.Release(*loop);
        return false;
      }
      // Stopped before the hook is in: the cancel comes after the begin.
      if (!session->OnStop(std::move(cancel))) cancel();
    } catch (...) {
      // A run that was posted sees the stop (the start's failure stops the
      // session) when it begins, and gives the loop back.
      if (!posted && counted) loops.Release(*loop);
      return false;
    }
    return true;
  }
  // From the play loop or a reader's thread: the run hears it on its loop.
  void Want(uint64_t offset) override {
    std::weak_ptr<CHttpRun> run;
    CLoop* loop = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      run = run_;
      loop = loop_;
    }
    if (!loop || run.expired()) return;
    try {
      loop->Post([run, offset] {
        if (auto live = run.lock()) live->Wanted(offset);
      });
    } catch (...) {
      // No memory to post it: the player waits for the download in order.
    }
  }

 private:
  const std::weak_ptr<CSession> session_;  // the session owns its source
  const SourcePlan plan_;
  std::mutex mutex_;  // guards run_ and loop_: set by Start, read by Want on other threads
  std::weak_ptr<CHttpRun> run_;
  CLoop* loop_ = nullptr;
};

}  // namespace

std::unique_ptr<ISource> MakeHttpSource(std::shared_ptr<CSession> session, SourcePlan plan) {
  return std::make_unique<CHttpSource>(std::move(session), std::move(plan));
}

}  // namespace p2pcore
