// A bare libtorrent client on the engine's library, with neither service
// nor plug-in: bench_engine's baseline for torrent streams, bench_paced's
// tuned streaming client, and a seeder.
//   torrent_client make FILE TORRENT ANNOUNCE PIECE_KIB   a torrent of FILE; prints its info-hash
//   torrent_client get TORRENT FOLDER [SECONDS]           downloads (TORRENT may be a magnet link);
//                                                         prints "first_piece_s done_s bytes"
//   torrent_client seed TORRENT FOLDER [ADDRESS:]PORT [SECONDS [UP_BYTES_PER_S]]
//                                                         seeds FOLDER's copy; "ready" once it may serve
//   torrent_client stream TORRENT FOLDER ADDRESS [SECONDS]
//                                                         plays as a streaming client would: serves the
//                                                         file over HTTP on ADDRESS (port 0: any), prints
//                                                         "http://ADDRESS:PORT/" once it listens
// The sessions listen on 127.0.0.1 only (or ADDRESS) and take every
// peer there (the tracker gives them); each stops by itself after SECONDS
// (default 120 to get and stream, 3600 to seed) or, seeding and streaming,
// when its standard input closes.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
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
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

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

// `listen` is a port on 127.0.0.1, or ADDRESS:PORT.
int Seed(const std::string& torrent, const std::string& folder, const std::string& listen, double limit, int upBytes) {
  const auto start = Clock::now();
  lt::settings_pack pack = Tuned(listen.find(':') == std::string::npos ? "127.0.0.1:" + listen : listen);
  // Every leecher unchoked at once; the upload limited only when asked
  // (a slow swarm's seeder), the session's whole upload.
  pack.set_int(lt::settings_pack::unchoke_slots_limit, -1);
  pack.set_int(lt::settings_pack::upload_rate_limit, upBytes);
  if (upBytes > 0) {
    // A slow swarm's seeder is an ordinary client: libtorrent's own buffer
    // and queue sizes (deep send buffers would put seconds of its limit
    // ahead of every request a leecher makes).
    const lt::settings_pack defaults = lt::default_settings();
    for (const int name : {lt::settings_pack::send_buffer_watermark, lt::settings_pack::send_buffer_low_watermark,
                           lt::settings_pack::max_queued_disk_bytes, lt::settings_pack::max_allowed_in_request_queue})
      pack.set_int(name, defaults.get_int(name));
  }
  lt::session session(lt::session_params(std::move(pack)));
  if (upBytes > 0) {
    // libtorrent leaves peers on loopback and private ranges out of the
    // limits; every peer here is on one.
    lt::ip_filter everyone;
    const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    everyone.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
    everyone.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
    session.set_peer_class_filter(everyone);
  }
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

// The streaming client: the piece the player reads and the next are
// time-critical (libtorrent's piece deadlines), the rest come in order
// (its sequential download); request queues as short as libtorrent
// lets them be (a second of each peer's rate), so a deadline waits behind
// little already asked for. A GET elsewhere (a seek) moves the window at
// once. The file is served over HTTP, one GET (with or without "Range:
// bytes=N-") at a time, from what the session wrote to FOLDER.
/// One per `stream` run, on its one thread: libevent's callbacks and the
/// alert timer call in; it holds the GET being answered, libevent the rest.
class StreamServer {
 public:
  // The window: the piece being read and the next, due at a player's
  // 8 Mbit/s. libtorrent raises a piece with a deadline to the top
  // priority, and takes pieces of one priority in any order: measured on
  // a slow seeder, a window of 6 or 16 pieces gave the first byte after
  // 3-5 s, against 0.4-1.9 s with 2 (about the same with 1 or 3).
  static constexpr int kPiecesAhead = 1;
  static constexpr int64_t kPlayBytesPerSecond = 1000000;
  // How much goes into a connection's output before it drains.
  static constexpr size_t kOutputBytes = 1 << 20;

  StreamServer(lt::torrent_handle handle, std::string file, const lt::torrent_info& info)
      : handle_(std::move(handle)), file_(std::move(file)), size_(info.total_size()),
        pieceBytes_(info.piece_length()), have_(static_cast<size_t>(info.num_pieces()), false) {}
  ~StreamServer() {
    if (fd_ >= 0) ::close(fd_);
  }

  void PieceDone(int piece) {
    if (piece >= 0 && static_cast<size_t>(piece) < have_.size()) have_[static_cast<size_t>(piece)] = true;
  }

  // A new GET: the one before it (the player closed it to seek) is dropped.
  void Begin(evhttp_request* request) {
    Drop();
    int64_t first = 0;
    const char* range = evhttp_find_header(evhttp_request_get_input_headers(request), "Range");
    const bool ranged = range && std::sscanf(range, "bytes=%" SCNd64 "-", &first) == 1 && first >= 0 && first < size_;
    if (!ranged) first = 0;
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Content-Length", std::to_string(size_ - first).c_str());
    evhttp_add_header(headers, "Accept-Ranges", "bytes");
    if (ranged)
      evhttp_add_header(headers, "Content-Range", ("bytes " + std::to_string(first) + "-" + std::to_string(size_ - 1) +
                                                   "/" + std::to_string(size_)).c_str());
    if (bufferevent* events = evhttp_connection_get_bufferevent(evhttp_request_get_connection(request))) {
      const int one = 1;
      ::setsockopt(bufferevent_getfd(events), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    evhttp_send_reply_start(request, ranged ? 206 : HTTP_OK, ranged ? "Partial Content" : "OK");
    request_ = request;
    evhttp_connection_set_closecb(evhttp_request_get_connection(request), &StreamServer::OnClose, this);
    // Elsewhere than the window (a seek): what it asked for is dropped.
    if (first / pieceBytes_ != at_ / pieceBytes_) {
      handle_.clear_piece_deadlines();
      deadlined_ = -1;
    }
    at_ = first;
    Pump();
  }

  // Moves the window with the read position (before the first GET: byte
  // 0, where a player starts) and sends what has come.
  void Pump() {
    Window();
    if (!request_) return;
    evhttp_connection* connection = evhttp_request_get_connection(request_);
    evbuffer* output = bufferevent_get_output(evhttp_connection_get_bufferevent(connection));
    while (at_ < size_ && evbuffer_get_length(output) < kOutputBytes && have_[static_cast<size_t>(at_ / pieceBytes_)]) {
      const int64_t end = std::min(size_, (at_ / pieceBytes_ + 1) * pieceBytes_);
      const size_t want = static_cast<size_t>(std::min<int64_t>(end - at_, kOutputBytes));
      if (fd_ < 0) fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      std::vector<char> bytes(want);
      const ssize_t got = fd_ < 0 ? -1 : ::pread(fd_, bytes.data(), want, at_);
      if (got <= 0) {
        std::fprintf(stderr, "torrent_client: cannot read %s at %lld\n", file_.c_str(), static_cast<long long>(at_));
        break;
      }
      evbuffer* chunk = evbuffer_new();
      evbuffer_add(chunk, bytes.data(), static_cast<size_t>(got));
      evhttp_send_reply_chunk(request_, chunk);
      evbuffer_free(chunk);
      at_ += got;
    }
    if (at_ >= size_) {
      evhttp_connection_set_closecb(connection, nullptr, nullptr);
      evhttp_send_reply_end(request_);
      request_ = nullptr;
    }
  }

 private:
  // The pieces from the read position to the window's end, each due when
  // the player will reach it; those given a deadline before keep it.
  void Window() {
    const int current = static_cast<int>(at_ / pieceBytes_);
    const int last = std::min(current + kPiecesAhead, static_cast<int>((size_ - 1) / pieceBytes_));
    for (int piece = std::max(current, deadlined_ + 1); piece <= last; ++piece) {
      if (!have_[static_cast<size_t>(piece)]) {
        const int64_t due = (static_cast<int64_t>(piece) * pieceBytes_ - at_) * 1000 / kPlayBytesPerSecond;
        handle_.set_piece_deadline(piece, static_cast<int>(std::max<int64_t>(0, due)));
      }
      deadlined_ = piece;
    }
  }

  // The player went: its request is gone with the connection, or left to
  // us to free when the connection no longer holds it.
  static void OnClose(evhttp_connection* connection, void* arg) {
    auto* self = static_cast<StreamServer*>(arg);
    if (!self->request_) return;
    evhttp_connection* own = evhttp_request_get_connection(self->request_);
    if (own && own != connection) return;
    if (!own) evhttp_request_free(self->request_);
    self->request_ = nullptr;
  }

  void Drop() {
    if (!request_) return;
    evhttp_connection* connection = evhttp_request_get_connection(request_);
    evhttp_connection_set_closecb(connection, nullptr, nullptr);
    evhttp_connection_free(connection);
    request_ = nullptr;
  }

  lt::torrent_handle handle_;
  const std::string file_;
  const int64_t size_;
  const int64_t pieceBytes_;
  std::vector<bool> have_;
  int fd_ = -1;
  evhttp_request* request_ = nullptr;  // the GET being answered
  int64_t at_ = 0;                     // its next byte
  int deadlined_ = -1;                 // the last piece of the window given a deadline
};

int Stream(const std::string& torrent, const std::string& folder, const std::string& address, double limit) {
  const auto start = Clock::now();
  lt::settings_pack pack = Tuned(address + ":0");
  pack.set_int(lt::settings_pack::max_out_request_queue, lt::default_settings().get_int(lt::settings_pack::max_out_request_queue));
  pack.set_int(lt::settings_pack::request_queue_time, 1);
  lt::session session(lt::session_params(std::move(pack)));
  lt::add_torrent_params params = Params(torrent, folder);
  // In order while no deadline is due, and rarest first never.
  params.flags |= lt::torrent_flags::sequential_download;
  const auto info = params.ti;
  lt::torrent_handle handle = session.add_torrent(std::move(params));
  StreamServer server(handle, folder + "/" + info->files().file_path(lt::file_index_t{0}), *info);

  event_base* base = event_base_new();
  evhttp* http = evhttp_new(base);
  evhttp_set_allowed_methods(http, EVHTTP_REQ_GET);
  evhttp_set_gencb(
      http, [](evhttp_request* request, void* arg) { static_cast<StreamServer*>(arg)->Begin(request); }, &server);
  evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http, address.c_str(), 0);
  if (!bound) {
    std::fprintf(stderr, "torrent_client: cannot listen on %s\n", address.c_str());
    return 1;
  }
  sockaddr_in bound_address{};
  socklen_t length = sizeof bound_address;
  ::getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&bound_address), &length);
  std::printf("http://%s:%d/\n", address.c_str(), ntohs(bound_address.sin_port));
  std::fflush(stdout);

  // Alerts and the window every 10 ms on the one loop; the player's
  // connection drains between.
  struct Tick {
    lt::session* session;
    StreamServer* server;
    Clock::time_point start;
    double limit;
    event_base* base;
    std::vector<lt::alert*> alerts;
  } tick{&session, &server, start, limit, base, {}};
  event* timer = event_new(
      base, -1, EV_PERSIST,
      [](evutil_socket_t, short, void* arg) {
        auto* t = static_cast<Tick*>(arg);
        t->session->pop_alerts(&t->alerts);
        for (lt::alert* a : t->alerts) {
          if (auto* done = lt::alert_cast<lt::piece_finished_alert>(a))
            t->server->PieceDone(static_cast<int>(done->piece_index));
          Show(a, t->start);
          if (lt::alert_cast<lt::torrent_error_alert>(a) || lt::alert_cast<lt::file_error_alert>(a))
            std::fprintf(stderr, "torrent_client: %s\n", a->message().c_str());
        }
        t->server->Pump();
        pollfd in{0, POLLIN, 0};
        char byte;
        const bool parentGone = ::poll(&in, 1, 0) > 0 && ::read(0, &byte, 1) <= 0;
        if (parentGone || Since(t->start) >= t->limit) event_base_loopbreak(t->base);
      },
      &tick);
  const timeval every{0, 10000};
  event_add(timer, &every);
  event_base_dispatch(base);
  event_free(timer);
  evhttp_free(http);
  event_base_free(base);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 5 && a[0] == "make") return Make(a[1], a[2], a[3], std::atoi(a[4].c_str()));
    if ((a.size() == 3 || a.size() == 4) && a[0] == "get")
      return Get(a[1], a[2], a.size() == 4 ? std::atof(a[3].c_str()) : 120);
    if (a.size() >= 4 && a.size() <= 6 && a[0] == "seed")
      return Seed(a[1], a[2], a[3], a.size() >= 5 ? std::atof(a[4].c_str()) : 3600,
                  a.size() == 6 ? std::atoi(a[5].c_str()) : 0);
    if ((a.size() == 4 || a.size() == 5) && a[0] == "stream")
      return Stream(a[1], a[2], a[3], a.size() == 5 ? std::atof(a[4].c_str()) : 120);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "torrent_client: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: torrent_client make FILE TORRENT ANNOUNCE PIECE_KIB | get TORRENT FOLDER [SECONDS] | "
                       "seed TORRENT FOLDER [ADDRESS:]PORT [SECONDS [UP_BYTES_PER_S]] | stream TORRENT FOLDER ADDRESS [SECONDS]\n");
  return 2;
}
