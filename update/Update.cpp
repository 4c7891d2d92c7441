/*
 * Carries out an update run on a thread of its own. StartRun records the request and starts the
 * thread; Run then reads the manifest through the engine, asks the user where needed, polls a
 * CTask until the package is on disk, and passes the file through the digest and signer checks to
 * the installer. A step that fails or is refused skips the later ones and falls through to one
 * common cleanup. Clearing running_ is how StopRun and Abandon cancel: Run looks at it between
 * steps, and wake_ cuts its waits short.
 */
#include "update/Update.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <map>
#include <vector>

#include "platform/CodePage.h"
#include "platform/Com.h"
#include "platform/ServiceLog.h"
#include "platform/Url.h"
#include "update/EngineLibrary.h"
#include "update/Installer.h"
#include "update/Signer.h"
#include "update/UpdateSettings.h"
#include "update/Verify.h"
#include "update/XMLFile.h"

namespace {

using Lock = platform::CRecursiveLock;

// Negative as a signed value, so it fails the hr >= 0 test in ReadManifest and is told apart from
// other failures afterwards.
constexpr int32_t kBufferTooSmall = static_cast<int32_t>(0x8007000E);
constexpr char kDownloadFolderPrefix[] = "zentstream-update-";
constexpr size_t kFirstBufferSize = 4096;

// `from` must not be empty: an empty match is found at every position and the loop would not end.
std::u16string ReplaceAll(std::u16string text, const std::u16string& from, const std::u16string& to) {
  // The search goes on after the inserted text, so a replacement that contains `from` is not
  // replaced again.
  for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// `word` must be in lower case, since just `text` is folded, and just its ASCII letters. "TRUE"
// equals u"true"; "true1" does not, because of the length test at the end.
bool EqualsIgnoringCase(const std::u16string& text, const char16_t* word) {
  size_t i = 0;
  for (; word[i]; ++i) {
    if (i >= text.size()) return false;
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != word[i]) return false;
  }
  return i == text.size();
}

// Options not given by the caller come from the service settings.
CUpdate::Options WithSettings(CUpdate::Options options) {
  // An option set to an empty string counts as given and is kept. With all four given, the
  // settings are not read.
  if (!options.stun || !options.runner || !options.signer || !options.trustStore) {
    const UpdateSettings settings = ReadUpdateSettings();
    if (!options.stun) options.stun = settings.stun;
    if (!options.runner) options.runner = settings.runner;
    if (!options.signer) options.signer = settings.signer;
    if (!options.trustStore) options.trustStore = settings.truststore;
  }
  return options;
}

bool IsPlainFileName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  // Counted in UTF-8 bytes, not characters: 100 characters of three bytes each make 300 and are
  // refused.
  if (platform::WideToUtf8(name).size() > 255) return false;
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\') return false;
  return true;
}

bool IsHex(const std::u16string& text) {
  // An empty hash must fail, or StartDownload would name the file just ".exe".
  if (text.empty()) return false;
  for (char16_t c : text)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) return false;
  return true;
}

void ReadVersion(const std::u16string& text, int numbers[4]) {
  // sscanf stops at the first part that does not match and leaves the rest alone, so these zeros
  // stand for missing numbers: "1.2" gives 1, 2, 0, 0.
  numbers[0] = numbers[1] = numbers[2] = numbers[3] = 0;
  const std::string narrow = platform::WideToAnsi(text);
  std::sscanf(narrow.c_str(), "%d.%d.%d.%d", &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
}

}  // namespace

CUpdate::CUpdate() : CUpdate(Options{}) {}

CUpdate::CUpdate(const Options& options) : options_(WithSettings(options)) {
  engine_ = OpenEngineLibrary(options_.enginePath);
  // Without a loaded engine getUrlInfo_ stays null, and StartRun refuses every request.
  if (engine_->IsLoaded()) getUrlInfo_ = engine_->Get<decltype(getUrlInfo_)>("Plugin_GetURLInfo");
}

CUpdate::~CUpdate() {
  StopRun();
  // StopRun returns without joining when running_ is already false, after Abandon or when a run is
  // just ending, so the thread may still be using this object.
  threads_.join_all();
  Lock lock(lock_);
  DropDownload();
}

bool CUpdate::StartRun(const std::string& url, int kind) {
  if (url.empty() || !platform::PathIsURL(url) || (kind != Setup && kind != Codecs) || !engine_->IsLoaded())
    return false;
  finished_ = false;
  installed_ = false;
  {
    Lock lock(lock_);
    // Zero means that no Setup run has ended yet. With a window of 7200 seconds and a check that
    // ended at 10000, a request at 15000 is skipped and one at 17200 runs.
    if (kind == Setup && lastCheck_ != 0 && url == baseUrl_) {
      // A clock that went back counts as within the window.
      const int64_t elapsed = options_.clock().seconds - lastCheck_;
      if (elapsed < options_.checkWindow.count()) {
        // A skipped check counts as finished, with nothing installed, so a caller that polls
        // IsFinished does not wait for a run that never starts.
        finished_ = true;
        return true;
      }
    }
    // A Codecs request is met by a run of either kind for the same URL. A Setup request replaces a
    // running Codecs run.
    if (running_ && url == baseUrl_ && (kind == kind_ || kind == Codecs)) return true;
  }
  if (running_) StopRun();
  threads_.join_all();  // a run that ended by itself may still be leaving

  {
    Lock lock(lock_);
    // Set before the thread exists; otherwise Run could see false and leave at once.
    running_ = true;
    kind_ = kind;
    baseUrl_ = url;
    // Acceptance is the default: Codecs and forced runs never ask, and a prompt that cannot open
    // leaves this value as it is.
    answer_ = 1;
    prompted_ = false;
  }
  try {
    threads_.create_thread([this] { Run(); });
  } catch (...) {
    // Undo the start, or later calls would take this request for a running one.
    running_ = false;
    finished_ = true;
    return false;
  }
  return true;
}

void CUpdate::StopRun() {
  if (!running_) return;
  running_ = false;
  ClosePrompt();
  {
    // Run tests running_ with lock_ held before it waits for the answer. Notifying under the same
    // lock means the wake-up cannot fall between that test and the wait. The lock is released
    // before the join, since Run needs it to leave.
    Lock lock(lock_);
    wake_.notify_all();
  }
  threads_.join_all();
}

void CUpdate::Abandon() {
  // Cleared before lock_ is taken: StartDownload either sees false under the lock and makes
  // nothing, or has already made its task, which is dropped below.
  running_ = false;
  Lock lock(lock_);
  wake_.notify_all();
  if (!installing_) DropDownload();
}

void CUpdate::RemoveOrphanedDownloads() { platform::RemoveOrphanedTempFolders(kDownloadFolderPrefix); }

// The prompt stays open during the download, so a 0 may also come then; it ends the polling loop
// in Run.
void CUpdate::SetAnswer(int answer) {
  Lock lock(lock_);
  answer_ = answer;
  prompted_ = true;
  wake_.notify_all();
}

double CUpdate::GetProgress() {
  Lock lock(lock_);
  if (!task_) return 0.0;
  task_->Refresh();
  const uint64_t size = task_->Size();
  // A size of 0 means not known yet and must not be divided by. 300 of 1200 gives 0.25.
  return size ? static_cast<double>(task_->Downloaded()) / static_cast<double>(size) : 0.0;
}

CUpdate::Manifest CUpdate::LastManifest() {
  Lock lock(lock_);
  return manifest_;
}

std::u16string CUpdate::InstalledVersion() { return platform::AnsiToWide(ZENT_FILE_VERSION); }

bool CUpdate::IsNewer(const std::u16string& offered, const std::u16string& installed) {
  int a[4], b[4];
  ReadVersion(offered, a);
  ReadVersion(installed, b);
  for (int i = 0; i < 4; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return false;
}

void CUpdate::Run() {
  if (!engine_->IsLoaded()) {
    running_ = false;
    finished_ = true;
    return;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const int kind = kind_;
  bool forced = false;
  if (ReadManifest()) {
    {
      Lock lock(lock_);
      forced = manifest_.forced;
    }
    bool go = true;
    if (kind == Setup && !forced) {
      ClosePrompt();
      StartPrompt();
      // The flag, not the wake-up, says the prompt is done: an answer given
      // before this wait began is not lost, and a spurious wake-up waits on.
      Lock lock(lock_);
      while (!prompted_ && running_) wake_.wait(lock);
      // The wait ends with an answer, with a prompt that could not open, or with a stopped run. An
      // unavailable prompt leaves answer_ at 1, and the download goes ahead.
      go = running_ && answer_ != 0;
    }
    if (go && StartDownload()) {
      while (running_) {
        {
          Lock lock(lock_);
          if (answer_ == 0) break;
        }
        if (DownloadComplete()) break;
        Lock lock(lock_);
        // A wake-up missed between the checks above and this wait costs at most one pollPeriod,
        // because the loop then looks at everything again.
        wake_.wait_for(lock, boost::chrono::milliseconds(options_.pollPeriod.count()));
      }
      ClosePrompt();
      bool accepted;
      {
        Lock lock(lock_);
        // Read once more: a Cancel may have arrived after the loop's last look, while the download
        // was completing.
        accepted = answer_ == 1;
      }
      // The order matters: the installer is reached after verification has passed, and installed_
      // is set when both have succeeded.
      if (running_ && accepted && VerifyDownload() && RunInstaller()) installed_ = true;
    }
  }
  {
    // Installed, refused or cancelled, the package and the engine's copy of
    // it go now rather than linger until the next run.
    Lock lock(lock_);
    DropDownload();
  }
  ClosePrompt();
  std::shared_ptr<CPrompt> prompt;
  {
    Lock lock(lock_);
    prompt = std::move(prompt_);
  }
  // Joined without lock_, which the prompt thread may be waiting for in GetProgress or SetAnswer.
  if (prompt) prompt->Join();
  running_ = false;
  if (kind == Setup) {
    Lock lock(lock_);
    // Set however the run ended, so a failed or cancelled check also holds off the next one for
    // the window.
    lastCheck_ = options_.clock().seconds;
  }
  CoUninitialize();
  // Set last, so that a caller who sees IsFinished also finds installed_ and lastCheck_ settled.
  finished_ = true;
}

// True means there is something to download, not merely that the manifest was read.
bool CUpdate::ReadManifest() {
  std::string url;
  {
    Lock lock(lock_);
    // Cleared first, so a failed read does not leave the previous run's URLs and digests behind.
    manifest_ = Manifest{};
    url = baseUrl_ + "/update.xml";
  }
  if (!getUrlInfo_) return false;

  std::vector<char> buffer(kFirstBufferSize);
  while (true) {
    // ParseManifest takes the body up to the first zero byte, so no remains of an earlier attempt
    // may follow a shorter body.
    std::fill(buffer.begin(), buffer.end(), '\0');
    // Goes in as the capacity and comes back as the size asked for: 4096 in and 10000 back makes
    // the next buffer 10000 bytes.
    uint32_t size = static_cast<uint32_t>(buffer.size());
    const int32_t hr = getUrlInfo_(url.c_str(), buffer.data(), &size);
    if (hr >= 0) break;
    // Grow only when the engine asks for more than it had; anything else
    // would loop for ever.
    if (hr != kBufferTooSmall || size <= buffer.size()) return false;
    buffer.assign(size, '\0');
  }
  Manifest found;
  if (!ParseManifest(buffer.data(), buffer.size(), &found)) return false;
  {
    Lock lock(lock_);
    manifest_ = found;
  }
  if (kind_ == Codecs) return true;
  return IsNewer(found.setupVersion, InstalledVersion());
}

bool CUpdate::ParseManifest(const char* data, size_t size, Manifest* out) {
  *out = Manifest{};
  static const char kBom[] = "\xEF\xBB\xBF";
  if (size < 3 || std::memcmp(data, kBom, 3) != 0) return false;
  // Up to the first zero byte, and never past the buffer when the body fills it.
  const char* body = data + 3;
  // The limit leaves out the three mark bytes: with `size` 10, at most 7 bytes are looked at.
  const size_t length = strnlen(body, size - 3);
  CXMLFile xml;
  if (!xml.LoadXml(platform::Utf8ToWide(std::string_view(body, length)))) return false;
  const CXMLNode root = xml.DocumentElement();
  if (!root || root.Name() != u"zentmsupdate") return false;

  for (CXMLNode node = root.FirstChild(); node; node = node.NextSibling()) {
    const std::u16string name = node.Name();
    if (name != u"zentsetup" && name != u"zentcodecs") continue;
    std::map<std::u16string, std::u16string> attributes;
    for (CXMLAttribute a = node.FirstAttribute(); a; a = a.NextAttribute()) attributes.emplace(a.Name(), a.Value());
    // An absent attribute leaves its field alone, so when an element is repeated the later one
    // overwrites just what it names.
    auto copy = [&](const char16_t* key, std::u16string& field) {
      const auto it = attributes.find(key);
      if (it != attributes.end()) field = it->second;
    };
    if (name == u"zentsetup") {
      copy(u"url", out->setupUrl);
      copy(u"version", out->setupVersion);
      copy(u"md5", out->setupDigest);
      if (attributes.count(u"description"))
        out->description = ReplaceAll(attributes[u"description"], u"<br>", u"\r\n");
      const auto force = attributes.find(u"force-update");
      // "True" and "1" force the update; "yes" does not, and the user is asked.
      if (force != attributes.end() && (EqualsIgnoringCase(force->second, u"true") || force->second == u"1"))
        out->forced = true;
    } else {
      copy(u"url", out->codecsUrl);
      copy(u"version", out->codecsVersion);
      copy(u"md5", out->codecsDigest);
    }
  }
  return true;
}

// The task goes before the folder, because its writer may still have the file there open. Clearing
// the name makes a second call harmless, and a failed removal is not reported.
void CUpdate::DropDownload() {
  if (task_) task_->StopTask();
  task_.reset();
  if (!downloadFolder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(downloadFolder_, ignored);
  }
  downloadFolder_.clear();
}

bool CUpdate::StartDownload() {
  Lock lock(lock_);
  DropDownload();
  if (!running_) return false;  // abandoned: nothing new may be left behind
  const std::u16string locator = kind_ == Setup ? manifest_.setupUrl : manifest_.codecsUrl;
  const LocatorInfo info(u"zentmsd", locator);

  // The name comes from the manifest, over the network: only a plain file
  // name is used, else the hash names the file, and a hash that is not plain
  // hexadecimal refuses the download. Nothing is written outside the folder.
  std::u16string name = info.Suffix();
  if (!IsPlainFileName(name)) {
    if (!IsHex(info.Hash())) return false;
    name = info.Hash() + u".exe";
  } else {
    // "pack.EXE" is kept, "pack.bin" becomes "pack.bin.exe" and "pack" becomes "pack.exe".
    const size_t dot = name.rfind(u'.');
    std::u16string extension = dot == std::u16string::npos ? u"" : name.substr(dot);
    for (char16_t& c : extension)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (extension != u".exe") name += u".exe";
  }
  const auto folder = platform::MakePrivateTempFolder(kDownloadFolderPrefix);
  if (!folder) return false;
  // Recorded at once, so that DropDownload finds the folder even if the task fails to start.
  downloadFolder_ = *folder;
  const std::string target = *folder + "/" + platform::WideToAnsi(name);
  // Verification, installer and log take the path from here. ReadManifest resets manifest_, so
  // this must come after it.
  manifest_.downloadPath = platform::AnsiToWide(target);

  CTask::Setup setup;
  setup.createInstance = engine_->Get<zentcore::HRESULT (*)(zentcore::ICoreStream**)>("Plugin_CreateInstance");
  setup.stun = *options_.stun;
  task_ = std::make_unique<CTask>(locator, target, setup);
  return task_->StartTask();
}

bool CUpdate::DownloadComplete() {
  Lock lock(lock_);
  // Abandon may have dropped the task. This ends the polling loop, and the cleared running_ then
  // keeps Run from verifying.
  if (!task_) return true;
  task_->Refresh();
  const uint64_t size = task_->Size();
  if (size == 0 || task_->Downloaded() < size) return false;
  // Having all the data is not enough: the file is hashed next, so its writer must have ended.
  return task_->WriterEnded();
}

// "Setup package "name" 1.2.3.4", from the manifest's words: printable only.
std::string CUpdate::PackageForLog() {
  Lock lock(lock_);
  const std::string path = platform::WideToAnsi(manifest_.downloadPath);
  // Without a '/' rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
  const std::string name = path.substr(path.rfind('/') + 1);
  const std::string version = platform::WideToAnsi(kind_ == Setup ? manifest_.setupVersion : manifest_.codecsVersion);
  std::string text = std::string(kind_ == Setup ? "Setup" : "Codec") + " package \"" + LogPrintable(name) + "\"";
  if (!version.empty()) text += " " + LogPrintable(version);
  return text;
}

// Nothing fetched runs unless its digest matches the manifest and its
// signature is trusted and made by the expected publisher. A refusal is told
// in the service log, so that whoever runs the service can tell why no
// update came.
bool CUpdate::VerifyDownload() {
  std::string path;
  std::u16string digest;
  {
    Lock lock(lock_);
    path = platform::WideToAnsi(manifest_.downloadPath);
    digest = kind_ == Setup ? manifest_.setupDigest : manifest_.codecsDigest;
  }
  std::string refusal;
  // The leading :: is needed because the member of the same name hides the free function. The
  // signer is not checked once the digest has failed.
  if (::VerifyDownload(path, digest, &refusal) &&
      CheckSigner(path, SignerPolicy{*options_.signer, *options_.trustStore}, &refusal))
    return true;
  ServiceLogAt(CServiceLog::kWarning, "%s refused: %s", PackageForLog().c_str(), refusal.c_str());
  return false;
}

bool CUpdate::RunInstaller() {
  std::string file;
  {
    Lock lock(lock_);
    file = platform::WideToAnsi(manifest_.downloadPath);
    // Tells Abandon to leave the folder alone while the package in it is being run.
    installing_ = true;
  }
  std::string outcome;
  // Run without lock_, so other threads can still read progress or call Abandon. StopRun joins
  // this thread and so waits until the call returns.
  const bool installed = ::RunInstaller(file, *options_.runner, &outcome);
  if (installed)
    ServiceLog("%s installed: %s", PackageForLog().c_str(), outcome.c_str());
  else
    ServiceLogAt(CServiceLog::kWarning, "%s not installed: %s", PackageForLog().c_str(), outcome.c_str());
  Lock lock(lock_);
  installing_ = false;
  return installed;
}

void CUpdate::StartPrompt() {
  std::u16string description;
  std::shared_ptr<CPrompt> previous;
  {
    Lock lock(lock_);
    description = manifest_.description;
    previous = std::move(prompt_);
  }
  if (previous) previous->Join();
  // The base is private, so the conversion has to happen here, inside the class; make_shared could
  // not do it.
  IPromptOwner* const owner = this;
  auto prompt = std::make_shared<CPrompt>(owner, description, options_.promptTick);
  Lock lock(lock_);
  // A StopRun that closed the prompt before this one existed has nothing
  // left to close: no dialog may open behind it.
  if (!running_) return;
  // Stored under the same lock as the running_ test, so a later ClosePrompt from StopRun finds it.
  // PromptUnavailable takes lock_ again below, which the recursive mutex allows.
  prompt_ = prompt;
  // No thread, no dialog: the run goes on with the answer it has.
  if (!prompt->Start()) PromptUnavailable();
}

void CUpdate::ClosePrompt() {
  std::shared_ptr<CPrompt> prompt;
  {
    Lock lock(lock_);
    // The copy keeps the prompt alive during Close even if Run lets go of prompt_ meanwhile.
    prompt = prompt_;
  }
  // Outside lock_: the dialog's own calls into this object take it.
  if (prompt) prompt->Close();
}

void CUpdate::RefreshDownload() {
  Lock lock(lock_);
  if (task_ && answer_ == 1) task_->Refresh();
}

uint32_t CUpdate::DownloadSpeed() {
  Lock lock(lock_);
  return task_ ? task_->DownSpeed() : 0;
}

void CUpdate::PromptUnavailable() {
  Lock lock(lock_);
  // answer_ is left untouched; setting just this flag releases the wait in Run.
  prompted_ = true;
  wake_.notify_all();
}
