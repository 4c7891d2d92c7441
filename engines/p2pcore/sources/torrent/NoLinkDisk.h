// The session's disk I/O: libtorrent's own, except that a torrent's
// symlink entries are never made on disk, and that its block writes are
// kept in a ledger.
#pragma once

#include <memory>

#include <libtorrent/session_params.hpp>

namespace zenttorrent {

class CWriteLedger;

/// Makes libtorrent's default disk I/O inside a wrapper (one per session)
/// that holds every symlink entry of a torrent (v1 "attr" l, v2 "symlink
/// path") at priority 0, which libtorrent's storage never creates: whatever
/// the metadata says, or whoever sets the priorities, a link entry stays a
/// file of no bytes that is never there. libtorrent rewrites a link that
/// leaves the torrent into one to itself, and the storage then failed the
/// whole torrent on it ("Too many levels of symbolic links"). Each block
/// write goes into `ledger` as it is asked for and as its job completes.
/// The wrapper is called on the session's network thread.
lt::disk_io_constructor_type NoLinkDiskConstructor(std::shared_ptr<CWriteLedger> ledger);

}  // namespace zenttorrent
