// A bare libtorrent client on the engine's library, with neither service
// nor plug-in: bench_engine's baseline for torrent streams, and a seeder.
//   torrent_client make FILE TORRENT ANNOUNCE PIECE_KIB   a torrent of FILE; prints its info-hash
//   torrent_client get TORRENT FOLDER [SECONDS]           downloads (TORRENT may be a magnet link);
//                                                         prints "first_piece_s done_s bytes"
//   torrent_client seed TORRENT FOLDER PORT [SECONDS]     seeds FOLDER's copy; "ready" once it may serve
// Both sessions listen on 127.0.0.1 only and take every peer there (the
// tracker gives them); each stops by itself after SECONDS (default 120 to
// get, 3600 to seed) or, seeding, when its standard input closes.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include "engines/p2pcore/sources/torrent/SessionQueues.h"

using Clock = std::chrono::steady_clock;

namespace {

// BENCH_TORRENT_TRACE=1: every alert on standard error.
bool Trace() {
  static const bool on = std::getenv("BENCH_TORRENT_TRACE") != nullptr;
  return on;
}

void Show(const lt::alert* a, Clock::time_point start) {
  if (Trace()) std::fprintf(stderr, "%8.3f %s\n", std::chrono::duration<double>(Clock::now() - start).count(), a->message().c_str());
}

// The settings that make libtorrent fastest on one host: TCP alone (uTP
// yields to the very traffic it carries on loopback), several peers per
// address, and the torrent module's deep send and disk queues and disk
// threads.
lt::settings_pack Tuned(const std::string& listen) {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, listen);
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  zenttorrent::SetStreamingQueues(pack);
  pack.set_int(lt::settings_pack::stop_tracker_timeout, 1);
  pack.set_int(lt::settings_pack::alert_mask, lt::alert_category::error | lt::alert_category::status |
                                                  lt::alert_category::piece_progress |
                                                  (Trace() ? lt::alert_category::tracker | lt::alert_category::connect |
                                                                 lt::alert_category::peer
                                                           : lt::alert_category_t{}));
  return pack;
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int Make(const std::string& file, const std::string& torrent, const std::string& announce, int pieceKiB) {
  lt::file_storage files;
  lt::add_files(files, file);
  lt::create_torrent t(files, pieceKiB * 1024, lt::create_torrent::v1_only);
  t.add_tracker(announce);
  const std::string folder = file.substr(0, file.rfind('/') + 1);
  lt::set_piece_hashes(t, folder.empty() ? "." : folder);
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), t.generate());
  std::ofstream(torrent, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::ostringstream hash;
  hash << lt::torrent_info(torrent).info_hashes().v1;
  std::printf("%s\n", hash.str().c_str());
  return 0;
}

// TORRENT is a .torrent file or a magnet link.
lt::add_torrent_params Params(const std::string& torrent, const std::string& folder) {
  lt::add_torrent_params params;
  if (torrent.rfind("magnet:", 0) == 0) params = lt::parse_magnet_uri(torrent);
  else params.ti = std::make_shared<lt::torrent_info>(torrent);
  params.save_path = folder;
  params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  return params;
}

int Get(const std::string& torrent, const std::string& folder, double limit) {
  const auto start = Clock::now();
  lt::session session(lt::session_params(Tuned("127.0.0.1:0")));
  session.add_torrent(Params(torrent, folder));
  double first = -1;
  std::vector<lt::alert*> alerts;
  while (Since(start) < limit) {
    session.wait_for_alert(std::chrono::milliseconds(100));
    session.pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (!lt::alert_cast<lt::piece_finished_alert>(a)) Show(a, start);
      if (lt::alert_cast<lt::piece_finished_alert>(a) && first < 0) first = Since(start);
      if (auto* done = lt::alert_cast<lt::torrent_finished_alert>(a)) {
        const double seconds = Since(start);
        const auto size = done->handle.torrent_file()->total_size();
        std::printf("%.3f %.3f %lld\n", first, seconds, static_cast<long long>(size));
        std::fflush(stdout);
        return 0;
      }
      if (lt::alert_cast<lt::torrent_error_alert>(a) || lt::alert_cast<lt::file_error_alert>(a))
        std::fprintf(stderr, "torrent_client: %s\n", a->message().c_str());
    }
  }
  std::fprintf(stderr, "torrent_client: not done after %.0f s\n", limit);
  return 1;
}

int Seed(const std::string& torrent, const std::string& folder, int port, double limit) {
  const auto start = Clock::now();
  lt::settings_pack pack = Tuned("127.0.0.1:" + std::to_string(port));
  // Every leecher unchoked at once, none throttled.
  pack.set_int(lt::settings_pack::unchoke_slots_limit, -1);
  lt::session session(lt::session_params(std::move(pack)));
  lt::add_torrent_params params = Params(torrent, folder);
  session.add_torrent(std::move(params));
  std::vector<lt::alert*> alerts;
  pollfd in{0, POLLIN, 0};
  while (Since(start) < limit) {
    session.wait_for_alert(std::chrono::milliseconds(100));
    session.pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      if (!lt::alert_cast<lt::piece_finished_alert>(a)) Show(a, start);
      if (lt::alert_cast<lt::torrent_finished_alert>(a) || lt::alert_cast<lt::torrent_checked_alert>(a)) {
        std::printf("ready\n");
        std::fflush(stdout);
      }
      if (lt::alert_cast<lt::torrent_error_alert>(a) || lt::alert_cast<lt::file_error_alert>(a))
        std::fprintf(stderr, "torrent_client: %s\n", a->message().c_str());
    }
    char byte;
    if (::poll(&in, 1, 0) > 0 && ::read(0, &byte, 1) <= 0) break;  // the parent went
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 5 && a[0] == "make") return Make(a[1], a[2], a[3], std::atoi(a[4].c_str()));
    if ((a.size() == 3 || a.size() == 4) && a[0] == "get")
      return Get(a[1], a[2], a.size() == 4 ? std::atof(a[3].c_str()) : 120);
    if ((a.size() == 4 || a.size() == 5) && a[0] == "seed")
      return Seed(a[1], a[2], std::atoi(a[3].c_str()), a.size() == 5 ? std::atof(a[4].c_str()) : 3600);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "torrent_client: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: torrent_client make FILE TORRENT ANNOUNCE PIECE_KIB | get TORRENT FOLDER [SECONDS] | "
                       "seed TORRENT FOLDER PORT [SECONDS]\n");
  return 2;
}
