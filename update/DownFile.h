// The writer that copies a downloaded VOD file from the engine into the
// target file.
#pragma once

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <string>

#include "zentstream/p2pcore.h"

/// At most one per download task, made when the engine reports that the
/// transfer began. Its writer thread reads the engine's file source in
/// 36,864-byte blocks and writes them to the target file; `written` and
/// `running` are read by the task from other threads. Destruction stops the
/// writer at once (its waits are 100 ms timed waits on `wake_`).
class CDownFile {
 public:
  explicit CDownFile(std::string targetPath);
  CDownFile(const CDownFile&) = delete;
  CDownFile& operator=(const CDownFile&) = delete;
  ~CDownFile();

  /// Starts the writer over `source`; true when it runs (or already ran).
  bool StartWriter(zentcore::IVodFileSource* source);
  uint64_t Written() const { return written_; }
  bool IsRunning() const { return running_; }

  static constexpr uint32_t kBlockSize = 0x9000;

 private:
  void WriterLoop();
  // Waits up to 100 ms, or less when the writer is being stopped.
  void Pause();

  const std::string targetPath_;
  zentcore::IVodFileSource* source_ = nullptr;  // the engine instance's; outlives the writer
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> written_{0};
  boost::recursive_mutex lock_;
  boost::condition_variable_any wake_;
  boost::thread_group threads_;
};
