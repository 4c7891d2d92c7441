// The queue depths of a libtorrent session that streams: the torrent module
// and the benchmark's bare client take the same, so the baseline is the
// library itself, not a differently tuned one.
#pragma once

#include <libtorrent/settings_pack.hpp>

#include "SessionThreads.h"

namespace zenttorrent {

/// Deep queues, so that a fast peer is never kept waiting: the send
/// buffer's cap (it grows only with a peer's rate), the bytes waiting for
/// the disk, the requests in flight each way, and disk and hashing threads
/// to keep up with them. Memory stays bounded by the caps.
inline void SetDeepQueues(libtorrent::settings_pack& pack) {
  using libtorrent::settings_pack;
  pack.set_int(settings_pack::send_buffer_watermark, 16 << 20);
  pack.set_int(settings_pack::send_buffer_low_watermark, 1 << 20);
  pack.set_int(settings_pack::max_queued_disk_bytes, 32 << 20);
  pack.set_int(settings_pack::aio_threads, zenttorrent::kSessionDiskThreads);
  pack.set_int(settings_pack::hashing_threads, zenttorrent::kSessionHashThreads);
  pack.set_int(settings_pack::max_out_request_queue, 1500);
  pack.set_int(settings_pack::max_allowed_in_request_queue, 4000);
}

}  // namespace zenttorrent
