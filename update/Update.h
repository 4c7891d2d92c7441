// The updater: fetches the update manifest through the engine plug-in,
// decides whether the offered package is newer, asks the user, and drives
// the download, verification and silent install of the package.
#pragma once

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Module.h"
#include "platform/RecursiveMutex.h"
#include "platform/System.h"
#include "update/Prompt.h"
#include "update/Task.h"

/// What a run fetches: the installer (versions compared, user asked unless
/// forced) or the codec package (no comparison, never asks).
enum UpdateKind : int { Setup = 1, Codecs = 2 };

/// One per stream object, created and destroyed with it. Callers (COM and
/// SOAP threads) start and stop runs and read the two flags; each run works
/// on a run thread of its own, the prompt on a prompt thread. `lock_` with
/// `wake_` guards the answer and the wake-up flags; the run thread waits on
/// them. StopRun joins the run's threads, so it must not be called from them.
class CUpdate final : private IPromptOwner {
 public:
  struct Options {
    std::string enginePath;                     // empty: p2pcore.so beside the executable
    std::chrono::seconds checkWindow{7200};     // a Setup check for the same URL within this is skipped
    std::chrono::milliseconds pollPeriod{1000}; // how often the download is looked at
    std::chrono::milliseconds promptTick{1000}; // how often the prompt shows the download
    platform::SystemTime (*clock)() = &platform::GetSystemTime;
    // Unset: the service setting of the same name.
    std::optional<std::string> stun;        // STUN/tracker address for downloads
    std::optional<std::string> runner;      // program that opens packages; empty: run the package
    std::optional<std::string> signer;      // publisher a package must be signed by; empty: none passes
    std::optional<std::string> trustStore;  // CA bundle for signatures; empty: the system's
  };

  CUpdate();
  explicit CUpdate(const Options& options);
  CUpdate(const CUpdate&) = delete;
  CUpdate& operator=(const CUpdate&) = delete;
  ~CUpdate();

  /// True when a run was started, is already running for this request, or is
  /// not needed yet; false when refused (no URL, not a URL, unknown kind, no
  /// engine) or when its thread cannot be made.
  bool StartRun(const std::string& url, int kind);
  void StopRun();
  /// For the end of the process: ends the current download at once (its
  /// engine instance and its folder go) without waiting for the run's
  /// threads, which leave at their next look; a package being installed is
  /// left to its installer. StopRun and destruction still join them.
  void Abandon();
  /// Removes the download folders of updaters whose process has ended (a
  /// service killed mid-download); for the start of the service.
  static void RemoveOrphanedDownloads();
  bool IsFinished() const { return finished_; }
  bool HasInstalled() const { return installed_; }
  /// The user's answer from the prompt: 1 Update, 0 Cancel.
  void SetAnswer(int answer) override;
  /// Downloaded share of the package, 0 to 1; 0 while nothing is known.
  double GetProgress() override;

  /// What the last manifest read found (for the prompt and for tests).
  struct Manifest {
    std::u16string setupUrl, setupVersion, codecsUrl, codecsVersion, downloadPath, setupDigest, codecsDigest,
        description;
    bool forced = false;
  };
  Manifest LastManifest();

  /// Reads a manifest body (byte-order mark, then UTF-8 up to the first zero
  /// byte or the end of `size`): false unless it is a "zentmsupdate" document.
  static bool ParseManifest(const char* data, size_t size, Manifest* out);

  /// The installed version, four numbers "a.b.c.d".
  static std::u16string InstalledVersion();
  /// True when `offered` is newer than `installed` ("%d.%d.%d.%d", missing
  /// numbers 0, compared from the first).
  static bool IsNewer(const std::u16string& offered, const std::u16string& installed);

 private:
  void Run();
  bool ReadManifest();
  bool StartDownload();
  bool DownloadComplete();
  bool VerifyDownload();
  bool RunInstaller();
  std::string PackageForLog();
  void StartPrompt();
  void ClosePrompt();
  void RefreshDownload() override;
  uint32_t DownloadSpeed() override;
  void PromptUnavailable() override;
  // Stops the task and removes its folder. The run thread calls it when its
  // download is done with, Abandon from any thread.
  void DropDownload() EXCLUSIVE_LOCKS_REQUIRED(lock_);

  const Options options_;  // every optional filled
  std::shared_ptr<platform::CLibrary> engine_;  // never null
  int32_t (*getUrlInfo_)(const char*, char*, uint32_t*) = nullptr;

  std::atomic<int> kind_{Setup};
  std::string baseUrl_ GUARDED_BY(lock_);
  boost::thread_group threads_;  // the run thread
  // Made, replaced and joined by the run thread only (a StopRun joining the
  // group must never race the run thread adding to it); StopRun only closes
  // it, through a copy taken under lock_.
  std::shared_ptr<CPrompt> prompt_ GUARDED_BY(lock_);
  platform::CRecursiveMutex lock_;
  boost::condition_variable_any wake_;
  int64_t lastCheck_ GUARDED_BY(lock_) = 0;
  std::atomic<bool> running_{false};
  int answer_ GUARDED_BY(lock_) = 1;
  bool prompted_ GUARDED_BY(lock_) = false;  // the prompt answered or could not open
  Manifest manifest_ GUARDED_BY(lock_);
  std::unique_ptr<CTask> task_ GUARDED_BY(lock_);  // made by the run thread only
  std::string downloadFolder_ GUARDED_BY(lock_);  // private folder of the current download
  bool installing_ GUARDED_BY(lock_) = false;  // the package is being run
  std::atomic<bool> installed_{false};
  std::atomic<bool> finished_{false};
};
