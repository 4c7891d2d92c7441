/*
 * Puts a wrapper around libtorrent's default disk I/O that keeps symlink entries from being
 * downloaded and counts block writes in a ledger. A torrent's storage is made by the inner disk
 * I/O and its holder kept in a map here, while libtorrent gets a second holder with the same index
 * that points back at the wrapper. Indexes therefore need no translation, and letting go of the
 * outer holder leads through remove_torrent to the inner one. Priorities are filtered both when a
 * torrent is added and when they change later. Writes are reported to the ledger before they are
 * queued and again on completion; the other jobs are passed on unchanged.
 */
#include "NoLinkDisk.h"

#include "WriteLedger.h"

#include <map>
#include <mutex>
#include <vector>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/download_priority.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/storage_defs.hpp>

namespace zenttorrent {
namespace {

using Priorities = lt::aux::vector<lt::download_priority_t, lt::file_index_t>;

/// libtorrent's disk I/O with every symlink entry held at priority 0: its
/// storage makes a link only for an entry it is to download. Torrents
/// without links go straight through, but for the ledger of their writes.
class CNoLinkDisk final : public lt::disk_interface {
 public:
  CNoLinkDisk(std::unique_ptr<lt::disk_interface> inner, std::shared_ptr<CWriteLedger> ledger)
      : inner_(std::move(inner)), ledger_(std::move(ledger)) {}

  lt::storage_holder new_torrent(lt::storage_params const& p, std::shared_ptr<void> const& torrent) override {
    // Mapped files, when there are any, are the layout in use, so the flags are read from there.
    const lt::file_storage& files = p.mapped_files ? *p.mapped_files : p.files;
    std::vector<lt::file_index_t> links;
    for (const lt::file_index_t f : files.file_range())
      if (files.file_flags(f) & lt::file_storage::flag_symlink) links.push_back(f);
    lt::storage_holder storage;
    if (links.empty()) {
      storage = inner_->new_torrent(p, torrent);
    } else {
      // The parameters are const, so the links are held in a copy. storage_params keeps a
      // reference to the vector, which must therefore live until the inner new_torrent has
      // returned.
      Priorities priorities(p.priorities);
      HoldLinks(links, priorities, files.num_files());
      const lt::storage_params held(p.files, p.mapped_files, p.path, p.mode, priorities, p.info_hash);
      storage = inner_->new_torrent(held, torrent);
    }
    // Read before the holder is moved into the map below, since a moved-from holder no longer
    // stands for a storage.
    const lt::storage_index_t index = storage;
    ledger_->Open(index, p.info_hash);
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept for torrents without links too: the inner storage lives only as long as this holder.
    held_[index] = Held{std::move(storage), std::move(links)};
    return lt::storage_holder(index, *this);
  }

  void remove_torrent(lt::storage_index_t index) override {
    lt::storage_holder storage;  // removes it from the inner disk I/O as it goes, outside the lock
    // The ledger and the map give the index up before the inner storage goes, so if the inner disk
    // I/O hands the same index to a later torrent, no old entry is in its way. An index not in the
    // map only reaches the ledger.
    ledger_->Close(index);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = held_.find(index);
    if (it == held_.end()) return;
    storage = std::move(it->second.storage);
    held_.erase(it);
  }

  void async_set_file_priority(lt::storage_index_t storage, Priorities prio,
                               std::function<void(lt::storage_error const&, Priorities)> handler) override {
    {
      // The links come from the map because this call brings no file list. The lock covers just
      // the lookup and the edit, and is released before the inner disk I/O is called.
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = held_.find(storage);
      if (it != held_.end() && !it->second.links.empty()) HoldLinks(it->second.links, prio, 0);
    }
    inner_->async_set_file_priority(storage, std::move(prio), std::move(handler));
  }

  void async_read(lt::storage_index_t storage, lt::peer_request const& r,
                  std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                  lt::disk_job_flags_t flags) override {
    inner_->async_read(storage, r, std::move(handler), flags);
  }
  bool async_write(lt::storage_index_t storage, lt::peer_request const& r, char const* buf,
                   std::shared_ptr<lt::disk_observer> o, std::function<void(lt::storage_error const&)> handler,
                   lt::disk_job_flags_t flags) override {
    // Counted before the job is queued: the piece cannot pass its check
    // before each of its blocks got here.
    ledger_->Began(storage, r.piece);
    // The result is the inner disk I/O's own, so its signal to the caller to hold back further
    // writes still works.
    return inner_->async_write(
        storage, r, buf, std::move(o),
        [ledger = ledger_, storage, piece = r.piece, handler = std::move(handler)](lt::storage_error const& e) {
          // The ledger is told first, so it already counts this block as ended, failed or not,
          // when libtorrent's handler runs. The lambda has its own share of the ledger and a copy
          // of the piece number, and so depends on neither the wrapper nor the request still being
          // there.
          ledger->Ended(storage, piece, bool(e));
          handler(e);
        },
        flags);
  }
  void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t flags,
                  std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)> handler) override {
    inner_->async_hash(storage, piece, v2, flags, std::move(handler));
  }
  void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
                   std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> handler)
      override {
    inner_->async_hash2(storage, piece, offset, flags, std::move(handler));
  }
  void async_move_storage(lt::storage_index_t storage, std::string p, lt::move_flags_t flags,
                          std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler)
      override {
    inner_->async_move_storage(storage, std::move(p), flags, std::move(handler));
  }
  void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override {
    inner_->async_release_files(storage, std::move(handler));
  }
  // The links here are paths for hard links, unrelated to the symlink entries kept in Held.
  void async_check_files(lt::storage_index_t storage, lt::add_torrent_params const* resume_data,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, lt::storage_error const&)> handler) override {
    inner_->async_check_files(storage, resume_data, std::move(links), std::move(handler));
  }
  void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override {
    inner_->async_stop_torrent(storage, std::move(handler));
  }
  void async_rename_file(lt::storage_index_t storage, lt::file_index_t index, std::string name,
                         std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler)
      override {
    inner_->async_rename_file(storage, index, std::move(name), std::move(handler));
  }
  void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                          std::function<void(lt::storage_error const&)> handler) override {
    inner_->async_delete_files(storage, options, std::move(handler));
  }
  void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    inner_->async_clear_piece(storage, index, std::move(handler));
  }
  void update_stats_counters(lt::counters& c) const override { inner_->update_stats_counters(c); }
  std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override {
    return inner_->get_status(storage);
  }
  // Leaves the map alone: the storages still go through remove_torrent, or with the wrapper.
  void abort(bool wait) override { inner_->abort(wait); }
  void submit_jobs() override { inner_->submit_jobs(); }
  void settings_updated() override { inner_->settings_updated(); }

 private:
  struct Held {
    lt::storage_holder storage;  // the inner disk I/O's
    std::vector<lt::file_index_t> links;  // empty for most torrents
  };

  // Sets the links to priority 0; a vector shorter than `count` (or than
  // the last link) first gets the default for the files it leaves out.
  static void HoldLinks(const std::vector<lt::file_index_t>& links, Priorities& priorities, int count) {
    // An index needs a vector one longer than itself. With links {3}, priorities {1} and count 0,
    // count becomes 4 and the result is {1, 4, 4, 0}, 4 being libtorrent's default priority. With
    // count 6 it would be {1, 4, 4, 0, 4, 4}.
    for (const lt::file_index_t f : links) count = std::max(count, static_cast<int>(f) + 1);
    // Only ever grows the vector: priorities beyond count are kept, and each link's index is valid
    // in the loop below.
    if (priorities.end_index() < lt::file_index_t(count)) priorities.resize(count, lt::default_priority);
    for (const lt::file_index_t f : links) priorities[f] = lt::dont_download;
  }

  // Declared first: the held storages leave it as they go.
  const std::unique_ptr<lt::disk_interface> inner_;
  // Shared with the completion handlers of writes, which may hold it longer than the wrapper does.
  const std::shared_ptr<CWriteLedger> ledger_;
  std::mutex mutex_;  // guards held_
  std::map<lt::storage_index_t, Held> held_;
};

}  // namespace

// The returned function keeps a share of the ledger, and each disk I/O it makes writes to that
// same ledger.
lt::disk_io_constructor_type NoLinkDiskConstructor(std::shared_ptr<CWriteLedger> ledger) {
  return [ledger](lt::io_context& io, lt::settings_interface const& settings, lt::counters& counters) {
    return std::unique_ptr<lt::disk_interface>(
        new CNoLinkDisk(lt::default_disk_io_constructor(io, settings, counters), ledger));
  };
}

}  // namespace zenttorrent
