// A hybrid (v1 and v2) torrent with a symlink entry, and its seeder, on
// libtorrent (aria2c and transmission-create know no v2):
//   engine_linked_seed make FOLDER NAME TORRENT ANNOUNCE  FOLDER/NAME/movie.ts and a link
//       NAME/passwd to ../../etc/passwd (made in the metadata only); prints the v1 info-hash
//       and the v2 one cut to 20 bytes, as a tracker sees them
//   engine_linked_seed seed TORRENT FOLDER PORT           seeds on 127.0.0.1:PORT until its
//       standard input closes (at most 300 s)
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

#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_info.hpp>

namespace {

int Make(const std::string& folder, const std::string& name, const std::string& torrent, const std::string& announce) {
  lt::file_storage files;
  const std::string movie = name + "/movie.ts";
  std::ifstream in(folder + "/" + movie, std::ios::binary | std::ios::ate);
  if (!in) return 1;
  files.add_file(movie, static_cast<std::int64_t>(in.tellg()));
  files.add_file(name + "/passwd", 0, lt::file_storage::flag_symlink, 0, "../../etc/passwd");
  lt::create_torrent t(files, 64 * 1024, lt::create_torrent::symlinks);
  t.add_tracker(announce);
  lt::set_piece_hashes(t, folder);
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), t.generate());
  std::ofstream(torrent, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const lt::torrent_info info(torrent);
  std::ostringstream out;
  out << info.info_hashes().v1 << " " << info.info_hashes().v2;
  std::printf("%s\n", out.str().substr(0, 41 + 40).c_str());
  return 0;
}

int Seed(const std::string& torrent, const std::string& folder, int port) {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:" + std::to_string(port));
  pack.set_bool(lt::settings_pack::enable_dht, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  lt::session session(lt::session_params(std::move(pack)));
  lt::add_torrent_params params;
  params.ti = std::make_shared<lt::torrent_info>(torrent);
  params.save_path = folder;
  params.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
  // The seeder's own storage would make the link too (to itself, as
  // libtorrent rewrites one that leaves the torrent): it is not seeded.
  const lt::file_storage& files = params.ti->files();
  for (const lt::file_index_t f : files.file_range())
    params.file_priorities.push_back(files.file_flags(f) & lt::file_storage::flag_symlink ? lt::dont_download
                                                                                           : lt::default_priority);
  session.add_torrent(std::move(params));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  std::vector<lt::alert*> alerts;
  pollfd stdinClosed{0, POLLIN, 0};
  while (std::chrono::steady_clock::now() < until) {
    session.wait_for_alert(std::chrono::milliseconds(100));
    session.pop_alerts(&alerts);
    for (lt::alert* a : alerts)
      if (lt::alert_cast<lt::torrent_error_alert>(a) || lt::alert_cast<lt::file_error_alert>(a))
        std::fprintf(stderr, "engine_linked_seed: %s\n", a->message().c_str());
    char byte;
    if (::poll(&stdinClosed, 1, 0) > 0 && ::read(0, &byte, 1) <= 0) break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 5 && a[0] == "make") return Make(a[1], a[2], a[3], a[4]);
    if (a.size() == 4 && a[0] == "seed") return Seed(a[1], a[2], std::atoi(a[3].c_str()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engine_linked_seed: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: engine_linked_seed make FOLDER NAME TORRENT ANNOUNCE | seed TORRENT FOLDER PORT\n");
  return 2;
}
