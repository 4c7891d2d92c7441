// The downloaded file of a VOD instance, for the host's readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "zentstream/p2pcore.h"

namespace p2pcore {

class CSession;

/// Reads the cache while it downloads. Owned by its source; valid as long as
/// the instance is.
class CVodFileReader final : public zentcore::IVodFileReader {
 public:
  explicit CVodFileReader(std::shared_ptr<CSession> session) : session_(std::move(session)) {}
  ~CVodFileReader();
  void Reserved0() override {}
  /// The file's size, 0 while the source has not said it.
  uint64_t GetSize() override;
  /// Bytes at the offset once they are downloaded (waiting briefly for the
  /// first of them): the count, 0 when none are there yet, -1 when none will
  /// ever be (or, from a swarm, none came within its read time-out).
  int32_t Read(uint32_t offLow, uint32_t offHigh, void* buf, uint32_t len) override;

 private:
  const std::shared_ptr<CSession> session_;
  std::atomic<uint64_t> wanted_{UINT64_MAX};  // the place the source last heard of
};

/// One per instance, made on the first GetVodFileSource; owns its readers.
class CVodFileSource final : public zentcore::IVodFileSource {
 public:
  explicit CVodFileSource(std::shared_ptr<CSession> session) : session_(std::move(session)) {}
  void Reserved0() override {}
  zentcore::IVodFileReader* OpenReader(uint32_t zero, uint32_t offLow, uint32_t offHigh) override;

 private:
  const std::shared_ptr<CSession> session_;
  std::vector<std::unique_ptr<CVodFileReader>> readers_;
};

}  // namespace p2pcore
