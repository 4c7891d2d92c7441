// The request queues of a libtorrent session that streams: the torrent
// module and the benchmark's bare client take the same, so the baseline is
// the library itself, not a differently tuned one.
#pragma once

#include <cstdint>

#include <libtorrent/settings_pack.hpp>

#include "SessionThreads.h"

namespace zenttorrent {

/// The requests out to a peer cover this many seconds of its rate
/// (libtorrent's shortest): a deadline's request waits behind no more.
constexpr int kRequestQueueSeconds = 1;
/// ... and never more than this many blocks, whatever its rate.
constexpr int kMaxRequestsOut = 1500;
constexpr uint64_t kBlockBytes = 16 * 1024;

/// Queues that follow each peer's rate: a fast peer is never kept waiting
/// (the send buffer's cap grows only with a peer's rate, the bytes waiting
/// for the disk, the requests in flight each way, and disk and hashing
/// threads to keep up with them), and a slow one holds no more requests
/// than it sends in a second, so that what a player needs next is asked
/// behind little. Memory stays bounded by the caps.
inline void SetStreamingQueues(libtorrent::settings_pack& pack) {
  using libtorrent::settings_pack;
  pack.set_int(settings_pack::send_buffer_watermark, 16 << 20);
  pack.set_int(settings_pack::send_buffer_low_watermark, 1 << 20);
  pack.set_int(settings_pack::max_queued_disk_bytes, 32 << 20);
  pack.set_int(settings_pack::aio_threads, zenttorrent::kSessionDiskThreads);
  pack.set_int(settings_pack::hashing_threads, zenttorrent::kSessionHashThreads);
  pack.set_int(settings_pack::request_queue_time, kRequestQueueSeconds);
  pack.set_int(settings_pack::max_out_request_queue, kMaxRequestsOut);
  pack.set_int(settings_pack::max_allowed_in_request_queue, 4000);
  // libtorrent picks its first pieces at random, whatever their priority
  // or deadline, until it has this many: the player's first bytes would
  // wait behind four pieces from anywhere in the file.
  pack.set_int(settings_pack::initial_picker_threshold, 0);
}

}  // namespace zenttorrent
