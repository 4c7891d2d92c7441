#include "Source.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>

#include "CacheWriter.h"

#include "Curl.h"
#include "EngineSettings.h"
#include "MediaFile.h"
#include "Phases.h"
#include "PluginRuntime.h"
#include "Session.h"
#include "TorrentSource.h"
#include "Transfer.h"

namespace httpengine {
namespace {

using zentcore::kEventPhase;
using zentcore::kEventStartResult;

using namespace enginephase;

constexpr size_t kLoginAnswerLimit = 64 * 1024;

// The whole of a small file that begins like a .torrent file; false for
// any other.
bool ReadTorrentFile(int fd, uint64_t size, std::string* body) {
  char head[64];
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n <= 0 || !LooksLikeTorrent(head, static_cast<size_t>(n)) || size > kMaxTorrentFile) return false;
  body->resize(static_cast<size_t>(size));
  return ::pread(fd, body->data(), body->size(), 0) == static_cast<ssize_t>(size);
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
    return StartTorrent(shared, {}, std::move(torrent), plan.portLow, plan.portHigh);
  }
  session.Cache().Adopt(fd, size);
  session.BecomeVod(size, "application/octet-stream");
  session.Down().Add(size);
  events.Post(kEventPhase, kPhaseTrackOk);
  if (reportStart) events.Post(kEventStartResult, 1);
  events.Post(kEventPhase, kPhaseBuffer, 100);
  session.EndSource(true);
}

// Returns when the source ends, fails or the session stops.
void RunSource(std::shared_ptr<CSession> session, SourcePlan plan) {
  CEventQueue& events = session->Events();
  const Settings settings = session->GetSettings();
  const EngineSettings machine = ReadEngineSettings();

  // With a movie URL the login is a request of its own whose answer decides
  // the start; without one the login's answer is the source, and decides
  // the start by answering.
  const bool separateLogin = !plan.login.empty() && !plan.movie.empty();
  if (separateLogin) {
    events.Post(kEventPhase, kPhaseStartLogin);
    std::string answer;
    CTransfer login(plan.login, settings.timeouts);
    const TransferResult result = login.Run(
        [&](CURL*, const char* data, size_t size) {
          answer.append(data, std::min(size, kLoginAnswerLimit - std::min(answer.size(), kLoginAnswerLimit)));
          return true;
        },
        session->StopFlag());
    if (result.stopped) return session->EndSource(false);
    if (!result.ok) {
      events.Post(kEventPhase, kPhaseLoginFailed);
      events.PostText(result.error);
      events.Post(kEventStartResult, 0);
      return session->EndSource(false);
    }
    events.Post(kEventPhase, kPhaseLoginOk);
    events.Post(kEventStartResult, 1);
  }

  const bool loginIsSource = plan.movie.empty();
  const std::string url = loginIsSource ? plan.login : plan.movie;
  if (!loginIsSource && IsFileUrl(url)) return RunLocalFile(session, url, machine.media, plan, !separateLogin);
  events.Post(kEventPhase, loginIsSource ? kPhaseStartLogin : kPhaseStartTrack);
  session->Cache().SetBudget(machine.quota, machine.reserve);

  bool answered = false;
  std::string torrent;  // the body, when it is a .torrent file
  bool isTorrent = false;
  bool diskFull = false;
  bool tooLarge = false;  // the announced length is past the quota: refused before any byte is kept
  uint64_t received = 0;
  std::unique_ptr<CBufferReport> buffer;
  // VOD: the cache is written on the stream's loop beside the download.
  std::unique_ptr<CCacheWriter> writer;
  CLoop* writeLoop = nullptr;  // the writer's, counted in its load while the download lasts
  // False when the source is refused for what it announces.
  auto answer = [&](CURL* easy) {
    curl_off_t length = -1;
    Curl()->easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && static_cast<uint64_t>(length) > session->Cache().Quota()) {
      tooLarge = true;
      return false;
    }
    answered = true;
    const char* type = nullptr;
    Curl()->easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
    const std::string contentType = type ? type : "application/octet-stream";
    uint64_t target = settings.BufferBytes();
    if (length >= 0) {
      target = std::min<uint64_t>(target, static_cast<uint64_t>(length));
      session->BecomeVod(static_cast<uint64_t>(length), contentType);
      // On a loop of its own when one is free: receiving, writing and
      // sending to the players then go on three cores at once.
      writeLoop = CPluginRuntime::Get().Loops().Acquire();
      writer = std::make_unique<CCacheWriter>(session->Cache(), writeLoop ? *writeLoop : *session->Loop(),
                                              [s = session.get()] { s->WakeServer(); });
    } else {
      session->BecomeLive(settings.ringBytes, contentType);
    }
    if (loginIsSource) {
      events.Post(kEventPhase, kPhaseLoginOk);
      events.Post(kEventStartResult, 1);
    } else {
      events.Post(kEventPhase, kPhaseTrackOk);
      if (!separateLogin) events.Post(kEventStartResult, 1);
    }
    buffer = std::make_unique<CBufferReport>(events, target);
    return true;
  };

  // Each try after a failure resumes where the cache ends; the bytes of a
  // server that answers such a request whole are skipped up to there.
  std::chrono::milliseconds delay = settings.retryFirst;
  uint32_t failures = 0;
  bool failing = false;  // the last try failed: its next bytes are a recovery
  TransferResult result;
  bool stopped = false;
  for (;;) {
    const uint64_t resume =
        answered && session->GetMode() == CSession::Mode::kVod ? session->Cache().Downloaded() : 0;
    uint64_t skip = 0;
    bool first = true;
    CTransfer transfer(url, settings.timeouts);
    if (resume) transfer.SetResumeFrom(resume);
    torrent.clear();
    isTorrent = false;
    // A write that failed ends the source now, not when more bytes come.
    transfer.SetIdle([&] {
      if (!writer || writer->Flush()) return true;
      diskFull = true;
      return false;
    });
    result = transfer.Run(
        [&](CURL* easy, const char* data, size_t size) {
          if (session->Stopped()) return false;
          if (first) {
            first = false;
            if (failing) {
              failing = false;
              delay = settings.retryFirst;
              session->SetRetryAt({});
              events.PostText("The source answers again: " + url);
            }
            long status = 0;
            Curl()->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            if (resume && status != 206) skip = resume;
          }
          if (skip) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(skip, size));
            skip -= n;
            data += n;
            size -= n;
            if (size == 0) return true;
          }
          // A .torrent file is taken in whole, and starts its torrent.
          if (!answered && (isTorrent || LooksLikeTorrent(data, size))) {
            isTorrent = true;
            if (torrent.size() + size > kMaxTorrentFile) {
              tooLarge = true;
              return false;
            }
            torrent.append(data, size);
            return true;
          }
          if (!answered && !answer(easy)) return false;
          if (session->GetMode() == CSession::Mode::kVod) {
            if (!writer->Append(data, size)) {
              diskFull = true;
              return false;
            }
          } else {
            session->Ring()->Append(data, size);
            session->WakeServer();
          }
          received += size;
          session->Down().Add(size);
          buffer->Received(received);
          return true;
        },
        session->StopFlag());

    // What was received before the end (or a failure) still reaches the
    // cache before the players hear that the source is over (or before
    // the next try asks for what follows it); a stop drops it.
    stopped = session->Stopped() || (result.stopped && !diskFull && !tooLarge);
    if (writer && !stopped && !writer->Finish()) diskFull = true;
    if (stopped || result.ok || diskFull || tooLarge || !result.retryable || failures >= settings.retries) break;
    ++failures;
    failing = true;
    session->SetRetryAt(std::chrono::steady_clock::now() + delay);
    events.PostText(result.error + "; trying again in " + std::to_string((delay.count() + 999) / 1000) + " s");
    if (!session->Sleep(delay)) {
      stopped = true;
      break;
    }
    delay = std::min(delay * 2, settings.retryLast);
  }
  session->SetRetryAt({});
  writer.reset();
  if (writeLoop) CPluginRuntime::Get().Loops().Release(*writeLoop);

  if (stopped) return session->EndSource(false);
  if (isTorrent && result.ok) return StartTorrent(session, {}, std::move(torrent), plan.portLow, plan.portHigh);
  std::string error = diskFull || tooLarge ? "The cache cannot hold " + url : result.error;
  if (result.ok && !answered) {
    // A body of no bytes never reached the data callback; it still answered.
    answered = true;
    session->BecomeVod(0, "application/octet-stream");
    events.Post(kEventPhase, loginIsSource ? kPhaseLoginOk : kPhaseTrackOk);
    if (!separateLogin) events.Post(kEventStartResult, 1);
    events.Post(kEventPhase, kPhaseBuffer, 100);
  }
  if (result.ok && !diskFull) return session->EndSource(true);

  if (!answered) {
    events.Post(kEventPhase, loginIsSource ? kPhaseLoginFailed : kPhaseTrackFailed);
    events.PostText(error);
    if (!separateLogin) events.Post(kEventStartResult, 0);
  } else {
    events.PostText(error);
  }
  session->EndSource(false);
}

class CHttpSource final : public ISource {
 public:
  CHttpSource(std::shared_ptr<CSession> session, SourcePlan plan) : session_(std::move(session)), plan_(std::move(plan)) {}

  bool Start() override {
    std::shared_ptr<CSession> session = session_.lock();
    if (!session) return false;
    try {
      CPluginRuntime::Get().Spawn([session, plan = plan_, hold = HoldCurl()] {
        pthread_setname_np(pthread_self(), "p2pcore-source");
        try {
          RunSource(session, plan);
        } catch (...) {
          // Out of memory on the way: the players hear the end, the host the
          // error; the process goes on.
          session->Events().PostText("The engine ran out of memory");
          session->EndSource(false);
        }
      });
    } catch (...) {
      return false;
    }
    return true;
  }

  // The download runs in order: a player past the cache waits for it.
  void Want(uint64_t) override {}

 private:
  const std::weak_ptr<CSession> session_;  // the session owns its source
  const SourcePlan plan_;
};

}  // namespace

std::unique_ptr<ISource> MakeHttpSource(std::shared_ptr<CSession> session, SourcePlan plan) {
  return std::make_unique<CHttpSource>(std::move(session), std::move(plan));
}

}  // namespace httpengine
